#pragma once
// Cutting a server event stream into events. The bytes of the body arrive in
// pieces of any size; an event is a block that ends with two line feeds (a
// carriage return between them does not end it). Within a block, lines end at
// line feeds with one carriage return before each dropped; "event:" at the
// start of a line names the event (trimmed of Unicode white space, the last
// such line wins), "data:" lines are joined with nothing between them (each
// trimmed in front), every other line is ignored, and a block without an
// "event:" line is dropped. The block is read as UTF-8 with U+FFFD for
// malformed sequences.
//
// Cost: each byte is searched once, however the body is cut, and cut blocks
// are removed from the front in batches, so a body costs time linear in its
// length.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lockwren::sync {

struct SseEvent {
  std::string name;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// The bytes received and not yet cut into events. Not safe for concurrent use.
class SseBuffer {
 public:
  void append(std::string_view piece);
  // Bytes held that are not yet part of a returned event.
  std::size_t size() const { return bytes_.size() - start_; }
  void clear();

 private:
  friend std::optional<SseEvent> next_sse_event(SseBuffer& buffer);
  std::string bytes_;
  std::size_t start_ = 0;  // bytes_ before start_ are cut already
  std::size_t scan_ = 0;   // no block ends before this offset: the next search starts here
};

// The next event, its block removed from the buffer; none (buffer unchanged
// but for the bookkeeping of the search) when no complete block is held.
std::optional<SseEvent> next_sse_event(SseBuffer& buffer);

}  // namespace lockwren::sync
