/*
 * Replays membership chains into a folder state, and draws from links and state the owners, the
 * authors and the warnings about revoked access. A replay has two stages: signatures are checked
 * in parallel under a guessed key, then the links are applied one by one in chain order. The
 * second stage decides, because each link is judged against the state left by the links before it.
 * A link that does not apply ends the replay with an error and no state.
 */
#include <lockwren/client/tree/membership_replay.hpp>

#include <lockwren/client/in_parallel.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/membership_payload.hpp>

#include <map>
#include <optional>

namespace lockwren::client::tree {
namespace {

constexpr std::uint8_t kOwnerTransferKind = 5;

constexpr std::uint8_t kRegisterWriterKind = 6;
constexpr std::size_t kSignaturesPerTask = 4;

// The key each link's writer most likely signs with: the one the state holds,
// else the newest registration of that writer before the link, else the
// link's own certificate (a device registering itself). A wrong guess only
// costs the replay a check of its own.
std::vector<std::optional<core::ByteArray<32>>> likely_keys(const core::FolderState& state,
                                                            std::span<const VerifiedLink> links) {
  // Starts from the state's writers and grows with each registration passed, so a guess for one
  // link rests only on what came before it.
  std::map<core::WriterKey, core::ByteArray<32>> keys;
  for (const auto& [writer, entry] : state.writers) keys.emplace(writer, entry.ed25519);
  std::vector<std::optional<core::ByteArray<32>>> likely(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    const core::Change& c = links[i].change.change;
    std::optional<core::WriterCert> registered;
    if (c.kind == kRegisterWriterKind && links[i].payload) {
      auto payload = core::decode_link_payload(*links[i].payload);
      if (const auto* p = payload ? std::get_if<core::RegisterWriter>(&*payload) : nullptr) {
        registered = p->cert;
      }
    }
    // The lookup comes before this link's own registration is stored. If writer W holds key A and
    // link 5 registers key B for it, link 5 is tried with A and link 6 with B.
    if (auto known = keys.find({c.author, c.writer}); known != keys.end()) {
      // Revocations are not followed here, so a revoked writer still gets a guess; whether its
      // link counts is left to the replay.
      likely[i] = known->second;
    } else if (registered && registered->user_id == c.author && registered->writer_id == c.writer) {
      likely[i] = registered->public_key;
    }
    if (registered) {
      keys.insert_or_assign({registered->user_id, registered->writer_id}, registered->public_key);
    }
  }
  return likely;
}

// Signatures and payload hashes do not depend on each other: they are
// checked ahead on every core, and the replay in chain order only confirms
// the key of each.
std::vector<std::optional<core::CheckedSignature>> check_signatures_ahead(const core::FolderState& state,
                                                                          std::span<const VerifiedLink> links,
                                                                          boost::asio::thread_pool* cpu) {
  const auto likely = likely_keys(state, links);
  std::vector<std::optional<core::CheckedSignature>> checked(links.size());
  // Each call writes only its own slot of a vector sized beforehand and otherwise just reads, so
  // no lock is needed.
  in_parallel_on(cpu, links.size(), kSignaturesPerTask, [&](std::size_t i) {
    if (!likely[i]) return;
    std::optional<core::ByteView> payload;
    // A view into the link's own bytes, so the links must stay in place until the work is done.
    if (links[i].payload) payload = core::ByteView(*links[i].payload);
    checked[i] = core::check_signature_ahead(links[i].change, *likely[i], payload);
  });
  return checked;
}

// The returned function refers to the map and does not copy it, so the map must outlive it;
// replay_from_state keeps both for the length of its loop.
core::KeysOf keys_of(const KeyMap& keys) {
  return [&keys](const core::ByteArray<16>& user) -> std::optional<core::AccountPublicKeys> {
    auto it = keys.find(user);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

ClientError broken_chain_error(const core::CoreError& error) {
  return integrity_error("De keten van deze map klopt niet (" + core::display(error) + "); er is niets gewijzigd.");
}

// The genesis link is applied here by its own function, so others must begin with the link after
// it.
ClientResult<core::FolderState> replay_from_genesis(const VerifiedLink& genesis, core::ByteView genesis_payload,
                                                    std::span<const VerifiedLink> others, const KeyMap& author_keys,
                                                    boost::asio::thread_pool* cpu) {
  auto state = core::apply_genesis(genesis.change, genesis_payload);
  if (!state) return tl::unexpected(broken_chain_error(state.error()));
  return replay_from_state(std::move(*state), others, author_keys, cpu);
}

// Takes the state by value and applies the links to that. When a link fails halfway, the partly
// advanced state is dropped with the call.
ClientResult<core::FolderState> replay_from_state(core::FolderState state, std::span<const VerifiedLink> links,
                                                  const KeyMap& author_keys, boost::asio::thread_pool* cpu) {
  // Must run before the loop: the guesses start from the writers as they stand before the first
  // link.
  const auto checked = check_signatures_ahead(state, links, cpu);
  const core::KeysOf keys = keys_of(author_keys);
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::optional<core::ByteView> payload;
    if (links[i].payload) payload = core::ByteView(*links[i].payload);
    // Null when there was no guess or the check ahead gave nothing; the link then goes into the
    // replay without a result to lean on.
    const core::CheckedSignature* ahead = checked[i] ? &*checked[i] : nullptr;
    if (auto ok = core::apply_link_in_place(state, links[i].change, payload, keys, ahead); !ok) {
      return tl::unexpected(broken_chain_error(ok.error()));
    }
  }
  return state;
}

// Owners are kept in chain order with repeats: a folder that went from A to B and back gives A, B,
// A. Authors are gathered from links of every kind, before the filter on transfers. A transfer
// that does not decode adds no owner.
OwnersAndAuthors owners_and_authors(std::span<const VerifiedLink> links, const UserId& first_owner) {
  OwnersAndAuthors out;
  out.owners.push_back(first_owner);
  for (const VerifiedLink& link : links) {
    out.authors.insert(link.change.change.author);
    if (link.change.change.kind != kOwnerTransferKind || !link.payload) continue;
    auto payload = core::decode_link_payload(*link.payload);
    if (!payload) continue;
    if (const auto* transfer = std::get_if<core::NewOwner>(&*payload)) {
      out.owners.push_back(transfer->new_owner);
    }
  }
  return out;
}

void warn_signed_off_writers(NoticeSink& sink, const UnitView& view, const UserId& own_id) {
  // Only the owner is told, and only while the folder record asks for a rotation.
  if (view.state.owner != own_id || !view.folder_info.rotation_required) return;
  const std::string name = display_name_or_unnamed(view);
  for (const wire::MemberInfo& member : view.folder_info.members) {
    for (const wire::DeviceInfo& device : member.devices) {
      // Both must hold: a revoked device that the chain no longer lists as a writer does not
      // count.
      if (device.revoked && view.state.writers.contains({member.user_id, device.writer_id})) {
        sink.notice("Er is een afgemeld apparaat dat nog schrijver is in " + name +
                    "; voer `lockwren share writers` uit (dat trekt het in en roteert).");
        // Leaves both loops, so one notice covers any number of such devices and the general one
        // below is not sent as well.
        return;
      }
    }
  }
  sink.notice("Er is toegang ingetrokken in " + name + "; voer `lockwren share rotate <pad>` uit.");
}

}  // namespace lockwren::client::tree
