#pragma once
// 16-byte identifiers as UUID text. Read from any of four spellings, hex digits
// in either case: 32 digits; 8-4-4-4-12 with hyphens; that form in braces; or
// "urn:uuid:" (any case) followed by it. Written as 36 lower-case characters.
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/client/wire/read_error.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::wire {

using Uuid = core::ByteArray<16>;

// Reads one identifier field; any other text is refused with kind invalid_value.
ReadResult<Uuid> uuid_field(std::string_view text);

// Only the 36-character 8-4-4-4-12 form, hex digits in either case; none for
// any other text. For places that take no other spelling (paths, keys).
std::optional<Uuid> parse_hyphenated_uuid(std::string_view text);

// The lower-case hyphenated form, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string format_uuid(const Uuid& id);

}  // namespace lockwren::client::wire
