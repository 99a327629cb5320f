/*
 * Works out whether a user's device may write in a unit, and supplies the text for a revoked
 * device.
 */
#include <lockwren/sync/writer_standing.hpp>

#include <lockwren/sync/push_report.hpp>

namespace lockwren::sync {

std::string revoked_device_text() {
  return revoked_in_unit_message(
      "Alleen een nieuw apparaat kan daar weer schrijven: voer `lockwren logout --forget-device` uit en log daarna "
      "opnieuw in.");
}

// The first matching case wins, so a needed rotation hides all the others, and a viewer stays a
// viewer even with a registered writer.
WriterStanding writer_standing(const client::tree::UnitView& view, const Uuid& user_id, const Uuid& writer_id) {
  if (view.folder_info.rotation_required) return WriterStanding::rotation_required;
  const auto member = view.state.members.find(user_id);
  if (member == view.state.members.end()) return WriterStanding::not_member;
  if (member->second == core::Role::Viewer) return WriterStanding::viewer;
  const core::WriterKey key{user_id, writer_id};
  // Checked before registration, so a key in both sets counts as revoked.
  if (view.state.revoked_writers.contains(key)) return WriterStanding::revoked;
  if (view.state.writers.contains(key)) return WriterStanding::registered;
  return WriterStanding::unregistered;
}

}  // namespace lockwren::sync
