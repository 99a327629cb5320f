#pragma once
// Binary values travel as unpadded base64url (RFC 4648, "-" and "_"). Reading is
// strict: no "=", no character outside the alphabet (white space included), no
// length of 4k+1 and no set bits past the last whole byte. Every refusal
// carries the text "geen geldige base64url". Lengths are the consumer's check.
#include <optional>
#include <string>
#include <string_view>

#include <lockwren/client/wire/read_error.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::wire {

class JsonWriter;

inline constexpr std::string_view kBadBase64url = "geen geldige base64url";

std::string base64url_encode(core::ByteView bytes);

// Decodes the text of one byte-string field.
ReadResult<core::Bytes> deserialize_base64url(std::string_view text);
// None stands for a JSON null: it gives none; text is read as above.
ReadResult<std::optional<core::Bytes>> deserialize_opt_base64url(std::optional<std::string_view> text);

// Write a byte string as a JSON string; none as null.
void serialize_base64url(JsonWriter& out, core::ByteView bytes);
void serialize_opt_base64url(JsonWriter& out, const std::optional<core::Bytes>& bytes);

}  // namespace lockwren::client::wire
