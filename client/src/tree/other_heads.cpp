/*
 * Compares the signed heads listed for a folder with the local chain and turns a contradiction
 * into an integrity error. An entry first has to decode, match its folder, user and writer, and
 * carry a signature that verifies under the key writer_key finds; entries that fail one of these
 * are passed over, so they cannot block the caller.
 */
#include <lockwren/client/tree/other_heads.hpp>

#include <lockwren/client/tree/display_text.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/head.hpp>
#include <lockwren/core/writer_cert.hpp>

namespace lockwren::client::tree {
namespace {

// The writer's Ed25519 key: from the chain, else from the device certificate
// the server lists, checked against the member's trusted keys.
std::optional<core::ByteArray<32>> writer_key(const core::Head& head, const core::FolderState& state,
                                              std::span<const wire::MemberInfo> members, const KeyMap& trusted) {
  // A writer already in the chain state gets its key from there; the server's member list is read
  // only for writers the state does not have.
  auto writer = state.writers.find({head.user_id, head.writer_id});
  if (writer != state.writers.end()) return writer->second.ed25519;
  auto keys = trusted.find(head.user_id);
  if (keys == trusted.end()) return std::nullopt;
  for (const wire::MemberInfo& member : members) {
    if (member.user_id != head.user_id) continue;
    for (const wire::DeviceInfo& device : member.devices) {
      if (device.writer_id != head.writer_id) continue;
      auto cert = core::decode_writer_cert(device.writer_cert);
      // The certificate must name the head's own user and writer, or a valid certificate of
      // another device could supply the key. The first device with this writer_id decides: if its
      // certificate fails, no later one is tried.
      if (!cert || cert->user_id != head.user_id || cert->writer_id != head.writer_id ||
          !core::check_writer_cert(*cert, keys->second)) {
        return std::nullopt;
      }
      return cert->public_key;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ClientResult<void> check_other_heads(std::span<const wire::HeadEntry> heads,
                                     const std::map<std::uint64_t, LinkHash>& link_hashes, std::uint64_t last_seq,
                                     const core::FolderState& state, std::span<const wire::MemberInfo> members,
                                     const KeyMap& trusted, NoticeSink& sink) {
  for (const wire::HeadEntry& entry : heads) {
    auto signed_head = core::decode_head(entry.signed_head);
    if (!signed_head) continue;
    const core::Head& head = signed_head->head;
    if (head.folder_id != state.folder_id || head.user_id != entry.user_id || head.writer_id != entry.writer_id) {
      continue;
    }
    auto key = writer_key(head, state, members, trusted);
    if (!key) continue;
    if (!core::verify_head(*signed_head, *key)) {
      sink.notice("Een kop van " + wire::format_uuid(entry.user_id) +
                  " heeft een ongeldige handtekening en is genegeerd.");
      continue;
    }
    if (head.seq == 0) continue;
    auto known = link_hashes.find(head.seq);
    // Take last_seq 7: a head at seq 9 without a known hash is an error, since it lies past the
    // chain. A head at seq 5 must equal the hash stored for 5; if none is stored, lying at or
    // below 7 is enough.
    const bool on_chain = known != link_hashes.end() ? known->second == head.hash : head.seq <= last_seq;
    if (!on_chain) return tl::unexpected(integrity_error(fork_text(entry.user_id)));
  }
  return {};
}

}  // namespace lockwren::client::tree
