/*
 * Writes JSON text straight into the caller's buffer, a plain string or a core::SecretString,
 * without building a tree first. The flag need_comma_ carries the separator state from call to
 * call. Nesting is not checked, so the caller must pair each begin with its end and give a key
 * before each member's value. Large raw values can be left as gaps noted in later_, so the text is
 * complete only after finish().
 */
#include <lockwren/client/wire/json_writer.hpp>

#include <charconv>

#include <lockwren/client/in_parallel.hpp>
#include <lockwren/core/utf8.hpp>

#include "wire/plain_json_text.hpp"

namespace lockwren::client::wire {

namespace {

template <class Out>
void append_escaped(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of printable ASCII other than the quote and the backslash go out whole.
    const std::size_t plain = detail::plain_json_run_end(text, i);
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t next = i;
      char32_t scalar = 0;
      // On malformed UTF-8 only one byte is consumed and replaced, so the bytes after it are
      // examined afresh: a quote that follows a cut-off sequence is still escaped.
      if (!core::next_scalar(text, next, scalar)) {
        out.append(core::kReplacementChar);
        ++i;
      } else {
        out.append(text.substr(i, next - i));
        i = next;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { append_escaped(out, text); }

void append_json_string(core::SecretString& out, std::string_view text) { append_escaped(out, text); }

JsonWriter::JsonWriter(core::SecretString& out) : secret_(&out) {
  constexpr std::size_t kSecretRoom = 256;
  if (out.capacity() < kSecretRoom) out.reserve(kSecretRoom);
}

void JsonWriter::put(char c) {
  if (plain_ != nullptr) {
    plain_->push_back(c);
  } else {
    secret_->push_back(c);
  }
}

void JsonWriter::put(std::string_view text) {
  if (plain_ != nullptr) {
    plain_->append(text);
  } else {
    secret_->append(text);
  }
}

void JsonWriter::put_json_string(std::string_view text) {
  if (plain_ != nullptr) {
    append_escaped(*plain_, text);
  } else {
    append_escaped(*secret_, text);
  }
}

// For {"a":1,"b":2} the flag is false after the brace and after each key, and true after the 1, so
// only the second key gets a comma.
void JsonWriter::before_value() {
  if (need_comma_) put(',');
  need_comma_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  put('{');
  need_comma_ = false;
}

void JsonWriter::end_object() {
  put('}');
  need_comma_ = true;
}

void JsonWriter::begin_array() {
  before_value();
  put('[');
  need_comma_ = false;
}

void JsonWriter::end_array() {
  put(']');
  need_comma_ = true;
}

void JsonWriter::key(std::string_view name) {
  before_value();
  put_json_string(name);
  put(':');
  need_comma_ = false;
}

void JsonWriter::null() {
  before_value();
  put("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  put(value ? "true" : "false");
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void JsonWriter::string(std::string_view text) {
  before_value();
  put_json_string(text);
}

// The text goes in unchecked and unescaped, so it must already be one complete JSON value.
void JsonWriter::raw(std::string_view json) {
  before_value();
  put(json);
}

// The pointer holds only until the next write, which may move the buffer; the caller must fill all
// size bytes.
char* JsonWriter::raw_room(std::size_t size) {
  before_value();
  if (plain_ != nullptr) {
    const std::size_t at = plain_->size();
    plain_->resize(at + size);
    return plain_->data() + at;
  }
  const std::size_t at = secret_->size();
  secret_->resize(at + size);
  return secret_->data() + at;
}

namespace {
// Values this long are worth a thread's share, and so many bytes of them
// worth the threads.
constexpr std::size_t kLaterSize = 4096;
constexpr std::size_t kLaterTotal = std::size_t{1} << 20;
}  // namespace

void JsonWriter::raw_from(std::size_t size, core::ByteView bytes, Fill fill) {
  char* room = raw_room(size);
  if (!later_allowed_ || size < kLaterSize) {
    fill(room, bytes);
    return;
  }
  // An offset is kept because later writes may reallocate the buffer. The memory behind bytes must
  // stay alive until finish().
  const char* start = plain_ != nullptr ? plain_->data() : secret_->data();
  later_.push_back({static_cast<std::size_t>(room - start), bytes, fill});
  later_size_ += size;
}

// The start is taken once, after all growth. The gaps do not overlap, so threads can fill them
// side by side; 256 values of 4096 bytes just reach the threshold.
void JsonWriter::finish() {
  char* start = plain_ != nullptr ? plain_->data() : secret_->data();
  const auto fill = [&](std::size_t i) { later_[i].fill(start + later_[i].at, later_[i].bytes); };
  if (later_size_ >= kLaterTotal) {
    in_parallel(later_.size(), 1, fill);
  } else {
    for (std::size_t i = 0; i < later_.size(); ++i) fill(i);
  }
  later_.clear();
  later_size_ = 0;
}

}  // namespace lockwren::client::wire
