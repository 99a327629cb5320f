/*
 * Maps folders, their members and the members' devices and keys to JSON through constant field
 * tables. The string in each entry is the key on the wire, so a member can be renamed in C++
 * without changing the format as long as the string stays. may_be_absent marks the fields that a
 * record can lack, and a stored flag of false keeps a field out of what is written in stored mode.
 */
#include <lockwren/client/wire/folder_records.hpp>

namespace lockwren::client::wire {
using enum Presence;

const RecordSpec& WireRecord<FolderSummary>::spec() {
  // The two marked fields, used_bytes and owner_email, may be missing from a summary; the seven
  // before them carry no mark.
  static constexpr FieldSpec fields[] = {
      field<&FolderSummary::folder_id>("folder_id"),
      field<&FolderSummary::role>("role"),
      field<&FolderSummary::is_root>("is_root"),
      field<&FolderSummary::owner_id>("owner_id"),
      field<&FolderSummary::head>("head"),
      field<&FolderSummary::generation>("generation"),
      field<&FolderSummary::rotation_required>("rotation_required"),
      field<&FolderSummary::used_bytes>("used_bytes", may_be_absent),
      field<&FolderSummary::owner_email>("owner_email", may_be_absent),
  };
  static constexpr RecordSpec spec{"FolderSummary", fields};
  return spec;
}

const RecordSpec& WireRecord<DeviceInfo>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&DeviceInfo::writer_id>("writer_id"),
      field<&DeviceInfo::writer_cert>("writer_cert"),
      field<&DeviceInfo::registered>("registered"),
      field<&DeviceInfo::revoked>("revoked"),
  };
  static constexpr RecordSpec spec{"DeviceInfo", fields};
  return spec;
}

const RecordSpec& WireRecord<MemberInfo>::spec() {
  // In stored mode write_value leaves out the email key together with its value. It hands the mode
  // down through lists and nested records, so this also holds for a member written as part of a
  // larger record. In the other case the address is written like any other field.
  static constexpr FieldSpec fields[] = {
      field<&MemberInfo::user_id>("user_id"),
      field<&MemberInfo::role>("role"),
      field<&MemberInfo::account_public_keys>("account_public_keys"),
      field<&MemberInfo::deleted>("deleted", may_be_absent),
      // The local state keeps no member's e-mail address.
      field<&MemberInfo::email>("email", may_be_absent, /*stored=*/false),
      field<&MemberInfo::devices>("devices", may_be_absent),
  };
  static constexpr RecordSpec spec{"MemberInfo", fields};
  return spec;
}

const RecordSpec& WireRecord<PseudoMemberInfo>::spec() {
  // member and revoked may both be missing, while id, kind and account_public_keys carry no mark.
  static constexpr FieldSpec fields[] = {
      field<&PseudoMemberInfo::id>("id"),
      field<&PseudoMemberInfo::kind>("kind"),
      field<&PseudoMemberInfo::account_public_keys>("account_public_keys"),
      field<&PseudoMemberInfo::member>("member", may_be_absent),
      field<&PseudoMemberInfo::revoked>("revoked", may_be_absent),
  };
  static constexpr RecordSpec spec{"PseudoMemberInfo", fields};
  return spec;
}

const RecordSpec& WireRecord<ChainKey>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&ChainKey::user_id>("user_id"),
      field<&ChainKey::account_public_keys>("account_public_keys"),
  };
  static constexpr RecordSpec spec{"ChainKey", fields};
  return spec;
}

const RecordSpec& WireRecord<FolderInfo>::spec() {
  // ring_blob, owner_grant, chain_keys and pseudo_members may be missing, but members is not
  // marked so. Code that uses a FolderInfo has to cope with a folder that comes without its ring
  // or grant.
  static constexpr FieldSpec fields[] = {
      field<&FolderInfo::folder_id>("folder_id"),
      field<&FolderInfo::owner_id>("owner_id"),
      field<&FolderInfo::role>("role"),
      field<&FolderInfo::head>("head"),
      field<&FolderInfo::generation>("generation"),
      field<&FolderInfo::rotation_required>("rotation_required"),
      field<&FolderInfo::ring_blob>("ring_blob", may_be_absent),
      field<&FolderInfo::owner_grant>("owner_grant", may_be_absent),
      field<&FolderInfo::members>("members"),
      field<&FolderInfo::chain_keys>("chain_keys", may_be_absent),
      field<&FolderInfo::pseudo_members>("pseudo_members", may_be_absent),
  };
  static constexpr RecordSpec spec{"FolderInfo", fields};
  return spec;
}

}  // namespace lockwren::client::wire
