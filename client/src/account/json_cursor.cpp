/*
 * Walks one JSON text from front to back with a single position and builds no tree: peek names the
 * next value by its first byte, and the matching read or skip call then consumes it. A caller
 * opens an object, then alternates next_member with exactly one read or skip of that member's
 * value until done is set, and at_end tells whether anything but white space is left over. A
 * failed call may leave the position in the middle of a value, so reading can't go on after one.
 */
#include "account/json_cursor.hpp"
#include "wire/plain_json_text.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/core/utf8.hpp>

namespace lockwren::client::detail {
namespace {

// Gives -1 for a non-digit, which the escape reader turns into a failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonCursor::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Looks at one byte and consumes only the white space before it. The type is therefore a promise
// of the start alone: "tru" is a boolean here and fails later in read_bool.
JsonCursor::Type JsonCursor::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Type::none;
  switch (text_[pos_]) {
    case '{': return Type::object;
    case '[': return Type::array;
    case '"': return Type::string;
    case 't':
    case 'f': return Type::boolean;
    case 'n': return Type::null;
    default: break;
  }
  const char c = text_[pos_];
  return (c == '-' || (c >= '0' && c <= '9')) ? Type::number : Type::none;
}

// Moves the position only on a full match, so "false" can be tried right after "true" has failed.
// What follows the word isn't checked here: in [truex] the x fails afterwards as a missing comma.
bool JsonCursor::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonCursor::begin_object() {
  if (peek() != Type::object) return false;
  ++pos_;
  return true;
}

bool JsonCursor::next_member(core::SecretString& key, bool& first, bool& done) {
  done = false;
  skip_ws();
  if (pos_ >= text_.size()) return false;
  if (text_[pos_] == '}') {
    ++pos_;
    done = true;
    return false;
  }
  // The comma is demanded before each member but the first, so {"a":1 "b":2} fails here. In
  // {"a":1,} the comma is taken and read_string then fails on the brace.
  if (!first) {
    if (text_[pos_] != ',') return false;
    ++pos_;
  }
  first = false;
  if (!read_string(key)) return false;
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != ':') return false;
  ++pos_;
  return true;
}

bool JsonCursor::read_string(core::SecretString& out) {
  out.clear();
  if (peek() != Type::string) return false;
  ++pos_;
  while (pos_ < text_.size()) {
    // A run of plain ASCII goes in with one append: the profile's long
    // base64 texts are read on every token read.
    const std::size_t run = wire::detail::plain_json_run_end(text_, pos_);
    if (run > pos_) {
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) break;
    }
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = [&](char32_t& v) {
            if (pos_ + 4 > text_.size()) return false;
            v = 0;
            for (int k = 0; k < 4; ++k) {
              const int d = hex_digit(text_[pos_++]);
              if (d < 0) return false;
              v = (v << 4) | static_cast<char32_t>(d);
            }
            return true;
          };
          char32_t cp = 0;
          if (!unit(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (!literal("\\u") || !unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          core::append_utf8(out, cp);
          break;
        }
        default: return false;
      }
      continue;
    }
    // The byte is no quote, control byte or backslash, so one whole scalar is decoded to prove it
    // valid, and its original bytes are copied unchanged.
    std::size_t next = pos_;
    char32_t scalar = 0;
    if (!core::next_scalar(text_, next, scalar)) return false;
    out.append(text_.substr(pos_, next - pos_));
    pos_ = next;
  }
  return false;
}

bool JsonCursor::read_u64(std::uint64_t& out) {
  if (peek() != Type::number) return false;
  const std::size_t start = pos_;
  if (text_[pos_] == '-') return false;
  // A zero may only stand alone: 0 is read, 07 is refused.
  if (text_[pos_] == '0' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
    return false;
  }
  std::uint64_t value = 0;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
    // Tests before multiplying, so value never wraps. With value at 1844674407370955161 a next
    // digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos_;
  }
  if (pos_ == start) return false;
  // Without this, 1.5 or 1e3 would be taken as 1. The result is stored only after this test, so a
  // failed read leaves out as it was.
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
  out = value;
  return true;
}

bool JsonCursor::read_bool(bool& out) {
  if (peek() != Type::boolean) return false;
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

bool JsonCursor::read_null() { return peek() == Type::null && literal("null"); }

// Expects that peek has just answered number, so a byte is there to look at. After a leading zero
// no more digits are taken: in [01] the 1 is then refused as a missing comma.
bool JsonCursor::skip_number() {
  auto digits = [&] {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  };
  if (text_[pos_] == '-') ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return false;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return false;
  }
  return true;
}

bool JsonCursor::skip_value() {
  // Open containers, innermost last: '{' or '['; and whether the next member
  // or element of each is its first.
  std::vector<char> open;
  std::vector<bool> first;
  core::SecretString scratch;
  // Each round consumes one scalar or one opening bracket. For [1,{"a":2}] the rounds start at [,
  // 1, { and 2, and both closers are taken in the inner loop after the 2.
  do {
    // At the start of a value.
    switch (peek()) {
      case Type::object:
        ++pos_;
        open.push_back('{');
        first.push_back(true);
        break;
      case Type::array:
        ++pos_;
        open.push_back('[');
        first.push_back(true);
        break;
      case Type::string:
        if (!read_string(scratch)) return false;
        break;
      case Type::number:
        if (!skip_number()) return false;
        break;
      case Type::boolean:
        if (!literal("true") && !literal("false")) return false;
        break;
      case Type::null:
        if (!literal("null")) return false;
        break;
      case Type::none: return false;
    }
    // After a value or an opening bracket: close what ends here, then move
    // to the next value.
    while (!open.empty()) {
      skip_ws();
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      const char closer = open.back() == '{' ? '}' : ']';
      if (c == closer) {
        ++pos_;
        open.pop_back();
        first.pop_back();
        continue;
      }
      // A closer was ruled out above, so a further item needs its comma. In [1,] the comma is
      // taken, and the next round finds no value at the bracket and fails.
      if (!first.back()) {
        if (c != ',') return false;
        ++pos_;
      }
      first.back() = false;
      // In an object the key and colon are consumed here, so the outer loop starts at a value in
      // both kinds of container.
      if (open.back() == '{') {
        if (!read_string(scratch)) return false;
        skip_ws();
        if (pos_ >= text_.size() || text_[pos_] != ':') return false;
        ++pos_;
      }
      break;
    }
  } while (!open.empty());
  return true;
}

bool JsonCursor::at_end() {
  skip_ws();
  return pos_ == text_.size();
}

}  // namespace lockwren::client::detail
