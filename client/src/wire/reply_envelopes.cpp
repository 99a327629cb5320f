/*
 * Maps reply bodies to JSON keys. Replies with one field get their table from one_field_spec,
 * which takes the member as a template argument, and those with more fields spell out a table of
 * their own. Each spec() hands back a reference, so the table has to outlive the call.
 */
#include <lockwren/client/wire/reply_envelopes.hpp>

namespace lockwren::client::wire {
using enum Presence;

// Several records here share the name "R", so that name alone does not tell which reply is meant.
const RecordSpec& WireRecord<append_change::R>::spec() { return one_field_spec<&append_change::R::head>("R", "head"); }
const RecordSpec& WireRecord<list_folders::R>::spec() {
  return one_field_spec<&list_folders::R::folders>("R", "folders");
}
const RecordSpec& WireRecord<create_app_key::R>::spec() {
  return one_field_spec<&create_app_key::R::token>("R", "token");
}
const RecordSpec& WireRecord<get_heads::R>::spec() { return one_field_spec<&get_heads::R::heads>("R", "heads"); }
const RecordSpec& WireRecord<list_links::R>::spec() { return one_field_spec<&list_links::R::links>("R", "links"); }
const RecordSpec& WireRecord<list_app_keys::R>::spec() {
  return one_field_spec<&list_app_keys::R::app_keys>("R", "app_keys");
}
const RecordSpec& WireRecord<list_devices::R>::spec() {
  return one_field_spec<&list_devices::R::devices>("R", "devices");
}

const RecordSpec& WireRecord<create_folder::R>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&create_folder::R::folder_id>("folder_id"),
      field<&create_folder::R::head>("head"),
  };
  static constexpr RecordSpec spec{"R", fields};
  return spec;
}

const RecordSpec& WireRecord<get_purged::Row>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&get_purged::Row::node_id>("node_id"),
      field<&get_purged::Row::version>("version"),
  };
  static constexpr RecordSpec spec{"Row", fields};
  return spec;
}

const RecordSpec& WireRecord<get_purged::Page>::spec() {
  // next is marked may_be_absent and versions is not, so code that walks the pages must cope with
  // a missing next.
  static constexpr FieldSpec fields[] = {
      field<&get_purged::Page::versions>("versions"),
      field<&get_purged::Page::next>("next", may_be_absent),
  };
  static constexpr RecordSpec spec{"Page", fields};
  return spec;
}

}  // namespace lockwren::client::wire
