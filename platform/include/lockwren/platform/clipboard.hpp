#pragma once
// The clipboard seam: text placed for the user to paste, with a sequence
// counter so that the program later empties the clipboard only when nothing
// else was copied since (Windows' clipboard sequence number).
//
// Every placed text is marked for password managers (the desktop's
// "x-kde-passwordManagerHint" = "secret"), which keeps it out of clipboard
// history; it is never handed to a clipboard manager for keeping.
//
// The counter rises on each of our own sets and clears and on every change
// of the clipboard's owner that is not ours. set_text returns the counter
// after its set, or none when the desktop did not take the text (nothing is
// held then); clear_if_unchanged(n) empties the clipboard and returns true
// only when the counter still equals n.
//
// Thread safety: every call may come from any thread. The desktop clipboard
// (desktop_shell.hpp) carries the work to the GTK main thread and returns at
// once, except set_text, which waits for the desktop's answer (at most two
// seconds); the held text is a wiping string, overwritten when replaced or
// cleared. memory_clipboard() keeps the text in the object, for tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <lockwren/core/bytes.hpp>

namespace lockwren::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::optional<std::uint64_t> set_text(core::SecretString text) = 0;
  virtual std::uint64_t sequence() const = 0;
  virtual bool clear_if_unchanged(std::uint64_t sequence) = 0;
};

// A clipboard in memory. copy_elsewhere stands for another program copying.
class MemoryClipboard final : public Clipboard {
 public:
  std::optional<std::uint64_t> set_text(core::SecretString text) override;
  std::uint64_t sequence() const override;
  bool clear_if_unchanged(std::uint64_t sequence) override;
  void copy_elsewhere(std::string text);
  // While true, set_text is refused as a desktop refuses it.
  void refuse_sets(bool refuse);
  // What a paste would give now.
  std::string text() const;

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

std::unique_ptr<MemoryClipboard> memory_clipboard();

}  // namespace lockwren::platform
