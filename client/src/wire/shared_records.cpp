/*
 * Pairs the members of a head, an error body and a token pair with their JSON keys, in
 * compile-time tables returned by reference.
 */
#include <lockwren/client/wire/shared_records.hpp>

namespace lockwren::client::wire {
using enum Presence;

const RecordSpec& WireRecord<HeadJson>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&HeadJson::seq>("seq"),
      field<&HeadJson::hash>("hash"),
  };
  static constexpr RecordSpec spec{"HeadJson", fields};
  return spec;
}

const RecordSpec& WireRecord<ErrorBody>::spec() {
  // Of an error body only the error key goes without the may_be_absent mark, so callers must cope
  // with the other three missing.
  static constexpr FieldSpec fields[] = {
      field<&ErrorBody::error>("error"),
      field<&ErrorBody::message>("message", may_be_absent),
      field<&ErrorBody::head>("head", may_be_absent),
      field<&ErrorBody::reason>("reason", may_be_absent),
  };
  static constexpr RecordSpec spec{"ErrorBody", fields};
  return spec;
}

const RecordSpec& WireRecord<TokenPair>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&TokenPair::access_token>("access_token"),
      field<&TokenPair::refresh_token>("refresh_token"),
  };
  // The flag covers both tokens, as it belongs to the record and not to a field.
  static constexpr RecordSpec spec{.name = "TokenPair", .fields = fields, .holds_secrets = true};
  return spec;
}

}  // namespace lockwren::client::wire
