/*
 * Writes and reads a folder description as JSON, and gives the key tables of two further records.
 * The description goes out in WriteMode::stored and comes back under a size limit. Both tables
 * refuse unknown keys and mark no field as optional, so whoever writes these records must keep to
 * the exact key set.
 */
#include <lockwren/client/wire/stored_records.hpp>

namespace lockwren::client::wire {

std::string write_folder_description(const FolderInfo& info) { return to_json(info, WriteMode::stored); }

// The limit is the caller's to choose and is passed on unchanged; a failed read comes back in the
// ReadResult.
ReadResult<FolderInfo> read_folder_description(std::string_view json, std::size_t max_bytes) {
  return read_json<FolderInfo>(json, max_bytes);
}

const RecordSpec& WireRecord<WriterRepr>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&WriterRepr::user>("user"),           field<&WriterRepr::writer>("writer"),
      field<&WriterRepr::ed25519>("ed25519"),     field<&WriterRepr::scope>("scope"),
      field<&WriterRepr::folder_id>("folder_id"),
  };
  static constexpr RecordSpec spec{"WriterRepr", fields, UnknownKeys::refuse};
  return spec;
}

const RecordSpec& WireRecord<StateRepr>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&StateRepr::folder_id>("folder_id"),     field<&StateRepr::anchor_seq>("anchor_seq"),
      field<&StateRepr::anchor_hash>("anchor_hash"), field<&StateRepr::owner>("owner"),
      field<&StateRepr::members>("members"),         field<&StateRepr::member_keys>("member_keys"),
      field<&StateRepr::writers>("writers"),         field<&StateRepr::revoked_writers>("revoked_writers"),
      field<&StateRepr::generation>("generation"),   field<&StateRepr::append_key>("append_key"),
      field<&StateRepr::ring_hash>("ring_hash"),
  };
  // A new member needs its entry in the table above, or the record refuses JSON that carries its
  // key.
  static constexpr RecordSpec spec{"StateRepr", fields, UnknownKeys::refuse};
  return spec;
}

}  // namespace lockwren::client::wire
