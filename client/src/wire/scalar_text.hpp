#pragma once
// How the reader names a JSON value it did not expect.
#include <string_view>

#include <lockwren/client/wire/schema.hpp>

namespace lockwren::client::wire::detail {

inline std::string_view describe_scalar(const JsonScalar& value) {
  switch (value.type) {
    case JsonScalar::Type::null: return "null";
    case JsonScalar::Type::boolean: return "een boolean";
    case JsonScalar::Type::string: return "een tekst";
    default: return "een getal";
  }
}

}  // namespace lockwren::client::wire::detail
