/*
 * Pairs the members of SnapshotRepr with their JSON keys in one table that marks none of them as
 * optional.
 */
#include <lockwren/client/wire/snapshot_record.hpp>

namespace lockwren::client::wire {

const RecordSpec& WireRecord<SnapshotRepr>::spec() {
  static constexpr FieldSpec fields[] = {
      field<&SnapshotRepr::v>("v"),
      field<&SnapshotRepr::state>("state"),
      field<&SnapshotRepr::root_node>("root_node"),
      field<&SnapshotRepr::ever_shared>("ever_shared"),
      field<&SnapshotRepr::owners>("owners"),
      field<&SnapshotRepr::authors>("authors"),
      field<&SnapshotRepr::purged>("purged"),
  };
  // Unknown keys are refused, so a key added to the format needs an entry here first.
  static constexpr RecordSpec spec{"SnapshotRepr", fields, UnknownKeys::refuse};
  return spec;
}

}  // namespace lockwren::client::wire
