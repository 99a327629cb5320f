/*
 * Lays down, per record type, which JSON key belongs to which struct member and which keys may be
 * missing. Each spec() returns a reference to a table built at compile time, so a call allocates
 * nothing and needs no set-up, and calls may come from several threads at once. Within a function
 * the field table comes first, because the RecordSpec after it is built from it.
 */
#include <lockwren/client/wire/link_records.hpp>

namespace lockwren::client::wire {
using enum Presence;

const RecordSpec& WireRecord<LinkInfo>::spec() {
  // Member and key are named separately, so renaming a member leaves the JSON as it was, while
  // changing a string changes the format.
  static constexpr FieldSpec fields[] = {
      field<&LinkInfo::link_id>("link_id"),
      field<&LinkInfo::kind>("kind"),
      field<&LinkInfo::node_id>("node_id", may_be_absent),
      field<&LinkInfo::key_generation>("key_generation", may_be_absent),
      field<&LinkInfo::current_key_generation>("current_key_generation", may_be_absent),
      field<&LinkInfo::owner_copy>("owner_copy"),
      field<&LinkInfo::kdf_params>("kdf_params", may_be_absent),
      field<&LinkInfo::expires_at>("expires_at", may_be_absent),
      field<&LinkInfo::created_at>("created_at"),
      field<&LinkInfo::revoked>("revoked"),
      field<&LinkInfo::expired>("expired"),
      field<&LinkInfo::link_blob>("link_blob", may_be_absent),
  };
  // Static because a reference to it is returned; a local with automatic storage would be gone by
  // then.
  static constexpr RecordSpec spec{"LinkInfo", fields};
  return spec;
}

const RecordSpec& WireRecord<AppKeyInfo>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&AppKeyInfo::app_key_id>("app_key_id"),
      field<&AppKeyInfo::name>("name"),
      field<&AppKeyInfo::scope>("scope"),
      field<&AppKeyInfo::writer_id>("writer_id", may_be_absent),
      field<&AppKeyInfo::parent_node>("parent_node", may_be_absent),
      field<&AppKeyInfo::created_at>("created_at"),
      field<&AppKeyInfo::last_used_at>("last_used_at", may_be_absent),
      field<&AppKeyInfo::revoked>("revoked"),
  };
  static constexpr RecordSpec spec{"AppKeyInfo", fields};
  return spec;
}

const RecordSpec& WireRecord<ContactDevice>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&ContactDevice::writer_id>("writer_id"),
      field<&ContactDevice::writer_cert>("writer_cert"),
  };
  static constexpr RecordSpec spec{"ContactDevice", fields};
  return spec;
}

const RecordSpec& WireRecord<ContactInfo>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&ContactInfo::user_id>("user_id"),
      field<&ContactInfo::account_public_keys>("account_public_keys"),
      field<&ContactInfo::devices>("devices", may_be_absent),
  };
  static constexpr RecordSpec spec{"ContactInfo", fields};
  return spec;
}

const RecordSpec& WireRecord<OwnDevice>::spec() {
  // current and created_at carry the may_be_absent mark; the id, the name and the certificate do
  // not.
  static constexpr FieldSpec fields[] = {
      field<&OwnDevice::writer_id>("writer_id"),
      field<&OwnDevice::name>("name"),
      field<&OwnDevice::current>("current", may_be_absent),
      field<&OwnDevice::created_at>("created_at", may_be_absent),
      field<&OwnDevice::writer_cert>("writer_cert"),
  };
  static constexpr RecordSpec spec{"OwnDevice", fields};
  return spec;
}

const RecordSpec& WireRecord<ReauthStart>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&ReauthStart::challenge_token>("challenge_token"),
      field<&ReauthStart::factors>("factors"),
      field<&ReauthStart::webauthn_options>("webauthn_options", may_be_absent),
  };
  // Naming the members skips the unknown-key policy, which other specs pass as the third value, so
  // it keeps its default while holds_secrets is set for the record as a whole.
  static constexpr RecordSpec spec{.name = "ReauthStart", .fields = fields, .holds_secrets = true};
  return spec;
}

}  // namespace lockwren::client::wire
