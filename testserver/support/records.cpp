/*
 * Builds the binary records that tests send to the server, along with the keys and ids they need.
 * Each record is written through Out, starting with a length-prefixed label that names its type,
 * followed by fields in a fixed order without names or padding. Larger records embed smaller ones
 * as length-prefixed bytes, so a genesis payload contains the owner's keys and certificate.
 * Account seeds sign writer certificates, and writer seeds sign changes and heads. Some fields
 * hold filler of a fixed size instead of real ciphertext or signatures.
 */
#include "records.hpp"

#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include <lockwren/core/primitives.hpp>
#include <lockwren/core/random.hpp>

#include <stdexcept>

namespace lockwren::testserver::testing {

namespace prim = core::primitives;

namespace {

// Append-only writer whose methods return itself for chaining. Integers are big-endian: u32(65536)
// writes 00 01 00 00. raw() adds no length and suits fixed-size ids, while bytes() puts a u32
// length first, so two bytes AA BB become 00 00 00 02 AA BB.
struct Out {
  Bytes b;
  Out& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Out& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Out& u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Out& raw(ByteView v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Out& bytes(ByteView v) { return u32(static_cast<std::uint32_t>(v.size())).raw(v); }
  Out& label(std::string_view text) { return bytes(core::as_bytes(text)); }
  // Signs everything written so far, label included, then appends the signature with its length.
  // It has to be the last call, since later fields would not be covered.
  Out& sign(ByteView seed) {
    auto sig = prim::ed25519_sign(seed, b);
    return u32(64).raw(sig);
  }
};

}  // namespace

Id random_id() {
  auto id = core::system_random().array<16>();
  // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

Hash blake3(ByteView bytes) { return prim::blake3(bytes); }

std::string b64(ByteView bytes) { return client::wire::base64url_encode(bytes); }

Bytes unb64(const std::string& text) {
  // Malformed text throws here, so a test stops at the bad field instead of going on with empty
  // bytes.
  auto bytes = client::wire::deserialize_base64url(text);
  if (!bytes) throw std::runtime_error("base64url");
  return *bytes;
}

std::string uuid(const Id& id) { return client::wire::format_uuid(id); }

Id parse_id(const std::string& text) {
  auto id = client::wire::uuid_field(text);
  if (!id) throw std::runtime_error("uuid");
  return *id;
}

nlohmann::json accept_body(const AccountKeys& keys, const std::string& token, const AcceptSecrets& secrets) {
  return {{"account_public_keys", b64(keys.public_keys)},
          {"auth_key", b64(keys.auth_key)},
          {"kdf_params", b64(keys.kdf_params)},
          {"recovery_auth", b64(secrets.recovery_auth)},
          {"token", token},
          {"wrapped_account_secret", b64(secrets.wrapped_account_secret)},
          {"wrapped_recovery_secret", b64(secrets.wrapped_recovery_secret)}};
}

std::string hex(const Hash& hash) { return core::to_hex(hash); }

Bytes kdf_params(ByteView salt16) {
  Out o;
  o.label("lockwren/v1/kdf-params").u8(1).u32(65536).u32(3).u32(1).bytes(salt16);
  return o.b;
}

AccountKeys make_account_keys(const Id& user) {
  AccountKeys k;
  k.seed = core::system_random().array<32>();
  k.user = user;
  auto x = core::system_random().array<32>();
  Out o;
  // genesis_payload() reads the user id back from this record by offset, so the label and the
  // position of the id must not change without it.
  o.label("lockwren/v1/account-public-keys").raw(user).bytes(x).bytes(prim::ed25519_public_key(k.seed));
  k.public_keys = o.b;
  auto salt = core::system_random().array<16>();
  k.kdf_params = kdf_params(salt);
  auto auth = core::system_random().array<32>();
  k.auth_key.assign(auth.begin(), auth.end());
  return k;
}

// The certificate carries the new writer's public key but is signed with the account's seed, not
// the writer's. That ties the device to the account, and w.seed then signs the device's changes.
Writer AccountKeys::new_device() const {
  Writer w;
  w.seed = core::system_random().array<32>();
  w.user = user;
  w.writer = random_id();
  Out o;
  o.label("lockwren/v1/writer-cert").raw(user).raw(w.writer).u8(1).u8(1).u8(0);
  o.bytes(prim::ed25519_public_key(w.seed)).u64(1'700'000'000'000ULL);
  o.sign(seed);
  w.cert = o.b;
  return w;
}

// The field order is the signed format: swapping two fields changes both the signature and the
// hash that the next link refers to.
Bytes signed_change(const ChangeFields& f, ByteView writer_seed) {
  Out o;
  o.label("lockwren/v1/change").raw(f.folder).u64(f.seq).bytes(f.prev).raw(f.author).raw(f.writer);
  o.u8(f.kind).u32(f.generation).u64(1'700'000'000'000ULL).bytes(f.payload_hash);
  o.sign(writer_seed);
  return o.b;
}

Bytes signed_head(const Id& folder, std::uint64_t seq, const Hash& hash, const Writer& w) {
  Out o;
  o.label("lockwren/v1/head").raw(folder).u64(seq).bytes(hash).raw(w.user).raw(w.writer);
  o.u64(1'700'000'000'000ULL).sign(w.seed);
  return o.b;
}

namespace {
// The public key and the signing seed are separate random draws and the seed is dropped, so
// nothing can be signed with this key later.
Bytes append_key_cert(const Id& folder, std::uint32_t generation, const Id& owner) {
  Out o;
  auto pub = core::system_random().array<32>();
  o.label("lockwren/v1/append-public-key").raw(folder).u32(generation).bytes(pub).raw(owner);
  auto seed = core::system_random().array<32>();
  o.sign(seed);
  return o.b;
}
}  // namespace

Bytes genesis_payload(const Bytes& owner_keys, const Bytes& owner_cert, const Hash& ring_hash) {
  Id owner{};
  // The label takes 4 length bytes plus 31 characters, so the 16-byte user id is at 35 to 50.
  // owner_keys must be a record laid out as in make_account_keys(), at least 51 bytes long.
  std::copy(owner_keys.begin() + 35, owner_keys.begin() + 51, owner.begin());
  Out o;
  o.label("lockwren/v1/genesis-payload").bytes(owner_keys).bytes(owner_cert);
  o.bytes(append_key_cert(Id{}, 1, owner)).bytes(ring_hash);
  return o.b;
}

Bytes share_grant(const Id& folder, const Id& recipient, const Id& sharer) {
  Out o;
  o.label("lockwren/v1/share-grant").raw(folder).raw(recipient).raw(sharer).u32(1).u64(1);
  o.bytes(Hash{}).u64(1'700'000'000'000ULL);
  // The sealed part and the 64 signature bytes are filler: the layout matches what sign() writes,
  // but no key is involved.
  Bytes sealed(82, 7);
  o.bytes(sealed);
  o.u32(64).raw(Bytes(64, 1));
  return o.b;
}

// Each list is preceded by its count, and an empty list still writes a zero count. With both lists
// empty the payload is 39 bytes: 31 for the label and 4 for each count.
Bytes content_payload(const std::vector<Version>& versions, const std::vector<Id>& removed) {
  Out o;
  o.label("lockwren/v1/content-payload").u32(static_cast<std::uint32_t>(versions.size()));
  for (auto& v : versions) {
    o.raw(v.node).u64(v.version).bytes(Bytes(82, 1)).bytes(Bytes(60, 2));
    o.u32(static_cast<std::uint32_t>(v.chunks.size()));
    for (auto& c : v.chunks) o.bytes(c);
  }
  o.u32(static_cast<std::uint32_t>(removed.size()));
  for (auto& r : removed) o.raw(r);
  return o.b;
}

namespace {
// Common start of the membership payloads; the kind byte decides which fields follow. It returns
// by value, so the one-line builders below copy b out before the temporary ends.
Out membership(std::uint8_t kind) {
  Out o;
  o.label("lockwren/v1/membership-payload").u8(kind);
  return o;
}
}  // namespace

Bytes add_member_payload(const Id& folder, const Id& member, std::uint8_t role, const Id& sharer) {
  auto o = membership(2);
  o.raw(member).u8(role).bytes(share_grant(folder, member, sharer)).bytes(Hash{});
  return o.b;
}

Bytes remove_member_payload(const Id& member) { return membership(3).raw(member).b; }

Bytes new_generation_payload(const Id& folder, std::uint32_t generation, const std::vector<Id>& members,
                             const Id& sharer, const Hash& ring_hash) {
  auto o = membership(4);
  o.u32(generation).u32(static_cast<std::uint32_t>(members.size()));
  // One grant per member, in the order given, matching the count just written.
  for (auto& m : members) o.bytes(share_grant(folder, m, sharer));
  o.bytes(append_key_cert(folder, generation, sharer)).bytes(ring_hash);
  return o.b;
}

Bytes new_owner_payload(const Id& owner) { return membership(5).raw(owner).b; }

Bytes register_writer_payload(const Bytes& cert) { return membership(6).bytes(cert).b; }

// Both ids are written without a length, so only their order tells user from writer.
Bytes revoke_writer_payload(const Id& user, const Id& writer) { return membership(7).raw(user).raw(writer).b; }

// Pairs a free choice of kind with a body of one id. Kind 3 gives the same bytes as
// remove_member_payload(), and other values let a test send a kind that does not fit its body.
Bytes membership_with_kind(std::uint8_t kind, const Id& member) { return membership(kind).raw(member).b; }

}  // namespace lockwren::testserver::testing
