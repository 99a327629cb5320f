/*
 * Turns a unit's folder state, owners, authors and purged versions into JSON bytes and back.
 * Encoding copies fixed-size ids into the byte strings of the wire structs and writes those as
 * text. Decoding parses the text, checks its format number, then rebuilds each value through a
 * Builder that records bad lengths and ranges. The Builder's flag is read once, after the last
 * field, so nothing rebuilt may be used before that. A field added on one side needs its
 * counterpart on the other.
 */
#include <lockwren/sync/tables/snapshot.hpp>

#include <algorithm>
#include <string>

#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/snapshot_record.hpp>

namespace lockwren::sync {

namespace {

namespace wire = client::wire;

template <std::size_t N>
core::Bytes bytes_of(const core::ByteArray<N>& value) {
  return core::Bytes(value.begin(), value.end());
}

// Gives a value only when the input has exactly N bytes; shorter or longer input is neither padded
// nor cut.
template <std::size_t N>
std::optional<core::ByteArray<N>> exact(const core::Bytes& bytes) {
  if (bytes.size() != N) return std::nullopt;
  core::ByteArray<N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Throws nothing: a failed length check ends the decoding through this flag.
class Builder {
 public:
  // A wrong length clears the flag and yields an all-zero array, so the caller can carry on
  // without a check per field. Taking 32 bytes from a 31-byte hash returns 32 zeros, and
  // decode_snapshot later rejects the whole snapshot.
  template <std::size_t N>
  core::ByteArray<N> take(const core::Bytes& bytes) {
    auto value = exact<N>(bytes);
    if (!value) {
      ok_ = false;
      return {};
    }
    return *value;
  }
  // An absent value is valid and leaves the flag alone. A present value of the wrong length still
  // clears it.
  template <std::size_t N>
  std::optional<core::ByteArray<N>> take(const std::optional<core::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return take<N>(*bytes);
  }
  // Once false the flag stays false, so a later good field cannot hide an earlier bad one.
  void require(bool condition) { ok_ = ok_ && condition; }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

wire::StateRepr state_repr(const core::FolderState& state) {
  wire::StateRepr repr;
  repr.folder_id = bytes_of(state.folder_id);
  repr.anchor_seq = state.anchor_seq;
  repr.anchor_hash = bytes_of(state.anchor_hash);
  repr.owner = bytes_of(state.owner);
  for (const auto& [user, role] : state.members)
    repr.members.emplace_back(bytes_of(user), static_cast<std::uint8_t>(role));
  for (const auto& [user, hash] : state.member_keys) repr.member_keys.emplace_back(bytes_of(user), bytes_of(hash));
  for (const auto& [key, entry] : state.writers) {
    // Stays empty for a writer entry without a folder, which keeps that case apart from an entry
    // with one.
    std::optional<core::Bytes> folder;
    if (entry.folder_id) folder = bytes_of(*entry.folder_id);
    repr.writers.push_back(
        wire::WriterRepr{bytes_of(key.first), bytes_of(key.second), bytes_of(entry.ed25519), entry.scope, folder});
  }
  for (const auto& [user, writer] : state.revoked_writers) {
    repr.revoked_writers.emplace_back(bytes_of(user), bytes_of(writer));
  }
  repr.generation = state.generation;
  if (state.append_key) repr.append_key = bytes_of(*state.append_key);
  repr.ring_hash = bytes_of(state.ring_hash);
  return repr;
}

// The returned state is meaningful only while b.ok() holds. When a user or writer key occurs twice
// in the lists, the later entry replaces the earlier one.
core::FolderState folder_state(const wire::StateRepr& repr, Builder& b) {
  core::FolderState state;
  state.folder_id = b.take<16>(repr.folder_id);
  state.anchor_seq = repr.anchor_seq;
  state.anchor_hash = b.take<32>(repr.anchor_hash);
  state.owner = b.take<16>(repr.owner);
  for (const auto& [user, role] : repr.members) {
    // The check does not stop the loop: a role of 9 is still cast and stored, and the cleared flag
    // makes decode_snapshot drop the state.
    b.require(role >= 1 && role <= 3);
    state.members.insert_or_assign(b.take<16>(user), static_cast<core::Role>(role));
  }
  for (const auto& [user, hash] : repr.member_keys)
    state.member_keys.insert_or_assign(b.take<16>(user), b.take<32>(hash));
  for (const auto& writer : repr.writers) {
    b.require(writer.scope >= 1 && writer.scope <= 4);
    core::WriterEntry entry{b.take<16>(writer.folder_id), writer.scope, b.take<32>(writer.ed25519)};
    state.writers.insert_or_assign(core::WriterKey{b.take<16>(writer.user), b.take<16>(writer.writer)}, entry);
  }
  for (const auto& [user, writer] : repr.revoked_writers)
    state.revoked_writers.emplace(b.take<16>(user), b.take<16>(writer));
  state.generation = repr.generation;
  state.append_key = b.take<32>(repr.append_key);
  state.ring_hash = b.take<32>(repr.ring_hash);
  return state;
}

}  // namespace

// Authors and purged versions come from ordered sets and are written in ascending order, while
// owners keep the order the caller gave.
core::Bytes encode_snapshot(const core::FolderState& state, const std::optional<Uuid>& root_node, bool ever_shared,
                            const std::vector<Uuid>& owners, const std::set<Uuid>& authors,
                            const std::set<PurgedVersion>& purged) {
  wire::SnapshotRepr repr;
  repr.state = state_repr(state);
  if (root_node) repr.root_node = bytes_of(*root_node);
  repr.ever_shared = ever_shared;
  for (const Uuid& owner : owners) repr.owners.push_back(bytes_of(owner));
  for (const Uuid& author : authors) repr.authors.push_back(bytes_of(author));
  for (const auto& [node, seq] : purged) repr.purged.emplace_back(bytes_of(node), seq);

  std::string text;
  text.reserve(128);
  wire::JsonWriter out(text);
  wire::write_json(out, repr);
  return core::Bytes(text.begin(), text.end());
}

// Text that cannot be parsed, a format number other than 1 and a field of the wrong size or range
// all give the same storage error.
tl::expected<UnitSnapshot, SyncError> decode_snapshot(core::ByteView blob) {
  const auto unreadable = [] {
    return tl::unexpected(SyncError(SyncError::Storage{std::string(kSnapshotUnreadableText)}));
  };
  const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
  auto repr = wire::read_json<wire::SnapshotRepr>(text, text.size());
  if (!repr || repr->v != 1) return unreadable();

  Builder b;
  UnitSnapshot snapshot;
  snapshot.state = folder_state(repr->state, b);
  snapshot.root_node = b.take<16>(repr->root_node);
  snapshot.ever_shared = repr->ever_shared;
  for (const auto& owner : repr->owners) snapshot.owners.push_back(b.take<16>(owner));
  for (const auto& author : repr->authors) snapshot.authors.insert(b.take<16>(author));
  for (const auto& [node, seq] : repr->purged) snapshot.purged.emplace(b.take<16>(node), seq);
  // Has to come after the last take, since a bad owner, author or purged node is known only
  // through the flag.
  if (!b.ok()) return unreadable();
  return snapshot;
}

}  // namespace lockwren::sync
