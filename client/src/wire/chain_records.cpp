/*
 * Maps change items, pages of changes and head entries to their JSON keys through constant field
 * tables, which write_value follows in the order given.
 */
#include <lockwren/client/wire/chain_records.hpp>

namespace lockwren::client::wire {
using enum Presence;

const RecordSpec& WireRecord<ChangeItem>::spec() {
  // Only payload may be left out; seq, hash and signed_change carry no such mark, so an item
  // without its payload still has its place in the chain and its signed part.
  static constexpr FieldSpec fields[] = {
      field<&ChangeItem::seq>("seq"),
      field<&ChangeItem::hash>("hash"),
      field<&ChangeItem::signed_change>("signed_change"),
      field<&ChangeItem::payload>("payload", may_be_absent),
  };
  static constexpr RecordSpec spec{"ChangeItem", fields};
  return spec;
}

const RecordSpec& WireRecord<ChangesPage>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&ChangesPage::changes>("changes"),
      field<&ChangesPage::head>("head"),
  };
  static constexpr RecordSpec spec{"ChangesPage", fields};
  return spec;
}

const RecordSpec& WireRecord<HeadEntry>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&HeadEntry::user_id>("user_id"),
      field<&HeadEntry::writer_id>("writer_id"),
      field<&HeadEntry::signed_head>("signed_head"),
  };
  static constexpr RecordSpec spec{"HeadEntry", fields};
  return spec;
}

}  // namespace lockwren::client::wire
