#pragma once
// Another device of the engine's account, or the device of another account,
// logged in on the same loopback server and committing through the chain
// layer with its own writer key.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/pins.hpp>
#include <lockwren/client/runtime.hpp>
#include <lockwren/client/tree/account_context.hpp>
#include <lockwren/client/tree/commits.hpp>
#include <lockwren/client/tree/share_grant_seal.hpp>
#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/account_public_keys.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/chunk.hpp>
#include <lockwren/core/folder_key_ring.hpp>
#include <lockwren/core/membership_payload.hpp>
#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>
#include <lockwren/core/signing.hpp>
#include <lockwren/core/writer_cert.hpp>

#include "engine_setup.hpp"

namespace lockwren::sync::test {

class RefusingSink final : public client::tree::NoticeSink {
 public:
  client::ClientResult<std::string> ask(const std::string&) override {
    return tl::unexpected(client::ClientError(client::ClientError::Refused{"nee"}));
  }
  void notice(const std::string&) override {}
};

struct OtherDevice {
  client::tree::AccountContext account;
  std::shared_ptr<client::api::ApiClient> api;
  std::string access;  // the device's access token, for raw requests to the server
  RefusingSink sink;
  client::tree::UnitView view;
};

inline OtherDevice other_device(EngineSetup& setup) {
  OtherDevice d;
  const SignedInDevice& first = setup.device();
  core::Key32 seed(core::system_random().array<32>());
  ts::Writer writer;
  writer.user = first.user.keys.user;
  writer.writer = core::system_random().array<16>();
  std::copy(seed.data(), seed.data() + seed.size(), writer.seed.begin());
  auto cert = core::sign_writer_cert(first.account_secret, writer.user, writer.writer, core::WriterKind::Device, 1,
                                     std::nullopt, core::ed25519_public_key(seed), 1'700'000'000'000);
  if (!cert) throw std::runtime_error("writer certificate");
  writer.cert = core::signed_writer_cert_bytes(*cert);
  ts::User user = setup.server().driver().login_new_device(first.user, writer);
  d.account.user_id = user.keys.user;
  d.account.writer_id = writer.writer;
  d.account.account_secret = first.account_secret;
  d.account.writer_signing_key = seed;
  d.account.writer_cert = *cert;
  auto api = client::api::new_api_client(setup.server().address(), user.access);
  if (!api) throw std::runtime_error("api client");
  d.api = *api;
  d.access = user.access;
  return d;
}

// The one device of another account, enrolled on this server.
inline OtherDevice other_account(ts::LoopbackServer& server, const std::string& email) {
  const SignedInDevice enrolled = enrol_account(server, email);
  auto cert = core::decode_writer_cert(enrolled.writer_cert);
  if (!cert) throw std::runtime_error("writer certificate");
  OtherDevice d;
  d.account.user_id = enrolled.user.keys.user;
  d.account.writer_id = enrolled.user.device.writer;
  d.account.account_secret = enrolled.account_secret;
  d.account.writer_signing_key = enrolled.writer_seed;
  d.account.writer_cert = *cert;
  auto api = client::api::new_api_client(server.address(), enrolled.user.access);
  if (!api) throw std::runtime_error("api client");
  d.api = *api;
  d.access = enrolled.user.access;
  return d;
}

inline OtherDevice other_account(EngineSetup& setup, const std::string& email) {
  return other_account(setup.server(), email);
}

// The account's public keys, as its owner derives them.
inline core::AccountPublicKeys account_keys_of(const client::tree::AccountContext& account) {
  return core::account_keys_from_secret(account.account_secret, account.user_id);
}

// The owner of the device's view adds the member with this role: its keys
// pinned as confirmed, the current folder key granted, one membership link.
inline void add_member(client::Runtime& runtime, OtherDevice& owner, const core::AccountPublicKeys& member,
                       const std::string& email, core::Role role) {
  client::pin_account_keys(owner.account.pins, member.user_id, member, email, true);
  auto edit = [member, role](
                  const client::tree::UnitView& v,
                  const client::tree::AccountContext& account) -> client::ClientResult<client::tree::MembershipEdit> {
    auto grant = client::seal_share_grant(account.account_secret, account.user_id, member, v.folder_id,
                                          core::current_folder_key(v.key_ring), v.state.anchor_seq, v.state.anchor_hash,
                                          1'700'000'000'000);
    if (!grant) throw std::runtime_error("share grant");
    return client::tree::MembershipEdit{std::nullopt,
                                        core::AddMember{member.user_id, role, *grant, core::account_keys_hash(member)}};
  };
  auto added = run_task(
      runtime, client::tree::commit_membership_change(*owner.api, owner.view, owner.account, owner.sink, edit));
  if (!added) throw std::runtime_error(client::client_error_text(added.error()));
}

// A new unit the device owns, which becomes its view; the unit's id.
inline Uuid make_unit(client::Runtime& runtime, OtherDevice& d, const std::string& name) {
  auto created = run_task(runtime, client::tree::create_new_folder(*d.api, d.account, d.sink, name, false));
  if (!created) throw std::runtime_error(client::client_error_text(created.error()));
  d.view = std::move(*created);
  return d.view.folder_id;
}

// A new file of this content under parent (the root when absent), its blocks
// sealed in chunks of chunk bytes one at a time; each sealed block is handed
// to sent before the next is sealed. The change, ready to be committed.
template <class Sent>
client::tree::NodeChange seal_file(const OtherDevice& d, const std::string& name, const core::Bytes& content,
                                   std::optional<Uuid> parent, std::uint32_t chunk, Sent&& sent) {
  client::tree::NodeChange change;
  change.node_id = core::system_random().array<16>();
  change.node_key = std::make_shared<const core::Key32>(core::system_random().array<32>());
  change.meta.kind = core::NodeKind::File;
  change.meta.name = name;
  change.meta.parent = parent ? parent : d.view.root_node;
  change.meta.size = content.size();
  change.meta.chunk_size = chunk;
  change.meta.content_hash = core::primitives::blake3(content);
  for (std::size_t at = 0; at < content.size() || at == 0; at += chunk) {
    const std::size_t length = std::min<std::size_t>(chunk, content.size() - at);
    auto sealed = core::seal_chunk(*change.node_key, change.node_id, core::ByteView(content).subspan(at, length));
    if (!sealed) throw std::runtime_error("seal");
    change.meta.chunks.push_back({sealed->id, static_cast<std::uint32_t>(length)});
    change.chunk_ids.push_back(sealed->id);
    sent(std::move(*sealed));
    if (content.empty()) break;
  }
  return change;
}

// The same, each block uploaded by the device.
inline client::tree::NodeChange upload_file(client::Runtime& runtime, OtherDevice& d, const std::string& name,
                                            const core::Bytes& content, std::optional<Uuid> parent = std::nullopt,
                                            std::uint32_t chunk = 64 * 1024) {
  return seal_file(d, name, content, parent, chunk, [&](const core::SealedChunk& block) {
    auto sent = run_task(runtime, client::tree::ensure_block(*d.api, block, d.view.folder_id));
    if (!sent) throw std::runtime_error("block");
  });
}

// Commits these changes as one link of the device.
inline void commit_changes(client::Runtime& runtime, OtherDevice& d, std::vector<client::tree::NodeChange> changes) {
  auto head = run_task(runtime, client::tree::commit_change(std::move(changes), {}, *d.api, d.view, d.account, d.sink));
  if (!head) throw std::runtime_error(client::client_error_text(head.error().error));
}

// Commits one file of this content under parent (the root when absent) as
// the device, in chunks of chunk bytes; the file's node id.
inline Uuid commit_file(client::Runtime& runtime, OtherDevice& d, const std::string& name, const core::Bytes& content,
                        std::optional<Uuid> parent = std::nullopt, std::uint32_t chunk = 64 * 1024) {
  std::vector<client::tree::NodeChange> changes;
  changes.push_back(upload_file(runtime, d, name, content, parent, chunk));
  const Uuid id = changes.back().node_id;
  commit_changes(runtime, d, std::move(changes));
  return id;
}

}  // namespace lockwren::sync::test
