#pragma once
// The one error of every wire-record reader. Callers that talk to the server
// drop the text and report the reply as unreadable; it is for logs and tests.
#include <string>

#include <tl/expected.hpp>

namespace lockwren::client::wire {

enum class ReadErrorKind {
  too_large,        // the body is over the caller's byte limit; nothing was parsed
  syntax,           // not JSON
  trailing_data,    // something other than white space after the document
  wrong_type,       // a value of the wrong JSON type, an integer out of range or not whole
  invalid_value,    // a string that is no UUID, base64url or RFC 3339 date-time
  missing_field,    // a required field is absent
  duplicate_field,  // a key occurs twice in one record object
  unknown_field,    // a key that names no field, in a record that refuses those
  array_length,     // a record in array form with too few or too many elements
  too_deep,         // a value that is taken in reaches nesting level 128
};

struct ReadError {
  ReadErrorKind kind;
  std::string message;  // lower-case Dutch, with the path of the value when known
};

template <class T>
using ReadResult = tl::expected<T, ReadError>;

}  // namespace lockwren::client::wire
