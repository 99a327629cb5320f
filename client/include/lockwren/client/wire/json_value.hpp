#pragma once
// "Any JSON value" fields (WebAuthn options) are held whole as a value tree.
// Objects map member names to values in the byte order of the names, which is
// also the order in which the tree is written; a name given twice in one object
// keeps its last value. The reader does not look inside the value, but it
// counts its nesting against the document's limit of 127 levels.
#include <nlohmann/json.hpp>

#include <lockwren/client/wire/schema.hpp>

namespace lockwren::client::wire {

using JsonValue = nlohmann::json;

namespace detail {
void write_any(JsonWriter& out, const void* value);
}  // namespace detail

template <>
struct FormTraits<JsonValue> {
  static constexpr Form form{.kind = Form::Kind::any, .expected = "een JSON-waarde", .write = &detail::write_any};
};

}  // namespace lockwren::client::wire
