#include <lockwren/client/tree/membership_replay.hpp>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/membership_payload.hpp>

namespace lockwren::client::tree {
namespace {

constexpr std::uint8_t kOwnerTransferKind = 5;

std::vector<core::LinkWithPayload> link_records(std::span<const VerifiedLink> links) {
  std::vector<core::LinkWithPayload> records;
  records.reserve(links.size());
  for (const VerifiedLink& link : links) records.push_back({link.change, link.payload});
  return records;
}

core::KeysOf keys_of(const KeyMap& keys) {
  return [&keys](const core::ByteArray<16>& user) -> std::optional<core::AccountPublicKeys> {
    auto it = keys.find(user);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

ClientError broken_chain_error(const core::CoreError& error) {
  return integrity_error("De keten van deze map klopt niet (" + core::display(error) +
                         "); er is niets gewijzigd.");
}

ClientResult<core::FolderState> replay_from_genesis(const VerifiedLink& genesis,
                                                    core::ByteView genesis_payload,
                                                    std::span<const VerifiedLink> others,
                                                    const KeyMap& author_keys) {
  auto state = core::apply_genesis(genesis.change, genesis_payload);
  if (!state) return tl::unexpected(broken_chain_error(state.error()));
  return replay_from_state(std::move(*state), others, author_keys);
}

ClientResult<core::FolderState> replay_from_state(core::FolderState state,
                                                  std::span<const VerifiedLink> links,
                                                  const KeyMap& author_keys) {
  const std::vector<core::LinkWithPayload> records = link_records(links);
  auto next = core::replay_links(std::move(state), records, keys_of(author_keys));
  if (!next) return tl::unexpected(broken_chain_error(next.error()));
  return std::move(*next);
}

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
  if (view.state.owner != own_id || !view.folder_info.rotation_required) return;
  const std::string name = display_name_or_unnamed(view);
  for (const wire::MemberInfo& member : view.folder_info.members) {
    for (const wire::DeviceInfo& device : member.devices) {
      if (device.revoked && view.state.writers.contains({member.user_id, device.writer_id})) {
        sink.notice("Er is een afgemeld apparaat dat nog schrijver is in " + name +
                    "; voer `lockwren share writers` uit (dat trekt het in en roteert).");
        return;
      }
    }
  }
  sink.notice("Er is toegang ingetrokken in " + name + "; voer `lockwren share rotate <pad>` uit.");
}

}  // namespace lockwren::client::tree
