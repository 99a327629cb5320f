/*
 * Converts a profile and its secrets to JSON and back, and keeps the secrets encrypted inside the
 * profile. Sealing writes ProfileSecrets as compact JSON and encrypts that text under the kek,
 * with the profile's identity fields as associated data; opening reverses this and rebuilds the
 * struct. The outer JSON carries the sealed bytes beside the plain fields, so reading a profile
 * checks only its form, and the contents of the sealed part are checked when it is opened. Both
 * readers are built on read_record and report bad input as the same DamagedProfile error.
 */
#include <lockwren/client/account/profile.hpp>

#include <array>
#include <utility>

#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/uuid.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>
#include <lockwren/core/labels.hpp>

#include "account/json_cursor.hpp"

namespace lockwren::client {

using core::SecretString;
using detail::JsonCursor;

namespace {

constexpr std::string_view kCannotBuild = "Kon het profiel niet opbouwen.";

void wipe_bytes(core::Bytes& bytes) noexcept {
  if (!bytes.empty()) core::secure_zero(bytes.data(), bytes.size());
  bytes.clear();
}

// A JSON object's members, each known key at most once. Keys that name no
// member are skipped; a key given twice, known or not, damages the record.
template <class OnMember>
bool read_record(JsonCursor& in, OnMember on_member) {
  if (!in.begin_object()) return false;
  std::vector<SecretString> seen;
  SecretString key;
  bool first = true, done = false;
  // The loop also ends on malformed input; done is then still false, and returning it fails the
  // record.
  while (in.next_member(key, first, done)) {
    // The check comes before on_member, so {"seq":1,"seq":2} fails at the second key and never
    // overwrites the value already read.
    for (const auto& k : seen) {
      if (k == key) return false;
    }
    seen.push_back(key);
    // The callback must consume the value when it returns 1 and leave it unread when it returns 0,
    // because skip_value then reads past it.
    int taken = on_member(core::text_of(key));  // 1 read, 0 not a member, -1 bad value
    if (taken < 0) return false;
    if (taken == 0 && !in.skip_value()) return false;
  }
  return done;
}

// A JSON object keyed by UUID text; a key given twice keeps its last value.
template <class Value, class ReadValue>
bool read_id_map(JsonCursor& in, std::map<ProfileId, Value>& out, ReadValue read_value) {
  if (!in.begin_object()) return false;
  SecretString key;
  bool first = true, done = false;
  while (in.next_member(key, first, done)) {
    auto id = wire::uuid_field(core::text_of(key));
    if (!id) return false;
    // A fresh value for each entry keeps a repeated id from inheriting fields of the earlier one,
    // such as a pin's email that the later entry omits.
    Value value{};
    if (!read_value(in, value)) return false;
    out.insert_or_assign(*id, std::move(value));
  }
  return done;
}

// Copies into an ordinary std::string, so it serves fields such as server and email; tokens are
// read straight into a SecretString instead. On failure out keeps its old content.
bool read_text(JsonCursor& in, std::string& out) {
  SecretString text;
  if (!in.read_string(text)) return false;
  out.assign(text.data(), text.size());
  return true;
}

// Replaces out only after the whole text has decoded, so a failed read leaves it as it was.
bool read_bytes(JsonCursor& in, core::Bytes& out) {
  SecretString text;
  if (!in.read_string(text)) return false;
  auto decoded = wire::deserialize_base64url(core::text_of(text));
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

bool read_id(JsonCursor& in, ProfileId& out) {
  SecretString text;
  if (!in.read_string(text)) return false;
  auto id = wire::uuid_field(core::text_of(text));
  if (!id) return false;
  out = *id;
  return true;
}

// Both members are required. The flags record only that a key appeared; a value that fails to read
// returns -1 and clears ok, so a set flag cannot hide a bad value.
bool read_anchor(JsonCursor& in, KnownHead& head) {
  bool have_seq = false, have_hash = false;
  const bool ok = read_record(in, [&](std::string_view key) {
    if (key == "seq") {
      have_seq = true;
      return in.read_u64(head.seq) ? 1 : -1;
    }
    if (key == "hash") {
      have_hash = true;
      core::Bytes hash;
      // The hash is copied into head.hash in place, so the decoded length must match exactly: a
      // longer one would run past the end and a shorter one would leave old bytes behind.
      if (!read_bytes(in, hash) || hash.size() != head.hash.size()) return -1;
      std::copy(hash.begin(), hash.end(), head.hash.begin());
      return 1;
    }
    return 0;
  });
  return ok && have_seq && have_hash;
}

// Email is the one optional member: null and a missing key both leave it unset, while any other
// value must read as a string. The remaining four must be present.
bool read_pin(JsonCursor& in, Pin& pin) {
  bool keys = false, fingerprint = false, first_seen = false, confirmed = false;
  const bool ok = read_record(in, [&](std::string_view key) {
    if (key == "account_public_keys") {
      keys = true;
      return read_bytes(in, pin.account_public_keys) ? 1 : -1;
    }
    if (key == "fingerprint") {
      fingerprint = true;
      return read_text(in, pin.fingerprint) ? 1 : -1;
    }
    if (key == "email") {
      if (in.peek() == JsonCursor::Type::null) return in.read_null() ? 1 : -1;
      std::string email;
      if (!read_text(in, email)) return -1;
      pin.email = std::move(email);
      return 1;
    }
    if (key == "first_seen") {
      first_seen = true;
      std::string text;
      if (!read_text(in, text)) return -1;
      auto time = wire::parse_rfc3339(text);
      if (!time) return -1;
      pin.first_seen = *time;
      return 1;
    }
    if (key == "confirmed") {
      confirmed = true;
      return in.read_bool(pin.confirmed) ? 1 : -1;
    }
    return 0;
  });
  return ok && keys && fingerprint && first_seen && confirmed;
}

// Members may come in any order. A missing access_token or root_folder is accepted and leaves the
// field as it was in out; the others are required. On failure out may be partly filled, so the
// caller has to discard it.
bool read_secrets(std::string_view text, ProfileSecrets& out) {
  JsonCursor in(text);
  bool writer_secret = false, writer_cert = false, refresh = false, heads = false, pins = false;
  const bool ok = read_record(in, [&](std::string_view key) {
    if (key == "writer_secret") {
      writer_secret = true;
      SecretString encoded;
      if (!in.read_string(encoded)) return -1;
      auto seed = wire::deserialize_base64url(core::text_of(encoded));
      if (!seed) return -1;
      // Worked out before the wipe, since wipe_bytes empties the seed and its size would then be
      // 0. The decoded copy is wiped whether or not it fits.
      const bool fits = seed->size() == out.writer_secret.size();
      if (fits) out.writer_secret = core::SecretArray<32>::from(*seed);
      wipe_bytes(*seed);
      return fits ? 1 : -1;
    }
    if (key == "writer_cert") {
      writer_cert = true;
      return read_bytes(in, out.writer_cert) ? 1 : -1;
    }
    if (key == "refresh_token") {
      refresh = true;
      return in.read_string(out.refresh_token) ? 1 : -1;
    }
    if (key == "access_token") return in.read_string(out.access_token) ? 1 : -1;
    if (key == "known_heads") {
      heads = true;
      return read_id_map(in, out.known_heads, read_anchor) ? 1 : -1;
    }
    if (key == "pins") {
      pins = true;
      return read_id_map(in, out.pins, read_pin) ? 1 : -1;
    }
    if (key == "root_folder") {
      if (in.peek() == JsonCursor::Type::null) return in.read_null() ? 1 : -1;
      ProfileId id{};
      if (!read_id(in, id)) return -1;
      out.root_folder = id;
      return 1;
    }
    return 0;
  });
  // at_end rejects text that follows the closing brace of an otherwise complete object.
  return ok && in.at_end() && writer_secret && writer_cert && refresh && heads && pins;
}

// Compact SecretsRepr, in the member order of the file format.
void write_secrets(SecretString& out, const ProfileSecrets& secrets) {
  auto key = [&](std::string_view name) {
    wire::append_json_string(out, name);
    out.push_back(':');
  };
  // The encoded text is zeroed after use because, for writer_secret, it spells out the secret in a
  // std::string that does not wipe itself.
  auto bytes = [&](core::ByteView value) {
    std::string encoded = wire::base64url_encode(value);
    wire::append_json_string(out, encoded);
    core::secure_zero(encoded.data(), encoded.capacity());
  };
  out.push_back('{');
  key("writer_secret");
  bytes(secrets.writer_secret.view());
  out.push_back(',');
  key("writer_cert");
  bytes(secrets.writer_cert);
  out.push_back(',');
  key("refresh_token");
  wire::append_json_string(out, core::text_of(secrets.refresh_token));
  out.push_back(',');
  key("access_token");
  wire::append_json_string(out, core::text_of(secrets.access_token));
  out.push_back(',');
  key("known_heads");
  out.push_back('{');
  bool first = true;
  for (const auto& [folder, head] : secrets.known_heads) {
    // The comma goes before each entry but the first, so an empty map comes out as {} and two
    // entries get exactly one comma.
    if (!first) out.push_back(',');
    first = false;
    key(wire::format_uuid(folder));
    out.push_back('{');
    key("seq");
    out.append(std::to_string(head.seq));
    out.push_back(',');
    key("hash");
    bytes(head.hash);
    out.push_back('}');
  }
  out.push_back('}');
  out.push_back(',');
  key("pins");
  out.push_back('{');
  // Must be reset: after a non-empty known_heads it is false, and the pins object would begin with
  // a stray comma.
  first = true;
  for (const auto& [user, pin] : secrets.pins) {
    if (!first) out.push_back(',');
    first = false;
    key(wire::format_uuid(user));
    out.push_back('{');
    key("account_public_keys");
    bytes(pin.account_public_keys);
    out.push_back(',');
    key("fingerprint");
    wire::append_json_string(out, pin.fingerprint);
    out.push_back(',');
    key("email");
    if (pin.email) {
      wire::append_json_string(out, *pin.email);
    } else {
      out.append("null");
    }
    out.push_back(',');
    key("first_seen");
    wire::append_json_string(out, wire::format_rfc3339(pin.first_seen));
    out.push_back(',');
    key("confirmed");
    out.append(pin.confirmed ? "true" : "false");
    out.push_back('}');
  }
  out.push_back('}');
  out.push_back(',');
  key("root_folder");
  // An unset folder is written as null rather than left out; read_secrets takes both to mean
  // unset.
  if (secrets.root_folder) {
    wire::append_json_string(out, wire::format_uuid(*secrets.root_folder));
  } else {
    out.append("null");
  }
  out.push_back('}');
}

}  // namespace

// Zeroes up to capacity() rather than size(), so characters left beyond the end by an earlier,
// longer value are covered too.
void wipe_text(SecretString& text) noexcept {
  core::secure_zero(text.data(), text.capacity());
  text.clear();
}

ProfileSecrets::ProfileSecrets(ProfileSecrets&& other) noexcept
    : writer_secret(std::move(other.writer_secret)),
      writer_cert(std::move(other.writer_cert)),
      refresh_token(std::move(other.refresh_token)),
      access_token(std::move(other.access_token)),
      known_heads(std::move(other.known_heads)),
      pins(std::move(other.pins)),
      root_folder(other.root_folder) {
  // A short token's characters stay behind in the source's inline buffer.
  wipe_text(other.refresh_token);
  wipe_text(other.access_token);
}

ProfileSecrets& ProfileSecrets::operator=(const ProfileSecrets& other) {
  // Without this check, assigning an object to itself would wipe its own tokens before copying
  // them.
  if (this != &other) {
    // The old tokens are zeroed before assignment, which could otherwise free their buffer or
    // leave the tail of a longer token behind a shorter one.
    wipe_text(refresh_token);
    wipe_text(access_token);
    writer_secret = other.writer_secret;
    writer_cert = other.writer_cert;
    refresh_token = other.refresh_token;
    access_token = other.access_token;
    known_heads = other.known_heads;
    pins = other.pins;
    root_folder = other.root_folder;
  }
  return *this;
}

// Copies first and then wipes the source's seed and tokens. The source keeps its writer_cert,
// known_heads, pins and root_folder, so do not expect it to be empty afterwards.
ProfileSecrets& ProfileSecrets::operator=(ProfileSecrets&& other) noexcept {
  if (this != &other) {
    *this = static_cast<const ProfileSecrets&>(other);
    other.writer_secret.wipe();
    wipe_text(other.refresh_token);
    wipe_text(other.access_token);
  }
  return *this;
}

ProfileSecrets::~ProfileSecrets() {
  wipe_text(refresh_token);
  wipe_text(access_token);
}

// Sealing and opening must produce identical bytes here, so the order of the fields is part of the
// format. Changing server, email, user_id or writer_id makes an existing sealed value impossible
// to open; the secrets have to be opened beforehand and sealed again afterwards. The kdf_params
// and wrapped_account_secret are not covered.
core::Bytes profile_seal_aad(const Profile& profile) {
  auto enc = core::begin_payload(core::labels::kCliProfile, 4 + core::labels::kCliProfile.size() + 40 +
                                                                profile.server.size() + profile.email.size());
  enc.put_id(profile.user_id);
  enc.put_id(profile.writer_id);
  enc.put_bytes(core::as_bytes(profile.server));
  enc.put_bytes(core::as_bytes(profile.email));
  return std::move(enc).finish();
}

ClientResult<ProfileSecrets> open_profile_secrets(const Profile& profile, const core::Key32& kek) {
  auto plain = core::open_symmetric(kek, profile_seal_aad(profile), profile.sealed);
  // A wrong kek and altered data give the same error as unreadable JSON below, so callers cannot
  // tell these cases apart.
  if (!plain) return tl::unexpected(ClientError(ClientError::DamagedProfile{}));
  ProfileSecrets secrets;
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!read_secrets(text, secrets)) return tl::unexpected(ClientError(ClientError::DamagedProfile{}));
  return secrets;
}

ClientResult<void> seal_profile_secrets(Profile& profile, const core::Key32& kek, const ProfileSecrets& secrets,
                                        core::RandomSource& random) {
  SecretString plain;
  try {
    write_secrets(plain, secrets);
  } catch (const std::exception&) {
    // A throw can leave part of the secrets in plain, so it is wiped before returning.
    // profile.sealed has not been touched yet and keeps its former value.
    wipe_text(plain);
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kCannotBuild)}));
  }
  // Drawn afresh for each seal, because the same kek is used repeatedly and a nonce must not recur
  // under one key.
  const auto nonce = random.array<24>();
  profile.sealed = core::seal_symmetric(kek, profile_seal_aad(profile), nonce, core::as_bytes(core::text_of(plain)));
  wipe_text(plain);
  return {};
}

std::string write_profile_json(const Profile& profile) {
  std::string out = "{\n";
  // JSON allows no trailing comma, so exactly the final member passes last as true; a member added
  // after sealed has to take that flag over.
  auto member = [&](std::string_view name, std::string_view value, bool last) {
    out.append("  ");
    wire::append_json_string(out, name);
    out.append(": ");
    wire::append_json_string(out, value);
    out.append(last ? "\n" : ",\n");
  };
  member("server", profile.server, false);
  member("email", profile.email, false);
  member("user_id", wire::format_uuid(profile.user_id), false);
  member("writer_id", wire::format_uuid(profile.writer_id), false);
  member("kdf_params", wire::base64url_encode(profile.kdf_params), false);
  member("wrapped_account_secret", wire::base64url_encode(profile.wrapped_account_secret), false);
  member("sealed", wire::base64url_encode(profile.sealed), true);
  out.push_back('}');
  return out;
}

// Accepts the members in any order and skips unknown ones, but requires all seven. The sealed
// bytes are only decoded here, so success says nothing about whether they will open.
ClientResult<Profile> read_profile_json(std::string_view text) {
  JsonCursor in(text);
  Profile profile;
  std::array<bool, 7> have{};
  const bool ok = read_record(in, [&](std::string_view key) {
    static constexpr std::array<std::string_view, 7> kNames = {
        "server", "email", "user_id", "writer_id", "kdf_params", "wrapped_account_secret", "sealed"};
    // The index links three places: "email" is kNames[1], so it sets have[1] and takes case 1 into
    // profile.email. A new name needs its own case and a larger count in both arrays, or it would
    // fall into default and overwrite sealed.
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (key != kNames[i]) continue;
      have[i] = true;
      bool read = false;
      switch (i) {
        case 0: read = read_text(in, profile.server); break;
        case 1: read = read_text(in, profile.email); break;
        case 2: read = read_id(in, profile.user_id); break;
        case 3: read = read_id(in, profile.writer_id); break;
        case 4: read = read_bytes(in, profile.kdf_params); break;
        case 5: read = read_bytes(in, profile.wrapped_account_secret); break;
        default: read = read_bytes(in, profile.sealed); break;
      }
      return read ? 1 : -1;
    }
    return 0;
  });
  if (!ok || !in.at_end()) return tl::unexpected(ClientError(ClientError::DamagedProfile{}));
  // Catches absent members, which read_record does not report: a bare {} passes the check above
  // and fails here.
  for (bool h : have) {
    if (!h) return tl::unexpected(ClientError(ClientError::DamagedProfile{}));
  }
  return profile;
}

}  // namespace lockwren::client
