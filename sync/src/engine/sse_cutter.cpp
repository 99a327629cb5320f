#include <lockwren/sync/engine/sse_cutter.hpp>

#include <lockwren/core/utf8.hpp>

#include <lockwren/core/white_space.hpp>

namespace lockwren::sync {

namespace {

// Moving the kept bytes to the front only once the cut ones are at least as
// many keeps every byte's share of the moves constant.
constexpr std::size_t kCompactFrom = 4096;

std::string_view trim_front(std::string_view text) {
  while (!text.empty()) {
    std::size_t at = 0;
    char32_t c = 0;
    if (!core::next_scalar(text, at, c) || !core::is_white_space(c)) break;
    text.remove_prefix(at);
  }
  return text;
}

// The fields of one block (without its two closing line feeds); none without
// an "event:" line.
std::optional<SseEvent> read_block(std::string_view raw) {
  const std::string text = core::lossy_utf8(raw);
  std::optional<std::string> name;
  std::string data;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      name = std::string(core::trim_white_space(line.substr(6)));
    } else if (line.starts_with("data:")) {
      data += trim_front(line.substr(5));
    }
  }
  if (!name) return std::nullopt;
  return SseEvent{std::move(*name), std::move(data)};
}

}  // namespace

void SseBuffer::append(std::string_view piece) {
  if (start_ >= kCompactFrom && start_ >= bytes_.size() - start_) {
    bytes_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  bytes_.append(piece);
}

void SseBuffer::clear() {
  bytes_.clear();
  start_ = 0;
  scan_ = 0;
}

std::optional<SseEvent> next_sse_event(SseBuffer& buffer) {
  std::string& bytes = buffer.bytes_;
  for (;;) {
    const std::size_t end = bytes.find("\n\n", buffer.scan_);
    if (end == std::string::npos) {
      // A line feed at the very end may still pair with the next piece's first byte.
      buffer.scan_ = bytes.size() > buffer.start_ ? bytes.size() - 1 : buffer.start_;
      return std::nullopt;
    }
    const std::string_view block(bytes.data() + buffer.start_, end - buffer.start_);
    std::optional<SseEvent> event = read_block(block);
    buffer.start_ = end + 2;
    buffer.scan_ = buffer.start_;
    if (buffer.start_ == bytes.size()) buffer.clear();
    if (event) return event;
  }
}

}  // namespace lockwren::sync
