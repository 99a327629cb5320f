#pragma once
// How a record is read from and written as JSON. A record lists its fields once,
// in table order (WireRecord<T>::spec()); one reader drives every record from
// nlohmann-json's SAX events without recursion, and one writer writes them.
//
// Rules shared by every record:
// - a record is an object, or an array of its field values in table order
//   (trailing fields that may be absent may be left off; more values refuse it);
// - keys are compared byte for byte; a key given twice refuses the record;
// - a key that names no field is skipped with its value, however deep, or
//   refused where the record says so;
// - a required field that is absent, or a null where no none is possible,
//   refuses the record; integers must be whole, unsigned where the field is,
//   and within the field's width;
// - counting the outer record as level 1, taken-in values nest at most 127
//   levels; only white space may follow the document;
// - the body is refused unparsed when it is longer than the caller's limit.
//
// Declaring a record: next to the struct,
//   template <> struct WireRecord<HeadJson> { static const RecordSpec& spec(); };
// and in its source file,
//   const RecordSpec& WireRecord<HeadJson>::spec() {
//     static constexpr FieldSpec fields[] = {field<&HeadJson::seq>("seq"),
//                                            field<&HeadJson::hash>("hash")};
//     static constexpr RecordSpec spec{"HeadJson", fields};
//     return spec;
//   }
// Then read_json<HeadJson>(body, max_bytes) reads it and to_json(head) writes it.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <lockwren/client/wire/date_time.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/read_error.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/bytes.hpp>

namespace lockwren::client::wire {

inline constexpr std::size_t kMaxDepth = 127;

// One scalar JSON value as the reader hands it to a form.
struct JsonScalar {
  enum class Type : std::uint8_t { null, boolean, unsigned_number, negative_number, float_number, string };
  Type type = Type::null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // written without sign, fraction or exponent
  std::int64_t negative_number = 0;   // written with a minus sign, without fraction or exponent
  double float_number = 0;            // float_number: the value
  std::string_view number_text;       // float_number: the number as written
  std::string* text = nullptr;        // string: the decoded UTF-8; a form may move from it
  // string: the same text. A long plain string is read from the document in
  // place: then view points into the document and *text is left empty, so
  // a form that only reads it copies nothing.
  std::string_view view;
  bool lifted = false;
  // string: a long lifted string read as base64url ahead of the parse, on
  // every core; a byte-string form takes it instead of decoding again.
  ReadResult<core::Bytes>* decoded = nullptr;
};

enum class Presence : std::uint8_t {
  required,       // absence refuses the record
  may_be_absent,  // absence gives none (std::optional members) or the member's default
};

enum class WriteMode : std::uint8_t {
  reply,   // every field, as the server writes it
  stored,  // the local-state form: fields marked as not stored are left out
};

struct RecordSpec;

// How one C++ type is read and written. Made by FormTraits, never by hand.
struct Form {
  enum class Kind : std::uint8_t { scalar, optional, list, record, any };
  Kind kind = Kind::scalar;
  std::string_view expected{};  // names the accepted JSON in error texts
  // scalar: takes one JSON scalar into *target
  tl::expected<void, ReadError> (*take)(JsonScalar& value, void* target) = nullptr;
  // scalar and any: writes *value
  void (*write)(JsonWriter& out, const void* value) = nullptr;
  // optional and list: the form of the held value or of each element
  const Form& (*element)() = nullptr;
  // optional: engages and returns the held value; list: appends an element
  void* (*emplace)(void* target) = nullptr;
  // optional: the held value or nullptr; list: element i or nullptr past the end
  const void* (*get)(const void* value, std::size_t index) = nullptr;
  // record
  const RecordSpec& (*record)() = nullptr;
};

struct FieldSpec {
  std::string_view name;
  Presence presence;
  bool stored;  // written in WriteMode::stored
  const Form& (*form)();
  void* (*member)(void* record);
  const void* (*const_member)(const void* record);
};

enum class UnknownKeys : std::uint8_t { skip, refuse };

enum class Shape : std::uint8_t {
  object_or_array,  // read from either form, written as an object
  pair,             // exactly its fields as an array, read and written only so
};

struct RecordSpec {
  std::string_view name;  // used in error texts: "struct HeadJson"
  std::span<const FieldSpec> fields;
  UnknownKeys unknown_keys = UnknownKeys::skip;
  Shape shape = Shape::object_or_array;
  // A document whose root is this record holds secrets (its SecretString
  // fields): its plain strings are taken from the document itself, never
  // copied character by character by the parser, whose buffers grow by
  // reallocation and are freed unwiped.
  bool holds_secrets = false;
};

// Specialised next to each record: static const RecordSpec& spec();
template <class T>
struct WireRecord;

template <class T>
concept WireRecordType = requires {
  { WireRecord<T>::spec() } -> std::same_as<const RecordSpec&>;
};

// FormTraits<T>::form is the form of T.
template <class T>
struct FormTraits;

template <class T>
const Form& form_of() {
  return FormTraits<T>::form;
}

namespace detail {
using TakeResult = tl::expected<void, ReadError>;
TakeResult take_u64(JsonScalar&, void*);
TakeResult take_i64(JsonScalar&, void*);
TakeResult take_u32(JsonScalar&, void*);
TakeResult take_u8(JsonScalar&, void*);
TakeResult take_bool(JsonScalar&, void*);
TakeResult take_text(JsonScalar&, void*);
TakeResult take_secret_text(JsonScalar&, void*);
TakeResult take_bytes(JsonScalar&, void*);
TakeResult take_uuid(JsonScalar&, void*);
TakeResult take_date_time(JsonScalar&, void*);
void write_u64(JsonWriter&, const void*);
void write_i64(JsonWriter&, const void*);
void write_u32(JsonWriter&, const void*);
void write_u8(JsonWriter&, const void*);
void write_bool(JsonWriter&, const void*);
void write_text(JsonWriter&, const void*);
void write_secret_text(JsonWriter&, const void*);
void write_bytes(JsonWriter&, const void*);
void write_uuid(JsonWriter&, const void*);
void write_date_time(JsonWriter&, const void*);

constexpr Form scalar_form(std::string_view expected, TakeResult (*take)(JsonScalar&, void*),
                           void (*write)(JsonWriter&, const void*)) {
  return Form{.kind = Form::Kind::scalar, .expected = expected, .take = take, .write = write};
}

template <class M>
struct MemberPointer;
template <class C, class V>
struct MemberPointer<V C::*> {
  using Class = C;
  using Value = V;
};
}  // namespace detail

template <>
struct FormTraits<std::uint64_t> {
  static constexpr Form form = detail::scalar_form("een geheel getal van 0 tot 18446744073709551615", &detail::take_u64,
                                                   &detail::write_u64);
};
template <>
struct FormTraits<std::int64_t> {
  static constexpr Form form = detail::scalar_form("een geheel getal van -9223372036854775808 tot 9223372036854775807",
                                                   &detail::take_i64, &detail::write_i64);
};
template <>
struct FormTraits<std::uint32_t> {
  static constexpr Form form = detail::scalar_form("een geheel getal van 0 tot 4294967295", &detail::take_u32,
                                                   &detail::write_u32);
};
template <>
struct FormTraits<std::uint8_t> {
  static constexpr Form form = detail::scalar_form("een geheel getal van 0 tot 255", &detail::take_u8,
                                                   &detail::write_u8);
};
template <>
struct FormTraits<bool> {
  static constexpr Form form = detail::scalar_form("true of false", &detail::take_bool, &detail::write_bool);
};
template <>
struct FormTraits<std::string> {
  static constexpr Form form = detail::scalar_form("een tekst", &detail::take_text, &detail::write_text);
};
// Text read into wiping memory; the parser's copy is wiped as it is taken.
template <>
struct FormTraits<core::SecretString> {
  static constexpr Form form = detail::scalar_form("een tekst", &detail::take_secret_text, &detail::write_secret_text);
};
template <>
struct FormTraits<core::Bytes> {
  static constexpr Form form = detail::scalar_form("een base64url-tekst", &detail::take_bytes, &detail::write_bytes);
};
template <>
struct FormTraits<Uuid> {
  static constexpr Form form = detail::scalar_form("een UUID-tekst", &detail::take_uuid, &detail::write_uuid);
};
template <>
struct FormTraits<DateTime> {
  static constexpr Form form = detail::scalar_form("een RFC 3339-tijd", &detail::take_date_time,
                                                   &detail::write_date_time);
};

// A null gives none; any other value is read as T.
template <class T>
struct FormTraits<std::optional<T>> {
  static constexpr Form form{
      .kind = Form::Kind::optional,
      .element = &form_of<T>,
      .emplace = [](void* target) -> void* { return &static_cast<std::optional<T>*>(target)->emplace(); },
      .get = [](const void* value, std::size_t) -> const void* {
        const auto& held = *static_cast<const std::optional<T>*>(value);
        return held ? &*held : nullptr;
      }};
};

// A JSON array of T, in its order; null is refused.
template <class T>
struct FormTraits<std::vector<T>> {
  static constexpr Form form{
      .kind = Form::Kind::list,
      .expected = "een lijst",
      .element = &form_of<T>,
      .emplace = [](void* target) -> void* { return &static_cast<std::vector<T>*>(target)->emplace_back(); },
      .get = [](const void* value, std::size_t index) -> const void* {
        const auto& list = *static_cast<const std::vector<T>*>(value);
        return index < list.size() ? &list[index] : nullptr;
      }};
};

template <WireRecordType T>
struct FormTraits<T> {
  static constexpr Form form{.kind = Form::Kind::record, .record = &WireRecord<T>::spec};
};

// One field of a record's table: field<&Record::member>("name").
template <auto Member>
constexpr FieldSpec field(std::string_view name, Presence presence = Presence::required, bool stored = true) {
  using P = detail::MemberPointer<decltype(Member)>;
  return FieldSpec{
      name,
      presence,
      stored,
      &form_of<typename P::Value>,
      [](void* record) -> void* { return &(static_cast<typename P::Class*>(record)->*Member); },
      [](const void* record) -> const void* { return &(static_cast<const typename P::Class*>(record)->*Member); }};
}

// The RecordSpec of a record with one required field, e.g. a one-field reply;
// it holds secrets when that field is a SecretString.
template <auto Member>
const RecordSpec& one_field_spec(std::string_view record_name, std::string_view field_name) {
  static const FieldSpec fields[] = {field<Member>(field_name)};
  static const RecordSpec spec{
      record_name, fields, UnknownKeys::skip, Shape::object_or_array,
      std::is_same_v<typename detail::MemberPointer<decltype(Member)>::Value, core::SecretString>};
  return spec;
}

// A pair of values is a two-element array; it is never an object.
template <class A, class B>
struct WireRecord<std::pair<A, B>> {
  static const RecordSpec& spec() {
    static constexpr FieldSpec fields[] = {field<&std::pair<A, B>::first>("0"), field<&std::pair<A, B>::second>("1")};
    static constexpr RecordSpec spec{"paar", fields, UnknownKeys::refuse, Shape::pair};
    return spec;
  }
};

// Reads one document of the form into *target (default-constructed by the
// caller). On refusal *target holds a partial value that must not be used.
tl::expected<void, ReadError> read_document(std::string_view json, std::size_t max_bytes, const Form& form,
                                            void* target);

void write_value(JsonWriter& out, const Form& form, const void* value, WriteMode mode = WriteMode::reply);

// Reads one whole document as a T, refusing a body over max_bytes unparsed.
template <class T>
ReadResult<T> read_json(std::string_view json, std::size_t max_bytes) {
  T value{};
  if (auto done = read_document(json, max_bytes, form_of<T>(), &value); !done) {
    return tl::unexpected(std::move(done.error()));
  }
  return value;
}

template <class T>
void write_json(JsonWriter& out, const T& value, WriteMode mode = WriteMode::reply) {
  write_value(out, form_of<T>(), &value, mode);
}

// The compact JSON text of a value.
template <class T>
std::string to_json(const T& value, WriteMode mode = WriteMode::reply) {
  std::string text;
  JsonWriter out(text);
  write_json(out, value, mode);
  return text;
}

}  // namespace lockwren::client::wire
