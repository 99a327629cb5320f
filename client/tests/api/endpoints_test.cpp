// Every folder, chain and block request against the real loopback server: the
// request as the server logged it, and the reply as the client decoded it.
#include <gtest/gtest.h>

#include <lockwren/client/api/api_client.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_writer.hpp>
#include <lockwren/client/wire/uuid.hpp>

#include "api_fixture.hpp"

namespace lockwren::client::api::testing::endpoints_test {
namespace {

// Pairs each client call with the server's own log of it, on top of the enrolled user and client
// from ApiServerTest. Tests either let the real server answer or install fault rules that replace
// its reply for one method and path.
class Endpoints : public ApiServerTest {
 protected:
  // The request the server logged last, checked field by field.
  void expect_request(std::string_view method, const std::string& target, std::string_view content_type,
                      std::optional<std::string> body) {
    // Looks at the last logged request only, so it has to be called before anything else talks to
    // the server.
    auto e = last_request();
    EXPECT_EQ(e["method"], method);
    EXPECT_EQ(e["target"], target);
    EXPECT_EQ(e["content_type"], content_type);
    EXPECT_TRUE(e["bearer"].get<bool>());
    EXPECT_FALSE(e["session"].is_null()) << "the bearer token was not the session's";
    // The log is compared by the body's hash, so an expected body must match byte for byte, key
    // order and spacing included. No body is checked as an empty one.
    EXPECT_EQ(e["body_blake3"], core::to_hex(ts::blake3(core::as_bytes(body.value_or("")))));
  }
  std::string folder_path(const ts::Id& f) { return ts::ServerDriver::folder_path(f); }
  // The pages the server answers with, one request each, in order.
  void serve_pages(const std::string& path, const std::vector<ts::Json>& pages) {
    // Drops rules left over from an earlier case, which would otherwise be served before or
    // instead of these pages.
    driver().http().request("DELETE", "/_test/faults");
    for (const auto& page : pages) {
      // Each rule is good for one request, so the next request meets the next page. Once the pages
      // run out, a further request reaches the real server and still shows in the log.
      add_fault(
          {{"method", "GET"}, {"path", path}, {"action", "reply"}, {"status", 200}, {"json", page}, {"times", 1}});
    }
  }
};

TEST_F(Endpoints, FolderListAndDescription) {
  auto chain = driver().create_folder(user_, true);
  driver().clear_request_log();
  auto folders = run(client().list_folders());
  ASSERT_TRUE(folders) << folders.error();
  expect_request("GET", "/api/v1/folders", "", std::nullopt);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].folder_id, chain.folder);
  EXPECT_TRUE((*folders)[0].is_root);
  EXPECT_EQ((*folders)[0].head.seq, 1u);

  auto info = run(client().get_folder(chain.folder));
  ASSERT_TRUE(info) << info.error();
  expect_request("GET", folder_path(chain.folder), "", std::nullopt);
  EXPECT_EQ(info->folder_id, chain.folder);
  EXPECT_EQ(info->owner_id, user_.id());
  // The description carries the hash as a byte string and the driver as a fixed array, so the
  // array is copied into Bytes to compare them.
  EXPECT_EQ(info->head.hash, core::Bytes(chain.head.begin(), chain.head.end()));
  ASSERT_EQ(info->members.size(), 1u);

  auto missing = run(client().get_folder(ts::random_id()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().server()->status, 404);
  EXPECT_EQ(missing.error().server_kind(), "not_found");
}

// Follows one folder from its first change to its second: append, a repeated append, reading the
// chain back, then publishing and listing a signed head. Each step uses the head or change that
// the one before it left.
TEST_F(Endpoints, ChainPagesAppendsAndHeads) {
  auto chain = driver().create_folder(user_);
  auto block = driver().put_block(user_, chain.folder, "inhoud");
  // The folder stands at its first change, so the content is given version chain.seq + 1, which is
  // 2, the sequence number the appended change will get.
  auto payload = ts::content_payload({{ts::random_id(), chain.seq + 1, {block}}});
  // Only builds and signs the change; the client's append_change below is what sends it, which is
  // why the head then comes back as 2.
  auto offer = driver().link(user_, chain, 1, payload);
  driver().clear_request_log();

  auto head = run(client().append_change(chain.folder, offer.signed_change, payload, std::nullopt));
  ASSERT_TRUE(head) << head.error();
  // The expected body is put together with the client's own writer, keys in alphabetical order. It
  // has two keys only, since the nullopt passed above must leave no trace in the request.
  std::string body;
  {
    wire::JsonWriter out(body);
    out.begin_object();
    out.key("payload");
    wire::serialize_base64url(out, payload);
    out.key("signed_change");
    wire::serialize_base64url(out, offer.signed_change);
    out.end_object();
  }
  expect_request("POST", folder_path(chain.folder) + "/changes", "application/json", body);
  EXPECT_EQ(head->seq, 2u);
  // A head's hash is taken over the signed change, not over its payload.
  EXPECT_EQ(head->hash, ts::blake3(offer.signed_change));

  // The same link again: the chain has moved on.
  auto again = run(client().append_change(chain.folder, offer.signed_change, payload, std::nullopt));
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().chain_conflict()) << again.error();
  // The conflict carries the chain's current head, which is the one the first append returned, so
  // a caller can see how far the chain has moved.
  EXPECT_EQ(again.error().chain_conflict()->head, *head);

  auto page = run(client().get_changes(chain.folder, 0, 500));
  ASSERT_TRUE(page) << page.error();
  expect_request("GET", folder_path(chain.folder) + "/changes?after=0&limit=500", "", std::nullopt);
  // Reading after 0 includes the change that created the folder, so the appended one sits at index
  // 1.
  ASSERT_EQ(page->changes.size(), 2u);
  EXPECT_EQ(page->changes[1].signed_change, offer.signed_change);
  EXPECT_EQ(page->changes[1].payload, payload);
  EXPECT_EQ(page->head.seq, 2u);

  const auto signed_head = ts::signed_head(chain.folder, 2, ts::blake3(offer.signed_change), user_.device);
  ASSERT_TRUE(run(client().put_head(chain.folder, signed_head)));
  expect_request("PUT", folder_path(chain.folder) + "/heads", "application/json",
                 "{\"signed_head\":\"" + wire::base64url_encode(signed_head) + "\"}");
  auto heads = run(client().get_heads(chain.folder));
  ASSERT_TRUE(heads) << heads.error();
  expect_request("GET", folder_path(chain.folder) + "/heads", "", std::nullopt);
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].signed_head, signed_head);
  EXPECT_EQ((*heads)[0].writer_id, user_.device.writer);
}

// Builds the request by hand in the order the hashes require: the ring first, then the payload
// that contains the ring's hash, then the change that contains the payload's hash and is signed
// last. Altering an earlier part afterwards would break this chain.
TEST_F(Endpoints, CreateFolderSendsAllFiveMembers) {
  const ts::Id folder = ts::random_id();
  const core::Bytes ring(127, 3);
  NewFolderRequest request;
  request.payload = ts::genesis_payload(user_.keys.public_keys, user_.device.cert, ts::blake3(ring));
  ts::ChangeFields f;
  f.folder = folder;
  f.author = user_.id();
  f.writer = user_.device.writer;
  f.kind = 0;
  f.payload_hash = ts::blake3(request.payload);
  request.signed_change = ts::signed_change(f, user_.device.seed);
  request.ring_blob = ring;
  request.owner_grant = ts::share_grant(folder, user_.id(), user_.id());
  request.root = false;
  auto created = run(client().create_folder(request));
  ASSERT_TRUE(created) << created.error();
  // Written out as text so that the check does not rest on the client's serializer. The five keys
  // are in alphabetical order, and root is sent even though it is false.
  std::string body = "{\"owner_grant\":\"" + wire::base64url_encode(request.owner_grant) + "\",\"payload\":\"" +
                     wire::base64url_encode(request.payload) + "\",\"ring_blob\":\"" + wire::base64url_encode(ring) +
                     "\",\"root\":false,\"signed_change\":\"" + wire::base64url_encode(request.signed_change) + "\"}";
  expect_request("POST", "/api/v1/folders", "application/json", body);
  EXPECT_EQ(created->folder_id, folder);
  // The first change of a folder has sequence number 1, and its hash is the folder's first head.
  EXPECT_EQ(created->head, (FolderHead{1, ts::blake3(request.signed_change)}));
}

// Hashes of 31 and 33 bytes decode but miss the 32 a head needs, which gives the text about the
// head. "AA==" already fails while the reply is decoded, so the general text about an unreadable
// answer is expected there.
TEST_F(Endpoints, ReplyHeadsOfAnotherLengthAreUnreadable) {
  auto chain = driver().create_folder(user_);
  auto block = driver().put_block(user_, chain.folder, "inhoud");
  auto payload = ts::content_payload({{ts::random_id(), chain.seq + 1, {block}}});
  const std::pair<std::string, std::string> cases[] = {
      {ts::b64(core::Bytes(31, 1)), "onleesbare kop"},
      {ts::b64(core::Bytes(33, 1)), "onleesbare kop"},
      {"AA==", "onleesbaar antwoord van de server"},
  };
  for (const auto& [hash, text] : cases) {
    driver().http().request("DELETE", "/_test/faults");
    // This rule has no "times", so it does not run out by itself and is deleted at the start of
    // each round.
    add_fault({{"method", "POST"},
               {"path", folder_path(chain.folder) + "/changes"},
               {"action", "reply"},
               {"status", 200},
               {"json", {{"head", {{"seq", 2}, {"hash", hash}}}}}});
    auto offer = driver().link(user_, chain, 1, payload);
    auto r = run(client().append_change(chain.folder, offer.signed_change, payload, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError(ApiError::Transport{text})) << hash;
  }
}

TEST_F(Endpoints, BlocksGoUpAndComeBackWhole) {
  auto chain = driver().create_folder(user_);
  // 4 MiB plus 42 bytes, 4,194,346 in all, so the transfer is also tried with a body of several
  // megabytes and an uneven length.
  core::Bytes block(4 * 1024 * 1024 + 42);
  // Gives 7, 38, 69 and so on, modulo 256. Neighbouring bytes differ, so a lost or shifted piece
  // changes the content and with it the hash.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const BlockHash hash = ts::blake3(block);
  const std::string path = block_path(chain.folder, hash);
  EXPECT_EQ(path, folder_path(chain.folder) + "/blocks/" + core::to_hex(hash));
  // A block path ends in the hash as 64 hex digits, two for each byte, and zeros must not be
  // dropped. Folder ids and hashes have a fixed length, so the offset found with one path also
  // fits the other.
  EXPECT_EQ(block_path(Uuid{}, BlockHash{}).substr(path.size() - 64), std::string(64, '0'));
  driver().clear_request_log();

  auto absent = run(client().has_block(chain.folder, hash));
  ASSERT_TRUE(absent) << absent.error();
  // An absent block is an ordinary answer of false and not an error; get_block reports the same
  // situation as an error further down.
  EXPECT_FALSE(*absent);
  expect_request("HEAD", path, "", std::nullopt);

  ASSERT_TRUE(run(client().put_block(chain.folder, hash, block)));
  // Checked by hand instead of with expect_request, which takes the body as text. Size and hash
  // together show that the server received the block whole.
  auto e = last_request();
  EXPECT_EQ(e["method"], "PUT");
  EXPECT_EQ(e["target"], path);
  EXPECT_EQ(e["content_type"], "application/octet-stream");
  EXPECT_EQ(e["body_size"], block.size());
  EXPECT_EQ(e["body_blake3"], core::to_hex(hash));

  auto present = run(client().has_block(chain.folder, hash));
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  // The last argument is the greatest length the caller accepts. A block of exactly that size
  // still passes.
  auto fetched = run(client().get_block(chain.folder, hash, block.size()));
  ASSERT_TRUE(fetched) << fetched.error();
  expect_request("GET", path, "", std::nullopt);
  EXPECT_EQ(*fetched, block);
  // One byte over the length the caller expects is refused, not returned.
  auto longer = run(client().get_block(chain.folder, hash, block.size() - 1));
  ASSERT_FALSE(longer);
  EXPECT_TRUE(reply_too_large(longer.error())) << longer.error();

  auto missing = run(client().get_block(chain.folder, BlockHash{9}, block.size()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().server_kind(), "not_found");
}

// Both 200 and 204 mean present and 404 means absent; the other statuses become errors made from
// the status alone.
TEST_F(Endpoints, HasBlockReadsTheStatusOnly) {
  auto chain = driver().create_folder(user_);
  const BlockHash hash{5};
  const std::string path = block_path(chain.folder, hash);
  struct Case {
    int status;
    std::optional<bool> result;
    std::string kind;
  };
  const Case cases[] = {{204, true, ""},
                        {200, true, ""},
                        {404, false, ""},
                        {410, std::nullopt, "http"},
                        {500, std::nullopt, "internal"},
                        {401, std::nullopt, "unauthorized"}};
  for (const auto& c : cases) {
    driver().http().request("DELETE", "/_test/faults");
    // The rule also carries an error body that speaks of a chain conflict. Had the client used it,
    // the error below would differ from status_error for the same status.
    add_fault({{"method", "HEAD"},
               {"path", path},
               {"action", "reply"},
               {"status", c.status},
               {"json", {{"error", "chain_conflict"}, {"message", "niet gelezen"}}}});
    auto r = run(client().has_block(chain.folder, hash));
    // Tests whether a result is expected, not whether it is true: the 404 case holds false and
    // belongs in this branch.
    if (c.result) {
      ASSERT_TRUE(r) << c.status << ": " << r.error();
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error(), status_error(static_cast<std::uint16_t>(c.status)));
      EXPECT_EQ(r.error().server_kind(), c.kind);
    }
  }
}

// The client asks for pages of 500 and goes on from the "next" of the page before. Each case
// counts both rows and requests, since a client that stops too late could still return the right
// rows.
TEST_F(Endpoints, PurgedVersionsArePagedToTheEnd) {
  auto chain = driver().create_folder(user_);
  const std::string path = folder_path(chain.folder) + "/purged";
  const ts::Id node = ts::random_id();
  auto row = [&](std::uint64_t v) { return ts::Json{{"node_id", ts::uuid(node)}, {"version", v}}; };
  struct Page {
    ts::Json reply;
  };
  struct Case {
    std::string name;
    std::vector<ts::Json> pages;  // served in order
    std::size_t requests;
    std::size_t rows;
  };
  // With two pages, next is 2, so the second request asks after 2 and three rows result. A next of
  // 0 does not pass the starting point and ends the listing with the one row. An empty page ends
  // it too, even though its next of 9 is larger.
  const Case cases[] = {
      {"one empty page", {{{"versions", ts::Json::array()}}}, 1, 0},
      {"two pages", {{{"versions", {row(1), row(2)}}, {"next", 2}}, {{"versions", {row(3)}}}}, 2, 3},
      {"next that does not grow", {{{"versions", {row(1)}}, {"next", 0}}}, 1, 1},
      {"empty page with a larger next", {{{"versions", ts::Json::array()}, {"next", 9}}}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_pages(path, c.pages);
    driver().clear_request_log();
    auto r = run(client().get_purged(chain.folder, 1000));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), c.rows);
    auto log = driver().request_log();
    // Must hold before the log is indexed; an extra request also fails here.
    ASSERT_EQ(log.size(), c.requests);
    EXPECT_EQ(log[0]["target"], path + "?after=0&limit=500");
    if (c.requests > 1) {
      EXPECT_EQ(log[1]["target"], path + "?after=2&limit=500");
    }
  }
  // A page followed by a second value, and a real empty list from the server.
  driver().http().request("DELETE", "/_test/faults");
  // The first value is complete and valid in itself, so only the text behind it can make the reply
  // unreadable. The rule works once, which leaves the call after it to the real server.
  add_fault({{"method", "GET"},
             {"path", path},
             {"action", "reply"},
             {"status", 200},
             {"body", "{\"versions\":[]} {}"},
             {"times", 1}});
  auto bad = run(client().get_purged(chain.folder, 1000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ApiError(ApiError::Transport{"onleesbaar antwoord van de server"}));
  auto none = run(client().get_purged(chain.folder, 1000));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// A hostile server pages out more rows than asked for, or more than the
// versions the caller knows of: the list is refused before it can grow.
// Rows listed again fold into one.
TEST_F(Endpoints, PurgedListsAreBoundedByThePageLimitAndTheKnownVersions) {
  auto chain = driver().create_folder(user_);
  const std::string path = folder_path(chain.folder) + "/purged";
  const ts::Id node = ts::random_id();
  // Lists count consecutive versions of one node, beginning with from: rows(501, 500) gives 501 up
  // to and including 1000.
  auto rows = [&](std::uint64_t from, std::uint64_t count) {
    ts::Json list = ts::Json::array();
    for (std::uint64_t v = from; v < from + count; ++v) list.push_back({{"node_id", ts::uuid(node)}, {"version", v}});
    return list;
  };
  struct Case {
    std::string name;
    std::vector<ts::Json> pages;  // served in order
    std::size_t most_rows;
    std::optional<std::size_t> rows;  // none: refused
  };
  // The first page has 501 rows, one over the page limit, though 1000 are allowed in total. In the
  // second case two full pages make 1000 different rows against a limit of 999. In the third the
  // same 500 rows come twice; they count once, so the total equals the limit of 500 and passes.
  const Case cases[] = {
      {"a page longer than asked", {{{"versions", rows(1, 501)}}}, 1000, std::nullopt},
      {"more rows than known versions",
       {{{"versions", rows(1, 500)}, {"next", 500}}, {{"versions", rows(501, 500)}, {"next", 1000}}},
       999,
       std::nullopt},
      {"the same rows page after page",
       {{{"versions", rows(1, 500)}, {"next", 500}}, {{"versions", rows(1, 500)}, {"next", 1000}}},
       500,
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_pages(path, c.pages);
    auto r = run(client().get_purged(chain.folder, c.most_rows));
    // A missing row count stands for refusal, in which case the caller gets an error and none of
    // the rows already read.
    if (c.rows) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), *c.rows);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ApiError(ApiError::Transport{"onleesbaar antwoord van de server"}));
    }
  }
  driver().http().request("DELETE", "/_test/faults");
}

}  // namespace
}  // namespace lockwren::client::api::testing::endpoints_test
