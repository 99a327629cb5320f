#pragma once
// A strict pull reader over one JSON text for the login profile, whose
// strings are secrets: every decoded string lands in a wiping buffer, and
// nothing of the text is copied elsewhere. Grammar is RFC 8259; strings must
// be valid UTF-8 and escapes may not leave a lone surrogate. Skipping a value
// counts depth instead of recursing. Each call answers false on anything
// malformed; the caller then treats the whole text as damaged.
#include <cstdint>
#include <string_view>

#include <lockwren/core/bytes.hpp>

namespace lockwren::client::detail {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  enum class Type { object, array, string, number, boolean, null, none };
  // The type of the next value after white space (none at the end or on a
  // byte no value starts with).
  Type peek();

  bool begin_object();
  // After begin_object or a member's value: true and the key when a member
  // follows, false with done set at '}'; false without done on bad syntax.
  // first is the caller's per-object state: true after begin_object.
  bool next_member(core::SecretString& key, bool& first, bool& done);

  bool read_string(core::SecretString& out);
  // A non-negative integer written without sign, fraction or exponent.
  bool read_u64(std::uint64_t& out);
  bool read_bool(bool& out);
  bool read_null();
  bool skip_value();
  // Only white space remains.
  bool at_end();

 private:
  void skip_ws();
  bool literal(std::string_view word);
  bool skip_number();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace lockwren::client::detail
