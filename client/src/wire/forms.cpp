// The scalar forms and the writer of every form.
#include <limits>
#include <type_traits>

#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_value.hpp>
#include <lockwren/client/wire/schema.hpp>

#include "scalar_text.hpp"

namespace lockwren::client::wire {
namespace detail {
namespace {

using Type = JsonScalar::Type;

TakeResult wrong_type(const JsonScalar& value, std::string_view expected) {
  return tl::unexpected(ReadError{ReadErrorKind::wrong_type, "ongeldig type: " + std::string(describe_scalar(value)) +
                                                                 ", verwacht " + std::string(expected)});
}

// The kind is wrong_type even when the value is a number that merely does not fit, so callers that
// tell errors apart by kind see 256 for a u8 field as a wrong type, not as an invalid value.
TakeResult bad_number(std::string_view why, std::string_view expected) {
  return tl::unexpected(ReadError{ReadErrorKind::wrong_type, std::string(why) + ", verwacht " + std::string(expected)});
}

// A float event for an integer field: either written with a fraction or
// exponent, or an integer the parser could not hold in 64 bits.
TakeResult not_an_integer(const JsonScalar& value, std::string_view expected) {
  // The text decides which message is given. "1.0" and "1e3" are refused for their spelling
  // although their value is whole; 18446744073709551616 has neither mark and is reported as out of
  // range.
  const bool fraction = value.number_text.find_first_of(".eE") != std::string_view::npos;
  return bad_number(fraction ? "getal met breuk of exponent" : "getal buiten bereik", expected);
}

template <class T>
TakeResult take_unsigned(JsonScalar& value, void* target, std::string_view expected) {
  switch (value.type) {
    case Type::unsigned_number:
      // Refuses rather than wraps: 256 for a u8 would otherwise be stored as 0. For u64 the test
      // is never true.
      if (value.unsigned_number > std::numeric_limits<T>::max()) {
        return bad_number("getal buiten bereik", expected);
      }
      *static_cast<T*>(target) = static_cast<T>(value.unsigned_number);
      return {};
    case Type::negative_number: return bad_number("negatief getal", expected);
    case Type::float_number: return not_an_integer(value, expected);
    default: return wrong_type(value, expected);
  }
}

// convert gets the text to read (a string_view) or to take (std::string&).
TakeResult take_string(JsonScalar& value, std::string_view expected, const auto& convert) {
  if (value.type != Type::string) return wrong_type(value, expected);
  // Chosen at compile time by the parameter of convert. Those that only read get the view and cost
  // no copy; take_text asks for std::string& so that it can move the buffer into its target.
  if constexpr (std::is_invocable_v<decltype(convert), std::string_view>) {
    return convert(value.view);
  } else {
    // A lifted string is present only through the view, so it is copied into the buffer before
    // convert takes it from there.
    if (value.lifted) value.text->assign(value.view);
    return convert(*value.text);
  }
}

}  // namespace

// The take functions get an untyped target and cast it unchecked, so each must be paired with a
// member of exactly its own type. On an error the target is left as it was.
TakeResult take_u64(JsonScalar& value, void* target) {
  return take_unsigned<std::uint64_t>(value, target, form_of<std::uint64_t>().expected);
}
TakeResult take_u32(JsonScalar& value, void* target) {
  return take_unsigned<std::uint32_t>(value, target, form_of<std::uint32_t>().expected);
}
TakeResult take_u8(JsonScalar& value, void* target) {
  return take_unsigned<std::uint8_t>(value, target, form_of<std::uint8_t>().expected);
}

TakeResult take_i64(JsonScalar& value, void* target) {
  const std::string_view expected = form_of<std::int64_t>().expected;
  auto& out = *static_cast<std::int64_t*>(target);
  switch (value.type) {
    case Type::unsigned_number:
      // JSON numbers without a minus sign arrive as unsigned, so the upper half of that range,
      // from 9223372036854775808, has to be refused here before the cast.
      if (value.unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return bad_number("getal buiten bereik", expected);
      }
      out = static_cast<std::int64_t>(value.unsigned_number);
      return {};
    case Type::negative_number: out = value.negative_number; return {};
    case Type::float_number: return not_an_integer(value, expected);
    default: return wrong_type(value, expected);
  }
}

TakeResult take_bool(JsonScalar& value, void* target) {
  // Nothing is coerced: 0, 1 and "true" are wrong types for a boolean field.
  if (value.type != Type::boolean) return wrong_type(value, form_of<bool>().expected);
  *static_cast<bool*>(target) = value.boolean;
  return {};
}

TakeResult take_text(JsonScalar& value, void* target) {
  return take_string(value, form_of<std::string>().expected, [&](std::string& text) -> TakeResult {
    *static_cast<std::string*>(target) = std::move(text);
    return {};
  });
}

TakeResult take_secret_text(JsonScalar& value, void* target) {
  return take_string(value, form_of<core::SecretString>().expected, [&](std::string_view text) -> TakeResult {
    // The secret is copied out before the buffer it was parsed into is wiped. Moving the string,
    // as take_text does, would not put it in a SecretString.
    static_cast<core::SecretString*>(target)->assign(text.data(), text.size());
    // The parser reuses its buffer for the strings after it; a lifted
    // string left it empty.
    if (!value.lifted) {
      // Wipes the whole capacity and not just the current size, since a longer string read earlier
      // may have left bytes beyond the end.
      core::secure_zero(value.text->data(), value.text->capacity());
      value.text->clear();
    }
    return {};
  });
}

TakeResult take_bytes(JsonScalar& value, void* target) {
  // The bytes may have been decoded already, in which case the result or its error is moved out
  // and the text is not decoded again. This uses up the decoded value, so a scalar can be taken
  // only once.
  if (value.type == Type::string && value.decoded != nullptr) {
    if (!*value.decoded) return tl::unexpected(std::move(value.decoded->error()));
    *static_cast<core::Bytes*>(target) = std::move(**value.decoded);
    return {};
  }
  return take_string(value, form_of<core::Bytes>().expected, [&](std::string_view text) -> TakeResult {
    auto bytes = deserialize_base64url(text);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    *static_cast<core::Bytes*>(target) = std::move(*bytes);
    return {};
  });
}

TakeResult take_uuid(JsonScalar& value, void* target) {
  return take_string(value, form_of<Uuid>().expected, [&](std::string_view text) -> TakeResult {
    auto id = uuid_field(text);
    if (!id) return tl::unexpected(std::move(id.error()));
    *static_cast<Uuid*>(target) = *id;
    return {};
  });
}

// A value that is not a string gives wrong_type, while a string that does not parse passes on the
// error of parse_rfc3339, which is invalid_value. take_uuid likewise passes on the error of
// uuid_field.
TakeResult take_date_time(JsonScalar& value, void* target) {
  return take_string(value, form_of<DateTime>().expected, [&](std::string_view text) -> TakeResult {
    auto time = parse_rfc3339(text);
    if (!time) return tl::unexpected(std::move(time.error()));
    *static_cast<DateTime*>(target) = *time;
    return {};
  });
}

void write_u64(JsonWriter& out, const void* v) { out.number(*static_cast<const std::uint64_t*>(v)); }
void write_i64(JsonWriter& out, const void* v) { out.number(*static_cast<const std::int64_t*>(v)); }
// The narrow unsigned types are widened to the 64-bit type that write_u64 passes, so a u8 is
// written as a number too.
void write_u32(JsonWriter& out, const void* v) { out.number(std::uint64_t{*static_cast<const std::uint32_t*>(v)}); }
void write_u8(JsonWriter& out, const void* v) { out.number(std::uint64_t{*static_cast<const std::uint8_t*>(v)}); }
void write_bool(JsonWriter& out, const void* v) { out.boolean(*static_cast<const bool*>(v)); }
void write_text(JsonWriter& out, const void* v) { out.string(*static_cast<const std::string*>(v)); }
void write_secret_text(JsonWriter& out, const void* v) {
  out.string(core::text_of(*static_cast<const core::SecretString*>(v)));
}
void write_bytes(JsonWriter& out, const void* v) { serialize_base64url(out, *static_cast<const core::Bytes*>(v)); }
void write_uuid(JsonWriter& out, const void* v) { out.string(format_uuid(*static_cast<const Uuid*>(v))); }
void write_date_time(JsonWriter& out, const void* v) { out.string(format_rfc3339(*static_cast<const DateTime*>(v))); }

// The indent of -1 gives compact output on one line, and false leaves characters outside ASCII as
// they are instead of escaping them.
void write_any(JsonWriter& out, const void* value) {
  // Strings of a tree built in code may hold bytes that are not UTF-8; they
  // are replaced so the output stays JSON.
  out.raw(static_cast<const JsonValue*>(value)->dump(-1, ' ', false, JsonValue::error_handler_t::replace));
}

}  // namespace detail

// Walks the form and the value side by side and calls itself for each nested part. value must
// point to an object of the type that form describes, as nothing here can check it. Scalars and
// free JSON end the recursion, and mode is passed down unchanged, so it reaches records inside
// lists and optionals.
void write_value(JsonWriter& out, const Form& form, const void* value, WriteMode mode) {
  switch (form.kind) {
    case Form::Kind::scalar:
    case Form::Kind::any: form.write(out, value); return;
    case Form::Kind::optional:
      // A null pointer from get means the optional is empty. In a record the key has been written
      // by then, so an empty field appears as null and is not left out.
      if (const void* held = form.get(value, 0)) {
        write_value(out, form.element(), held, mode);
      } else {
        out.null();
      }
      return;
    case Form::Kind::list: {
      out.begin_array();
      const Form& element = form.element();
      // The list has no separate length: get returns null once i is past the last item. An empty
      // list gives [].
      for (std::size_t i = 0; const void* item = form.get(value, i); ++i) {
        write_value(out, element, item, mode);
      }
      out.end_array();
      return;
    }
    case Form::Kind::record: {
      const RecordSpec& spec = form.record();
      // A pair is written as an array, without its field names, so the order of its fields is its
      // format. The stored flag is not looked at here, since leaving out one item would shift the
      // ones after it.
      if (spec.shape == Shape::pair) {
        out.begin_array();
        for (const FieldSpec& f : spec.fields) write_value(out, f.form(), f.const_member(value), mode);
        out.end_array();
        return;
      }
      out.begin_object();
      for (const FieldSpec& f : spec.fields) {
        // Skipped before the key is written, so the key and its value disappear together; the
        // email of MemberInfo is such a field.
        if (mode == WriteMode::stored && !f.stored) continue;
        out.key(f.name);
        write_value(out, f.form(), f.const_member(value), mode);
      }
      out.end_object();
      return;
    }
  }
}

}  // namespace lockwren::client::wire
