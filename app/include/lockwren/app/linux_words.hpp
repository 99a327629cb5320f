#pragma once
// The one table of words that name a Windows place, program or part of its
// desktop in a text a person reads, with what the Linux build says instead.
// The page gets it when it is embedded (lockwren-embed), every text of the
// view model when it is serialised, and the tests compare against it. Log
// texts keep their words. Header only: the embedding tool uses it too.
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace lockwren::app {

struct LinuxWord {
  std::string_view windows;
  std::string_view here;  // the Linux build's words
};

// The drawn navigation pane of the page, as index.html writes it.
inline constexpr std::string_view kExplorerPane =
    "<div class=\"explorer-row\">Snelle toegang</div>\n"
    "        <div class=\"explorer-row active\"><img src=\"logo.svg\" alt=\"\">Lockwren</div>\n"
    "        <div class=\"explorer-row\">Deze pc</div>\n"
    "        <div class=\"explorer-row\">Netwerk</div>";
inline constexpr std::string_view kFileManagerSidebar =
    "<div class=\"explorer-row\">Recent</div>\n"
    "        <div class=\"explorer-row\">Persoonlijke map</div>\n"
    "        <div class=\"explorer-row active\"><img src=\"logo.svg\" alt=\"\">Lockwren</div>\n"
    "        <div class=\"explorer-row\">Andere locaties</div>";

inline constexpr std::array<LinuxWord, 8> kLinuxWords{{
    {"in de Verkenner", "in je bestandsbeheer"},
    {kExplorerPane, kFileManagerSidebar},
    {"Je vindt het icoon rechtsonder bij de klok.",
     "Je vindt het icoon in de balk bovenin; zonder die balk start je Lockwren gewoon opnieuw om dit venster te zien."},
    {"Windows gaf", "Je systeem gaf"},
    {"Windows bewaarde", "je systeem bewaarde"},
    {"Windows liet", "je systeem liet"},
    {"in deze versie voor Windows", "in deze versie voor Linux"},
    {"Lockwren voor Windows", "Lockwren voor Linux"},
}};

// The text with every table entry replaced, in table order.
inline std::string in_linux_words(std::string_view text) {
  std::string out(text);
  for (const auto& [windows, here] : kLinuxWords) {
    for (std::size_t at = out.find(windows); at != std::string::npos; at = out.find(windows, at + here.size())) {
      out.replace(at, windows.size(), here);
    }
  }
  return out;
}

}  // namespace lockwren::app
