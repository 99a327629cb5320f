/*
 * Writes log events as a message followed by name=value fields, all through one shared sink. An
 * event is first checked against a global level, then formatted, with values quoted where they
 * could be misread, and handed to the sink with its target as logger name. Level and sink are
 * shared by the whole process.
 */
#include <lockwren/client/log.hpp>

#include <atomic>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "log_sink.hpp"

namespace lockwren::client::log {

namespace {

// Atomic, so the level can change while other threads log. Relaxed order is enough, since no other
// data is published through it.
std::atomic<Level> g_level{Level::info};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

bool needs_quotes(std::string_view value) {
  // An empty value is quoted so that it shows as name="" rather than as nothing.
  if (value.empty()) return true;
  // Read as unsigned, so UTF-8 bytes from 0x80 up don't turn negative and count as control
  // characters.
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '=') return true;
  }
  return false;
}

// Escapes are applied only inside quotes. The value a"b becomes "a\"b", and a newline, 0x0a, is
// written as \x0a from its two hex digits.
void append_quoted(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

namespace detail {

// Every event goes to this one fan-out sink, so a capture sees the events of
// every target. Events carry their target as the logger name; no logger is
// looked up, so writing takes no registry lock.
spdlog::sinks::dist_sink_mt& shared_sink() {
  static const auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return dist;
  }();
  return *sink;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    // Levels without a counterpart, such as critical, are reported as error.
    default: return Level::error;
  }
}

}  // namespace detail

void Field::append_value(std::string& out) const {
  switch (type_) {
    case Type::text: out += text_; return;
    case Type::signed_number: out += std::to_string(signed_); return;
    case Type::unsigned_number: out += std::to_string(unsigned_); return;
  }
}

void set_level(Level level) noexcept { g_level.store(level, std::memory_order_relaxed); }

Level level() noexcept { return g_level.load(std::memory_order_relaxed); }

// Relies on the enumerators of Level rising with severity.
bool enabled(Level level) noexcept { return level >= g_level.load(std::memory_order_relaxed); }

std::string format_event(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  std::string value;
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    value.clear();
    field.append_value(value);
    append_quoted(out, value);
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Checked before formatting, so a suppressed event costs no string building.
  if (!enabled(level)) return;
  const std::string text = format_event(message, fields);
  // The message object only refers to the target and the text, so both have to outlive the call to
  // the sink.
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                     spdlog::string_view_t(text.data(), text.size()));
  detail::shared_sink().log(msg);
}

}  // namespace lockwren::client::log
