#pragma once
// The loader's side of the membership replay: the core checks and applies
// each link; this turns the links into its records, lends it the trusted
// keys, and makes any violation one integrity error. Also the owner history
// and author set the view keeps, and the owner's notice about a rotation.
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/client/tree/member_keys.hpp>
#include <lockwren/client/tree/verified_link.hpp>
#include <lockwren/core/folder_state.hpp>

#include <set>
#include <span>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace lockwren::client::tree {

struct UnitView;

// "De keten van deze map klopt niet ({core error}); er is niets gewijzigd."
ClientError broken_chain_error(const core::CoreError& error);

// The signatures are checked ahead on the threads of `cpu` beside the
// calling one; without it on the calling thread alone.
ClientResult<core::FolderState> replay_from_genesis(const VerifiedLink& genesis, core::ByteView genesis_payload,
                                                    std::span<const VerifiedLink> others, const KeyMap& author_keys,
                                                    boost::asio::thread_pool* cpu = nullptr);

ClientResult<core::FolderState> replay_from_state(core::FolderState state, std::span<const VerifiedLink> links,
                                                  const KeyMap& author_keys, boost::asio::thread_pool* cpu = nullptr);

struct OwnersAndAuthors {
  std::vector<UserId> owners;
  std::set<UserId> authors;
};

// Owners start with first_owner; each decodable ownership transfer adds its
// new owner, in chain order.
OwnersAndAuthors owners_and_authors(std::span<const VerifiedLink> links, const UserId& first_owner);

// For the owner of a folder that needs a rotation: one notice, about the first
// signed-off device still writing, or else to rotate.
void warn_signed_off_writers(NoticeSink& sink, const UnitView& view, const UserId& own_id);

}  // namespace lockwren::client::tree
