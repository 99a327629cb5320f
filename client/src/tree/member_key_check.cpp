/*
 * Holds account keys against the hashes that the chain recorded, then pins the newly met ones and
 * tells the user about them. check_member_keys only compares and changes nothing, while
 * report_accepted_keys writes to the pins and the notice sink. The second does not look at the
 * recorded hashes, so it relies on the first having passed for the same state and key maps.
 */
#include <lockwren/client/tree/member_key_check.hpp>

#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/membership_payload.hpp>

namespace lockwren::client::tree {
namespace {

// The range is inclusive. Kinds 1 and 9, which the node replay reads as content and append links,
// fall outside it, so their payloads are not decoded here.
constexpr std::uint8_t kFirstMembershipKind = 2;
constexpr std::uint8_t kLastMembershipKind = 8;

// Visitor that gathers the users a membership payload names. std::visit needs an overload for each
// payload type, so a new type does not compile until it is given one here. It holds a reference,
// so the set must outlive it.
struct NamedUsers {
  UserSet& users;
  void operator()(const core::AddMember& p) { users.insert(p.member); }
  void operator()(const core::RemoveMember& p) { users.insert(p.member); }
  void operator()(const core::NewGeneration& p) {
    // A new generation names its users only through the recipients of its grants.
    for (const core::ShareGrant& grant : p.grants) users.insert(grant.recipient);
  }
  void operator()(const core::NewOwner& p) { users.insert(p.new_owner); }
  void operator()(const core::RegisterWriter& p) { users.insert(p.cert.user_id); }
  void operator()(const core::RevokeWriter& p) { users.insert(p.user); }
  // Adds no one; the link's author is already added by the caller.
  void operator()(const core::NewAppendKey&) {}
};

}  // namespace

// Gathers for each recorded user the keys from the callback, the member map and the pseudo member
// map, and requires all of them to hash to the recorded value. With a matching pin and a differing
// listed key the check still fails. A user for whom no source has keys gives nothing to compare.
ClientResult<void> check_member_keys(const core::FolderState& state, const KeyMap& member_keys,
                                     const KeyMap& pseudo_keys, const TrustedKeysOf& trusted_keys_of) {
  for (const auto& [user, recorded] : state.member_keys) {
    std::vector<core::AccountPublicKeys> candidates = trusted_keys_of(user);
    if (auto it = member_keys.find(user); it != member_keys.end()) candidates.push_back(it->second);
    if (auto it = pseudo_keys.find(user); it != pseudo_keys.end()) candidates.push_back(it->second);
    for (const core::AccountPublicKeys& keys : candidates) {
      if (core::account_keys_hash(keys) != recorded) {
        return tl::unexpected(
            integrity_error("De sleutel van lid " + wire::format_uuid(user) +
                            " past niet bij wat de keten van deze map vastlegt. Dit kan knoeien door de server "
                            "zijn; er is niets gewijzigd."));
      }
    }
  }
  return {};
}

ClientResult<void> report_accepted_keys(NoticeSink& sink, Pins& pins, std::span<const VerifiedLink> links,
                                        const core::FolderState& state, const KeyMap& member_keys,
                                        const KeyMap& pseudo_keys, const UserId& owner_id, const UserId& own_id,
                                        const UserSet& changed) {
  UserSet named;
  for (const VerifiedLink& link : links) {
    const core::Change& c = link.change.change;
    // Authors count for links of any kind, so this comes before the filter on kind.
    named.insert(c.author);
    if (c.kind < kFirstMembershipKind || c.kind > kLastMembershipKind || !link.payload) continue;
    if (auto payload = core::decode_link_payload(*link.payload)) {
      std::visit(NamedUsers{named}, *payload);
    }
  }
  for (const UserId& user : named) {
    // Changed users are left to the last loop, which pins and reports them as accepted at the
    // user's request; here their old pin would make the check fail.
    if (user == owner_id || user == own_id || changed.contains(user) || pseudo_keys.contains(user)) {
      continue;
    }
    auto keys = member_keys.find(user);
    if (keys == member_keys.end()) continue;
    auto check = check_pinned_key(pins, user, keys->second, false);
    // Users handled earlier in this loop are already pinned and reported by now, and nothing here
    // takes that back.
    if (!check) return tl::unexpected(std::move(check.error()));
    if (*check == PinCheck::Known) continue;
    pin_account_keys(pins, user, keys->second, std::nullopt, false);
    const std::string id = wire::format_uuid(user);
    const std::string fingerprint = core::account_fingerprint(keys->second);
    // Someone named in the links but no longer a member, such as a former author, gets the message
    // about the folder's history instead.
    if (state.members.contains(user)) {
      sink.notice("Nieuw lid " + id + " met vingerafdruk " + fingerprint +
                  " aanvaard; controleer dit bij de eigenaar.");
    } else {
      sink.notice("Sleutel van " + id + " uit de geschiedenis van deze map (vingerafdruk " + fingerprint +
                  ") aanvaard.");
    }
  }
  for (const UserId& user : changed) {
    auto keys = member_keys.find(user);
    if (keys == member_keys.end()) continue;
    // A changed owner key is reported here but not pinned.
    if (user != owner_id) pin_account_keys(pins, user, keys->second, std::nullopt, false);
    sink.notice("Let op: de nieuwe sleutel van " + wire::format_uuid(user) + " (vingerafdruk " +
                core::account_fingerprint(keys->second) + ") is op jouw verzoek vertrouwd.");
  }
  return {};
}

}  // namespace lockwren::client::tree
