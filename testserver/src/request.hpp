#pragma once
// What every handler reads and answers: the parsed request, its paging numbers
// and body, and the reply with the API's error replies. No sockets here.
#include "hub.hpp"
#include "text.hpp"

#include <lockwren/core/membership_payload.hpp>

#include <lockwren/client/wire/reply_envelopes.hpp>
#include <lockwren/client/wire/shared_records.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lockwren::testserver {

using Json = nlohmann::ordered_json;

// Frees a body's room the way it was made: one of a block's size is mapped
// on its own, in huge pages, so a fresh 4 MiB body faults in two pages, not
// 1,024.
struct BodyRoomFree {
  std::size_t capacity = 0;
  void operator()(char* p) const noexcept;
};

// A request body, read from the socket straight into place: its bytes are not
// zero-filled first, and the room of a large body goes back to be reused by a
// later one, since fresh memory costs a page fault per page.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::string_view text);  // NOLINT: a copy, for small bodies
  RequestBody(RequestBody&& other) noexcept;
  RequestBody& operator=(RequestBody&& other) noexcept;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody();

  // size bytes to be written through data(), their content unset.
  void resize_for_overwrite(std::size_t size);
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {bytes_.get(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT
  // BLAKE3 of the bytes, when the reader worked it out as they came in.
  const std::optional<Hash>& hash() const { return hash_; }
  void set_hash(const Hash& hash) { hash_ = hash; }

  using Room = std::unique_ptr<char[], BodyRoomFree>;

 private:
  void release() noexcept;
  Room bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::optional<Hash> hash_;
};

struct Request {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, with the query
  std::map<std::string, std::string> query;
  std::string content_type;
  std::string accept;
  std::optional<std::string> bearer;
  RequestBody body;
  std::string remote;  // the peer's address
  // BLAKE3 of the body once something needed it: a block's id check and the
  // request log share one pass over 4 MiB.
  mutable std::optional<Hash> body_hash;
  // The session and user of the bearer token once a handler found them: a
  // token's row never changes, so the request log needs no lookup of its own.
  mutable std::optional<std::pair<std::int64_t, Id>> bearer_session;
};

const Hash& body_blake3(const Request& r);

// The paging numbers of a listing: after (0 when absent) in plain decimal and
// limit 1..500 (500 when absent); nullopt otherwise.
struct PageQuery {
  std::uint64_t after = 0;
  std::uint64_t limit = 500;
};
std::optional<PageQuery> page_query(const Request& r);

// The segments of a path after its leading "/"; nullopt for an empty segment
// (a doubled or trailing slash) or a path without the leading "/".
std::optional<std::vector<std::string_view>> path_segments(std::string_view path);

struct FileBody;

struct Reply {
  enum class Mode { Normal, Drop, EventStream };
  int status = 200;
  std::string content_type;
  std::string body;
  std::shared_ptr<const FileBody> file;  // a body sent from a file instead (a stored block)
  Mode mode = Mode::Normal;
  std::shared_ptr<Subscriber> stream;  // Mode::EventStream: first events are queued
};

// Replies: the API's records through the client's own record writers; the
// test controls and event data through plain JSON.
Reply json_reply(int status, const Json& body);
// size_hint: the expected body length, reserved up front so that a large
// body is not copied at each doubling.
template <class T>
Reply record_reply(int status, const T& record, std::size_t size_hint = 0) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body.reserve(size_hint);
  wire::JsonWriter out(r.body);
  out.fill_large_later();
  wire::write_json(out, record);
  out.finish();
  return r;
}
Reply empty_ok();
Reply error_reply(int status, std::string_view kind, std::string_view message,
                  std::optional<std::string_view> reason = std::nullopt,
                  std::optional<std::pair<std::uint64_t, Hash>> head = std::nullopt);
Reply err_unauthorized();
Reply err_invalid(std::string_view what = {});
Reply err_not_found();
Reply err_forbidden();
Reply err_conflict();
Reply err_read_only();
Reply err_rejected(std::string_view reason);
Reply err_chain_conflict(std::uint64_t seq, const Hash& hash);
Reply too_many_attempts();
wire::HeadJson wire_head(std::uint64_t seq, ByteView hash);
std::string role_word(core::Role role);

// Request bodies: lenient about order and unknown members, strict about types.
class Body {
 public:
  explicit Body(std::string_view text);
  bool ok() const { return ok_; }
  bool has(const char* name) const;
  std::optional<std::string> text(const char* name) const;
  std::optional<Bytes> bytes(const char* name) const;
  std::optional<bool> boolean(const char* name) const;
  std::optional<std::int64_t> integer(const char* name) const;
  const Json* object(const char* name) const;
  const Json& json() const { return j_; }

 private:
  Json j_;
  bool ok_ = false;
};

std::string normalise_email(std::string_view email);

}  // namespace lockwren::testserver
