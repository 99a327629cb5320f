// Replies, request bodies, paging numbers and path segments.
#include "request.hpp"

#include <lockwren/core/primitives.hpp>

#include <algorithm>
#include <cctype>

namespace lockwren::testserver {

// ---- replies

Reply json_reply(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

const Hash& body_blake3(const Request& r) {
  if (!r.body_hash) r.body_hash = core::primitives::blake3(view_of(r.body));
  return *r.body_hash;
}

Reply empty_ok() { return json_reply(200, Json::object()); }

wire::HeadJson wire_head(std::uint64_t seq, ByteView hash) {
  return wire::HeadJson{seq, Bytes(hash.begin(), hash.end())};
}

Reply error_reply(int status, std::string_view kind, std::string_view message,
                  std::optional<std::string_view> reason,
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
Reply err_conflict() {
  return error_reply(409, "conflict", "Dit botst met de huidige toestand.");
}
Reply err_read_only() {
  return error_reply(403, "read_only", "Je mag hier alleen lezen.");
}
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
  return error_reply(409, "chain_conflict", "De map is intussen gewijzigd.", std::nullopt,
                     std::make_pair(seq, hash));
}

std::string role_word(core::Role role) {
  switch (role) {
    case core::Role::Owner:
      return "owner";
    case core::Role::Writer:
      return "editor";
    case core::Role::Viewer:
      break;
  }
  return "viewer";
}

// ---- request bodies

Body::Body(const std::string& text) {
  j_ = Json::parse(text, nullptr, false);
  ok_ = !j_.is_discarded() && j_.is_object();
}

bool Body::has(const char* name) const { return ok_ && j_.contains(name) && !j_[name].is_null(); }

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
  if (!has(name) || !j_[name].is_number_integer()) return std::nullopt;
  return j_[name].get<std::int64_t>();
}

const Json* Body::object(const char* name) const {
  if (!has(name) || !j_[name].is_object()) return nullptr;
  return &j_[name];
}

std::string normalise_email(std::string_view email) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!email.empty() && is_space(email.front())) email.remove_prefix(1);
  while (!email.empty() && is_space(email.back())) email.remove_suffix(1);
  std::string out(email);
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
    if (!limit || *limit == 0 || *limit > 500) return std::nullopt;
    page.limit = *limit;
  }
  return page;
}

std::optional<std::vector<std::string_view>> path_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> out;
  for (path.remove_prefix(1);;) {
    auto slash = path.find('/');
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
