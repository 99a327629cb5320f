// Replies, request bodies, paging numbers and path segments.
#include "request.hpp"

#include <lockwren/core/primitives.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lockwren::testserver {

// ---- request bodies kept for reuse

namespace {

// Rooms of large bodies let go, for the next ones: a few, as many as the
// block puts a client has under way at once.
class SpareBodyRooms {
 public:
  // 1u << 20 is 1,048,576 bytes. Smaller bodies neither ask the pool for a room nor leave one in
  // it, so they never wait for its mutex.
  static constexpr std::size_t kWorthKeeping = 1u << 20;
  static constexpr std::size_t kKept = 4;

  // The destructor of a body reaches give() through the noexcept release(), where a throw would
  // end the process. With four places reserved, push_back never has to allocate.
  SpareBodyRooms() { rooms_.reserve(kKept); }  // give() must not throw

  // A room of at least size bytes; null when none is kept.
  RequestBody::Room take(std::size_t size, std::size_t& capacity) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < rooms_.size(); ++i) {
      // The first room that is large enough wins, not the tightest: a 1 MiB body may get a 4 MiB
      // room.
      if (rooms_[i].capacity < size) continue;
      Room room = std::move(rooms_[i]);
      rooms_.erase(rooms_.begin() + static_cast<std::ptrdiff_t>(i));
      // The caller needs the room's real size, which can be larger than what it asked for. When
      // nothing fits, capacity is left as it was.
      capacity = room.capacity;
      return std::move(room.bytes);
    }
    return nullptr;
  }
  // Takes ownership whether or not it keeps the room: one that is too small, or that comes when
  // four are kept, is freed as the parameter goes out of scope, after the lock is let go.
  void give(RequestBody::Room bytes, std::size_t capacity) {
    if (capacity < kWorthKeeping) return;
    std::lock_guard lock(mutex_);
    if (rooms_.size() < kKept) rooms_.push_back(Room{std::move(bytes), capacity});
  }

 private:
  struct Room {
    RequestBody::Room bytes;
    std::size_t capacity = 0;
  };
  std::mutex mutex_;
  std::vector<Room> rooms_;
};

// Never destroyed: a body may outlive every other static at exit.
SpareBodyRooms& spare_body_rooms() {
  static auto* rooms = new SpareBodyRooms;
  return *rooms;
}

}  // namespace

void BodyRoomFree::operator()(char* p) const noexcept {
  // The test must stay the same as in new_room(), and capacity must be the size the room was made
  // with, not the size of the body now in it; otherwise memory would be freed by the wrong
  // allocator.
  if (capacity >= core::kLargeBufferBytes) {
    core::deallocate_large(p, capacity);
  } else {
    delete[] p;
  }
}

namespace {
// Not zero-filled: every byte is written before it is read.
RequestBody::Room new_room(std::size_t size) {
  if (size >= core::kLargeBufferBytes) {
    return RequestBody::Room(static_cast<char*>(core::allocate_large(size)), BodyRoomFree{size});
  }
  return RequestBody::Room(new char[size], BodyRoomFree{size});
}
}  // namespace

RequestBody::RequestBody(std::string_view text) {
  resize_for_overwrite(text.size());
  // An empty text never gets a room, so bytes_ is still null here, and memcpy may not be given a
  // null pointer even for zero bytes.
  if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
}

// The source ends up as a default-constructed body. Its numbers have to be cleared along with the
// pointer, or a later resize_for_overwrite() on it would believe it still had room.
RequestBody::RequestBody(RequestBody&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      hash_(std::exchange(other.hash_, std::nullopt)) {}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
  if (this != &other) {
    // Handing the old room to the pool first keeps it for reuse; the pointer assignment below
    // would simply free it.
    release();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    hash_ = std::exchange(other.hash_, std::nullopt);
  }
  return *this;
}

RequestBody::~RequestBody() { release(); }

// Leaves the body as if just constructed. capacity_ must go to 0 together with the pointer, since
// resize_for_overwrite() decides by that number alone whether there is room.
void RequestBody::release() noexcept {
  if (bytes_) spare_body_rooms().give(std::move(bytes_), capacity_);
  bytes_.reset();
  size_ = capacity_ = 0;
  hash_.reset();
}

// Replaces the room only when it is too small, and then the old bytes are not carried over. A body
// with a 4 MiB room that is resized to 100 bytes keeps the whole room and its capacity_.
void RequestBody::resize_for_overwrite(std::size_t size) {
  if (size > capacity_) {
    // Letting go first means that if new_room() throws, the body is left empty and consistent.
    release();
    std::size_t capacity = 0;
    bytes_ = size >= SpareBodyRooms::kWorthKeeping ? spare_body_rooms().take(size, capacity) : nullptr;
    if (!bytes_) {
      bytes_ = new_room(size);
      capacity = size;
    }
    capacity_ = capacity;
  }
  size_ = size;
  // A hash set earlier belongs to the old bytes, so set_hash() has to come after this call.
  hash_.reset();
}

// ---- replies

namespace {
Reply json_text_reply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(text);
  return r;
}
}  // namespace

Reply json_reply(int status, const Json& body) {
  // Compact output with UTF-8 left unescaped. Invalid UTF-8 in a string becomes the replacement
  // character, where the default handler would throw.
  return json_text_reply(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

const Hash& body_blake3(const Request& r) {
  // Most requests (every GET and HEAD) have no body: its hash is worked out once.
  static const Hash kEmpty = core::primitives::blake3({});
  if (r.body.empty() && !r.body.hash()) return kEmpty;
  // A hash already set on the body saves a second pass over it. The result stays in the request,
  // so the returned reference lives as long as the request does, and a body changed after this
  // would still answer with the old hash.
  if (!r.body_hash) r.body_hash = r.body.hash() ? *r.body.hash() : core::primitives::blake3(view_of(r.body));
  return *r.body_hash;
}

// Written out directly: every stored block's put answers this.
Reply empty_ok() { return json_text_reply(200, "{}"); }

wire::HeadJson wire_head(std::uint64_t seq, ByteView hash) {
  return wire::HeadJson{seq, Bytes(hash.begin(), hash.end())};
}

Reply error_reply(int status, std::string_view kind, std::string_view message, std::optional<std::string_view> reason,
                  std::optional<std::pair<std::uint64_t, Hash>> head) {
  wire::ErrorBody body;
  body.error = kind;
  body.message = message;
  if (head) body.head = wire_head(head->first, head->second);
  if (reason) body.reason = std::string(*reason);
  return record_reply(status, body);
}

Reply err_unauthorized() {
  return error_reply(401, "unauthorized", "Je sessie is verlopen of ongeldig; log opnieuw in.");
}
// With what set to "limit" the message reads "Het verzoek is ongeldig (limit)."; without it the
// brackets are left out.
Reply err_invalid(std::string_view what) {
  std::string msg = "Het verzoek is ongeldig";
  if (!what.empty()) {
    msg += " (";
    msg += what;
    msg += ")";
  }
  msg += ".";
  return error_reply(400, "invalid_request", msg);
}
Reply err_not_found() { return error_reply(404, "not_found", "Niet gevonden."); }
Reply err_forbidden() { return error_reply(403, "forbidden", "Dit mag je hier niet doen."); }
Reply err_conflict() { return error_reply(409, "conflict", "Dit botst met de huidige toestand."); }
Reply err_read_only() { return error_reply(403, "read_only", "Je mag hier alleen lezen."); }
// The reason goes out twice: within the sentence for people and as a field of its own for
// programs. A reason without its own sentence is quoted in the general one.
Reply err_rejected(std::string_view reason) {
  std::string msg;
  if (reason == "unknown-block") {
    msg = "Onbekend blok in de schakel (unknown-block).";
  } else if (reason == "revoked-device-writer") {
    msg = "Er staat nog een afgemeld apparaat als schrijver in deze map (revoked-device-writer).";
  } else {
    msg = "De server weigert deze schakel (" + std::string(reason) + ").";
  }
  return error_reply(409, "chain_rejected", msg, reason);
}
Reply err_chain_conflict(std::uint64_t seq, const Hash& hash) {
  return error_reply(409, "chain_conflict", "De map is intussen gewijzigd.", std::nullopt, std::make_pair(seq, hash));
}

// Writer goes out as "editor". begin_folder() casts roles from a database number, so a value
// outside the enum is possible; it ends up as "viewer".
std::string role_word(core::Role role) {
  switch (role) {
    case core::Role::Owner: return "owner";
    case core::Role::Writer: return "editor";
    case core::Role::Viewer: break;
  }
  return "viewer";
}

// ---- request bodies

Body::Body(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value. Valid JSON that is not an object,
  // such as [1], also leaves ok_ false, and then every getter reports its field as missing.
  j_ = Json::parse(text, nullptr, false);
  ok_ = !j_.is_discarded() && j_.is_object();
}

// An explicit null counts as absent. The order matters: indexing a const object with a missing key
// is undefined, so contains() has to come first, and the getters below all start with this check.
bool Body::has(const char* name) const { return ok_ && j_.contains(name) && !j_[name].is_null(); }

// A value of the wrong type looks the same as a missing one; a caller that must tell them apart
// asks has() as well.
std::optional<std::string> Body::text(const char* name) const {
  if (!has(name) || !j_[name].is_string()) return std::nullopt;
  return j_[name].get<std::string>();
}

std::optional<Bytes> Body::bytes(const char* name) const {
  if (!has(name) || !j_[name].is_string()) return std::nullopt;
  return b64url_decode(j_[name].get_ref<const std::string&>());  // no copy of a large field
}

std::optional<bool> Body::boolean(const char* name) const {
  if (!has(name) || !j_[name].is_boolean()) return std::nullopt;
  return j_[name].get<bool>();
}

std::optional<std::int64_t> Body::integer(const char* name) const {
  // 5 passes, while 5.0 is a floating-point number to the parser and is refused.
  if (!has(name) || !j_[name].is_number_integer()) return std::nullopt;
  return j_[name].get<std::int64_t>();
}

// The pointer leads into this Body and is valid only while it lives.
const Json* Body::object(const char* name) const {
  if (!has(name) || !j_[name].is_object()) return nullptr;
  return &j_[name];
}

std::string normalise_email(std::string_view email) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!email.empty() && is_space(email.front())) email.remove_prefix(1);
  while (!email.empty() && is_space(email.back())) email.remove_suffix(1);
  std::string out(email);
  // tolower() is undefined for negative values, which bytes above 127 can be as plain char; hence
  // the unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<PageQuery> page_query(const Request& r) {
  PageQuery page;
  if (auto it = r.query.find("after"); it != r.query.end()) {
    auto after = parse_u64(it->second);
    if (!after) return std::nullopt;
    page.after = *after;
  }
  if (auto it = r.query.find("limit"); it != r.query.end()) {
    auto limit = parse_u64(it->second);
    // Out of range is refused, not clamped: 500 passes, 0 and 501 do not.
    if (!limit || *limit == 0 || *limit > 500) return std::nullopt;
    page.limit = *limit;
  }
  return page;
}

// The segments are views into path, so the caller's string must outlive them. "/a/b" gives "a" and
// "b"; "/" alone gives nullopt, as its one segment is empty.
std::optional<std::vector<std::string_view>> path_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> out;
  for (path.remove_prefix(1);;) {
    auto slash = path.find('/');
    // Without a further slash the count is npos, and substr takes all that is left.
    auto segment = path.substr(0, slash);
    if (segment.empty()) return std::nullopt;
    out.push_back(segment);
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

Reply too_many_attempts() {
  return error_reply(429, "too_many_attempts",
                     "Te veel verzoeken in korte tijd; probeer het over een kwartier opnieuw.");
}

}  // namespace lockwren::testserver
