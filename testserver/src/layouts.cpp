#include "layouts.hpp"

#include <set>
#include <string_view>

namespace lockwren::testserver {

namespace {

// Reads strictly from the front; any shortfall turns the reader bad.
class Cursor {
 public:
  explicit Cursor(ByteView b) : b_(b) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && pos_ == b_.size(); }
  std::size_t pos() const { return pos_; }
  bool need(std::size_t n) {
    if (!ok_ || b_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return b_[pos_++];
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    auto v = read_u32(b_, pos_);
    pos_ += 4;
    return v;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    auto v = read_u64(b_, pos_);
    pos_ += 8;
    return v;
  }
  Id id() {
    if (!need(16)) return {};
    auto v = read_id(b_, pos_);
    pos_ += 16;
    return v;
  }
  ByteView raw(std::size_t n) {
    if (!need(n)) return {};
    auto v = b_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  ByteView bytes() {
    auto n = u32();
    return raw(n);
  }
  Hash hash32() {
    if (u32() != 32) ok_ = false;
    auto v = raw(32);
    if (!ok_) return {};
    return read_hash(v, 0);
  }
  bool label(std::string_view text) {
    if (u32() != text.size()) ok_ = false;
    auto v = raw(text.size());
    if (ok_ && std::string_view(reinterpret_cast<const char*>(v.data()), v.size()) != text)
      ok_ = false;
    return ok_;
  }

 private:
  ByteView b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool fixed(ByteView b, std::size_t offset, std::initializer_list<std::uint8_t> want) {
  for (auto w : want) {
    if (b[offset++] != w) return false;
  }
  return true;
}

bool text_at(ByteView b, std::size_t offset, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(b.data() + offset), text.size()) == text;
}

}  // namespace

std::optional<ChangeView> read_change(ByteView b) {
  if (b.size() != kSignedChangeSize) return std::nullopt;
  if (!fixed(b, 0, {0, 0, 0, 18}) || !text_at(b, 4, "lockwren/v1/change") ||
      !fixed(b, 46, {0, 0, 0, 32}) || !fixed(b, 127, {0, 0, 0, 32}) ||
      !fixed(b, 163, {0, 0, 0, 64}) || b[114] > 9)
    return std::nullopt;
  ChangeView v;
  v.folder_id = read_id(b, 22);
  v.seq = read_u64(b, 38);
  v.prev_hash = read_hash(b, 50);
  v.author = read_id(b, 82);
  v.writer = read_id(b, 98);
  v.kind = b[114];
  v.generation = read_u32(b, 115);
  v.payload_hash = read_hash(b, 131);
  return v;
}

std::optional<HeadView> read_head(ByteView b) {
  if (b.size() != kSignedHeadSize) return std::nullopt;
  if (!fixed(b, 0, {0, 0, 0, 16}) || !text_at(b, 4, "lockwren/v1/head") ||
      !fixed(b, 44, {0, 0, 0, 32}) || !fixed(b, 120, {0, 0, 0, 64}))
    return std::nullopt;
  HeadView v;
  v.folder_id = read_id(b, 20);
  v.seq = read_u64(b, 36);
  v.hash = read_hash(b, 48);
  v.user_id = read_id(b, 80);
  v.writer_id = read_id(b, 96);
  return v;
}

std::optional<WriterCertView> read_writer_cert(ByteView b) {
  Cursor c(b);
  WriterCertView v;
  c.label("lockwren/v1/writer-cert");
  v.user_id = c.id();
  v.writer_id = c.id();
  v.kind = c.u8();
  v.scope = c.u8();
  auto flag = c.u8();
  if (!c.ok() || (v.kind != 1 && v.kind != 2) || v.scope < 1 || v.scope > 4 || flag > 1)
    return std::nullopt;
  if (flag == 1) v.folder = c.id();
  if (c.u32() != 32) return std::nullopt;
  auto key = c.raw(32);
  c.u64();
  if (!c.ok()) return std::nullopt;
  v.public_key = core::to_array<32>(key);
  v.payload = b.first(c.pos());
  if (c.u32() != 64) return std::nullopt;
  v.signature = c.raw(64);
  if (!c.done()) return std::nullopt;
  return v;
}

std::optional<AccountKeysView> read_account_keys(ByteView b) {
  if (b.size() != kAccountKeysSize) return std::nullopt;
  Cursor c(b);
  AccountKeysView v;
  c.label("lockwren/v1/account-public-keys");
  v.user_id = c.id();
  c.hash32();
  v.ed25519 = c.hash32();
  if (!c.done()) return std::nullopt;
  return v;
}

bool is_kdf_params(ByteView b) {
  if (b.size() != kKdfParamsSize) return false;
  Cursor c(b);
  c.label("lockwren/v1/kdf-params");
  c.raw(13);
  if (c.u32() != 16) return false;
  c.raw(16);
  return c.done();
}

bool is_share_grant(ByteView b) {
  Cursor c(b);
  c.label("lockwren/v1/share-grant");
  c.raw(16 * 3 + 4 + 8);
  c.hash32();
  c.u64();
  c.bytes();
  if (c.u32() != 64) return false;
  c.raw(64);
  return c.done();
}

std::optional<GenesisView> read_genesis_payload(ByteView b) {
  Cursor c(b);
  GenesisView v;
  c.label("lockwren/v1/genesis-payload");
  v.owner_keys = c.bytes();
  v.owner_cert = c.bytes();
  c.bytes();  // append-key certificate
  v.ring_hash = c.hash32();
  if (!c.done()) return std::nullopt;
  return v;
}

namespace {
// Recipient of a signed share grant: after the label and the folder id.
std::optional<Id> grant_recipient(ByteView grant) {
  Cursor c(grant);
  c.label("lockwren/v1/share-grant");
  c.id();
  auto recipient = c.id();
  if (!c.ok()) return std::nullopt;
  return recipient;
}
}  // namespace

std::optional<MembershipView> read_membership_payload(ByteView b) {
  Cursor c(b);
  MembershipView v;
  c.label("lockwren/v1/membership-payload");
  v.kind = c.u8();
  if (!c.ok()) return std::nullopt;
  switch (v.kind) {
    case 2: {
      v.member = c.id();
      v.role = c.u8();
      auto grant = c.bytes();
      c.hash32();
      if (!c.ok()) return std::nullopt;
      auto r = grant_recipient(grant);
      if (!r) return std::nullopt;
      v.grant_recipients.push_back(*r);
      break;
    }
    case 3:
      v.member = c.id();
      break;
    case 4: {
      v.generation = c.u32();
      auto count = c.u32();
      if (!c.ok() || count > b.size()) return std::nullopt;
      for (std::uint32_t i = 0; i < count && c.ok(); ++i) {
        auto grant = c.bytes();
        if (!c.ok()) return std::nullopt;
        auto r = grant_recipient(grant);
        if (!r) return std::nullopt;
        v.grant_recipients.push_back(*r);
      }
      c.bytes();  // append-key certificate
      v.ring_hash = c.hash32();
      break;
    }
    case 5:
      v.new_owner = c.id();
      break;
    case 6: {
      auto cert = c.bytes();
      if (!c.ok()) return std::nullopt;
      v.cert = read_writer_cert(cert);
      if (!v.cert) return std::nullopt;
      break;
    }
    case 7:
      v.user = c.id();
      v.writer = c.id();
      break;
    case 8:
      c.bytes();
      break;
    default:
      return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return v;
}

std::optional<ContentView> read_content_payload(ByteView b, bool append) {
  Cursor c(b);
  if (append) {
    c.label("lockwren/v1/append-payload");
  } else {
    c.label("lockwren/v1/content-payload");
  }
  ContentView v;
  std::set<Id> nodes;
  auto count = c.u32();
  if (!c.ok() || count > 1000) return std::nullopt;
  v.versions.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    VersionView ver;
    ver.node_id = c.id();
    ver.version = c.u64();
    c.bytes();
    c.bytes();
    auto chunks = c.u32();
    if (!c.ok() || chunks < 1 || chunks > 4096 || !nodes.insert(ver.node_id).second)
      return std::nullopt;
    ver.chunk_ids.reserve(chunks);
    for (std::uint32_t k = 0; k < chunks; ++k) ver.chunk_ids.push_back(c.hash32());
    if (!c.ok()) return std::nullopt;
    v.versions.push_back(std::move(ver));
  }
  if (append) {
    if (!c.done() || v.versions.empty()) return std::nullopt;
    return v;
  }
  auto removed = c.u32();
  if (!c.ok() || removed > b.size() / 16) return std::nullopt;
  for (std::uint32_t i = 0; i < removed; ++i) {
    if (!nodes.insert(c.id()).second) return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  v.removed = removed;
  return v;
}

}  // namespace lockwren::testserver
