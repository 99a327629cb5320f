/*
 * Keeps one clipboard text in process memory, with a number that goes up on each change, all
 * behind one mutex in the shared state. set_text returns that number, and a caller hands it back
 * to clear_if_unchanged to wipe its own text. copy_elsewhere changes text and number as another
 * program's copy would, even while sets are refused.
 */
#include <lockwren/platform/clipboard.hpp>

#include <mutex>

namespace lockwren::platform {

struct MemoryClipboard::State {
  mutable std::mutex mutex;
  core::SecretString text;
  std::uint64_t sequence = 0;
  bool refusing = false;
};

std::shared_ptr<MemoryClipboard::State> MemoryClipboard::make_state() { return std::make_shared<State>(); }

std::optional<std::uint64_t> MemoryClipboard::set_text(core::SecretString text) {
  std::lock_guard lock(state_->mutex);
  if (state_->refusing) return std::nullopt;
  state_->text = std::move(text);
  return ++state_->sequence;
}

std::uint64_t MemoryClipboard::sequence() const {
  std::lock_guard lock(state_->mutex);
  return state_->sequence;
}

bool MemoryClipboard::clear_if_unchanged(std::uint64_t sequence) {
  std::lock_guard lock(state_->mutex);
  // Compared and cleared under one lock, so no copy slips in between. If set_text gave 1 and
  // copy_elsewhere made it 2, a call with 1 clears nothing.
  if (state_->sequence != sequence) return false;
  state_->text.clear();
  ++state_->sequence;
  return true;
}

void MemoryClipboard::copy_elsewhere(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->text.assign(text.begin(), text.end());
  ++state_->sequence;
}

void MemoryClipboard::refuse_sets(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refusing = refuse;
}

std::string MemoryClipboard::text() const {
  std::lock_guard lock(state_->mutex);
  return std::string(core::text_of(state_->text));
}

std::unique_ptr<MemoryClipboard> memory_clipboard() { return std::make_unique<MemoryClipboard>(); }

}  // namespace lockwren::platform
