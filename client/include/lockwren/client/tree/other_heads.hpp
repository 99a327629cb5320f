#pragma once
// The heads other devices published, each verified with its device's key and
// required to lie on the chain just verified: a server that shows devices
// different chains is caught here.
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/wire/chain_records.hpp>
#include <lockwren/core/folder_state.hpp>

#include <map>
#include <span>

namespace lockwren::client::tree {

// A head that does not decode, names another folder or device, or whose
// writer key cannot be established is passed over; a bad signature gives a
// notice; a head off the chain fails with fork_text of its user id. The
// loader hands complete link hashes (1 to last_seq), so every head below the
// last seq is compared by hash.
ClientResult<void> check_other_heads(std::span<const wire::HeadEntry> heads,
                                     const std::map<std::uint64_t, LinkHash>& link_hashes, std::uint64_t last_seq,
                                     const core::FolderState& state, std::span<const wire::MemberInfo> members,
                                     const KeyMap& trusted, NoticeSink& sink);

}  // namespace lockwren::client::tree
