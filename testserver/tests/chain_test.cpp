// Folders, genesis, chain offers with every check in its order, and heads.
#include "fixture.hpp"

#include <functional>

namespace lockwren::testserver::testing {
namespace {

// Drives a folder's chain through the HTTP interface and compares each answer with a copy of the
// chain held in the test. That copy, a Chain, carries the folder, the seq and hash of the head,
// and the generation. The append helper signs a link on top of it, sends it and moves the copy on
// when the server accepts; offer sends a ready link and leaves the copy alone. A refused link must
// leave both sides as they were, so tests go on from the same copy. After a rotation the test
// raises the copy's generation itself, or later links would name the old one.
class ChainTest : public ServerTest {
 protected:
  // A content link with one version naming blocks it first uploads.
  Bytes content_with_blocks(const User& u, const Chain& c, int blocks) {
    // The uploads come first because a link naming a block the server does not hold is refused
    // with "unknown-block". For the same reason u has to be a member who may write: a viewer's put
    // would fail.
    std::vector<Hash> ids;
    // The seq in the text keeps blocks of different links apart: at seq 1 with two blocks they are
    // "block 1/0" and "block 1/1". A second call at the same seq gives the same ids, which is
    // harmless since a repeated put is accepted.
    for (int i = 0; i < blocks; ++i)
      ids.push_back(put_block(u, c.folder, "block " + std::to_string(c.seq) + "/" + std::to_string(i)));
    // The version takes the seq the link will get, one past the current head, so the payload
    // belongs to the chain as it stands at this call.
    return content_payload({{random_id(), c.seq + 1, ids}});
  }
  // The reader must be a member, as the status is expected to be 200. A failed expectation does
  // not stop the test here; the body in the message tells why the read was refused.
  Json folder_info(const User& u, const Chain& c) {
    auto r = http().get(folder_path(c.folder), u.access);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

// Checks a refusal by status and error kind and, where a reason is given, by that reason too. With
// no reason passed, whatever the reply says about one is left unchecked. The label goes into each
// message because many callers run through a table.
void expect_error(const HttpReply& r, int status, const std::string& kind, const std::optional<std::string>& reason,
                  const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  auto j = r.json();
  // The empty default turns a missing field into an ordinary mismatch instead of an exception that
  // would end the test.
  EXPECT_EQ(j.value("error", ""), kind) << what << ": " << r.body;
  if (reason) {
    EXPECT_EQ(j.value("reason", ""), *reason) << what << ": " << r.body;
    // The reason has to appear in the readable message as well, so someone who sees only the text
    // still learns which check refused the link.
    EXPECT_NE(j.value("message", "").find(*reason), std::string::npos) << what;
  }
}

TEST_F(ChainTest, AGenesisAndThreeContentLinksAreAcceptedAndServed) {
  auto u = enrol("anna@example.org");
  auto c = create_folder(u, true);
  std::vector<Bytes> payloads;
  for (int i = 0; i < 3; ++i) {
    auto payload = content_with_blocks(u, c, 2);
    // Worked out before append, which moves c on. The link built here must equal, byte for byte,
    // the one append sends, so the comparison below also relies on signing the same fields twice
    // giving the same signature.
    auto expected_hash = blake3(link(u, c, 1, payload).signed_change);
    auto r = append(u, c, 1, payload);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["head"]["seq"], c.seq);
    EXPECT_EQ(unb64(r.json()["head"]["hash"]), Bytes(expected_hash.begin(), expected_hash.end()));
    payloads.push_back(payload);
  }
  auto page = http().get(folder_path(c.folder) + "/changes?after=0&limit=10", u.access);
  ASSERT_EQ(page.status, 200) << page.body;
  auto changes = page.json()["changes"];
  // The genesis counts as a link: it has seq 1 and the three content links have seq 2 to 4.
  ASSERT_EQ(changes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(changes[i]["seq"], i + 1);
    // The hash that names a link covers the signed change alone; the payload is bound to it
    // through the payload hash inside.
    auto sc = unb64(changes[i]["signed_change"]);
    auto h = blake3(sc);
    EXPECT_EQ(unb64(changes[i]["hash"]), Bytes(h.begin(), h.end()));
  }
  EXPECT_EQ(unb64(changes[3]["payload"]), payloads[2]);
  EXPECT_EQ(page.json()["head"]["seq"], 4);
  EXPECT_EQ(unb64(page.json()["head"]["hash"]), Bytes(c.head.begin(), c.head.end()));

  // The cursor is exclusive: after=1 with limit=2 starts at seq 2 and gives two links. A cursor on
  // the head gives an empty page, not an error, while a number with a leading zero is refused.
  auto two = http().get(folder_path(c.folder) + "/changes?after=1&limit=2", u.access).json();
  ASSERT_EQ(two["changes"].size(), 2u);
  EXPECT_EQ(two["changes"][0]["seq"], 2);
  EXPECT_TRUE(http().get(folder_path(c.folder) + "/changes?after=4&limit=2", u.access).json()["changes"].empty());
  EXPECT_EQ(http().get(folder_path(c.folder) + "/changes?after=01&limit=2", u.access).status, 400);

  auto list = http().get("/api/v1/folders", u.access).json()["folders"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["folder_id"], uuid(c.folder));
  EXPECT_EQ(list[0]["role"], "owner");
  EXPECT_EQ(list[0]["is_root"], true);
  EXPECT_EQ(list[0]["owner_id"], uuid(u.id()));
  EXPECT_EQ(list[0]["head"]["seq"], 4);
  EXPECT_EQ(list[0]["generation"], 1);
  EXPECT_EQ(list[0]["rotation_required"], false);
  // Three links with two blocks each were uploaded, so the folder's share cannot be zero.
  EXPECT_GT(list[0]["used_bytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(list[0]["owner_email"], "anna@example.org");

  auto info = folder_info(u, c);
  EXPECT_EQ(unb64(info["ring_blob"]), Bytes(127, 3));
  EXPECT_EQ(unb64(info["owner_grant"]).size(), 285u);
  ASSERT_EQ(info["members"].size(), 1u);
  EXPECT_EQ(info["members"][0]["role"], "owner");
  EXPECT_EQ(unb64(info["members"][0]["account_public_keys"]), u.keys.public_keys);
  EXPECT_EQ(info["members"][0]["devices"][0]["registered"], true);
  EXPECT_EQ(info["members"][0]["devices"][0]["revoked"], false);
  // No member has left the folder yet; the keys of removed members are what shows up here later.
  EXPECT_TRUE(info["chain_keys"].empty());
  EXPECT_TRUE(info["pseudo_members"].empty());
}

TEST_F(ChainTest, AStaleOfferAndARepeatedOfferGetChainConflictWithTheHead) {
  auto u = enrol("bert@example.org");
  auto c = create_folder(u);
  // A copy from before the first offer. Links built from it claim seq 2 on top of the genesis,
  // even after that place is taken.
  auto stale = c;
  auto first = link(u, c, 1, content_payload({}, {random_id()}));
  ASSERT_EQ(offer(u, c, first).status, 200);
  // offer does not touch the copy, so the test enters the new head by hand to compare it with the
  // one in the replies.
  c.seq = 2;
  c.head = blake3(first.signed_change);
  // Sending the very same link again is a conflict too, not a silent success. The head in the
  // reply lets a client find out that its own link already landed: here the hash equals that of
  // the first link.
  for (auto& o : {first, link(u, stale, 1, content_payload({}, {random_id()}))}) {
    auto r = offer(u, stale, o);
    expect_error(r, 409, "chain_conflict", std::nullopt, "stale");
    EXPECT_EQ(r.json()["head"]["seq"], 2);
    EXPECT_EQ(unb64(r.json()["head"]["hash"]), Bytes(c.head.begin(), c.head.end()));
  }
}

TEST_F(ChainTest, AnOfferedLinkIsCheckedInOrder) {
  auto u = enrol("cees@example.org");
  auto other = enrol("dirk@example.org");
  auto c = create_folder(u);
  auto other_folder = create_folder(other);
  // Uploaded once and shared by the cases. It stays usable because none of them lands, so the next
  // seq remains 2 throughout.
  auto good = content_with_blocks(u, c, 1);
  struct Case {
    const char* name;
    std::function<Offer()> make;
    int status;
    const char* kind;
    std::optional<std::string> reason;
  };
  // Returns a maker for a link that is right except for what the edit changes, so the reason in
  // the reply can be put down to that one change.
  auto with = [&](std::function<void(ChangeFields&, std::optional<Bytes>&)> edit, std::optional<Bytes> payload,
                  std::optional<Bytes> ring = std::nullopt) {
    // Captures by copy because the maker runs after this call has returned, when the parameters
    // are gone.
    return [=, this]() {
      ChangeFields f;
      f.folder = c.folder;
      f.seq = c.seq + 1;
      f.prev = c.head;
      f.author = u.id();
      f.writer = u.device.writer;
      f.kind = 1;
      f.generation = 1;
      // A copy the edit may change; the captured payload is const inside this lambda. The hash is
      // filled in before the edit, so an edit can spoil it, and the signature is made after the
      // edit, so it covers the altered fields.
      auto p = payload;
      if (p) f.payload_hash = blake3(*p);
      edit(f, p);
      Offer o;
      o.signed_change = signed_change(f, u.device.seed);
      o.payload = p;
      o.ring_blob = ring;
      return o;
    };
  };
  // Malformed links get 400, well-formed ones that break a chain rule get 409 with a reason. The
  // "author" case shows the order: its writer does not belong to the named author either, yet the
  // author is reported. "new generation" names 3 while the folder is at 1, so only 2 would follow.
  // In "ring hash" the payload holds the hash of ten bytes of 1 but ten bytes of 2 are sent;
  // leaving the ring out gives the same reason.
  std::vector<Case> cases = {
      {"short signed change",
       [&] {
         auto o = link(u, c, 1, good);
         o.signed_change.pop_back();
         return o;
       },
       400, "invalid_request", std::nullopt},
      {"bad label",
       [&] {
         auto o = link(u, c, 1, good);
         o.signed_change[5] ^= 1;
         return o;
       },
       400, "invalid_request", std::nullopt},
      {"kind 10", with([](auto& f, auto&) { f.kind = 10; }, good), 400, "invalid_request", std::nullopt},
      {"other folder", with([&](auto& f, auto&) { f.folder = other_folder.folder; }, good), 400, "invalid_request",
       std::nullopt},
      {"genesis kind", with([](auto& f, auto&) { f.kind = 0; }, good), 409, "chain_rejected", "genesis"},
      {"author", with([&](auto& f, auto&) { f.author = other.id(); }, good), 409, "chain_rejected", "author"},
      {"writer", with([&](auto& f, auto&) { f.writer = other.device.writer; }, good), 409, "chain_rejected", "writer"},
      {"no payload", with([](auto&, auto&) {}, std::nullopt), 409, "chain_rejected", "payload"},
      {"payload hash", with([](auto& f, auto&) { f.payload_hash[0] ^= 1; }, good), 409, "chain_rejected",
       "payload-hash"},
      {"membership kind", with([](auto& f, auto&) { f.kind = 3; }, membership_with_kind(2, Id{})), 409,
       "chain_rejected", "kind"},
      {"undecodable membership", with([](auto& f, auto&) { f.kind = 3; }, Bytes{1, 2, 3}), 409, "chain_rejected",
       "kind"},
      {"generation", with([](auto& f, auto&) { f.generation = 2; }, good), 409, "chain_rejected", "generation"},
      {"new generation",
       with([](auto& f, auto&) { f.kind = 4; },
            new_generation_payload(c.folder, 3, {u.id()}, u.id(), blake3(Bytes(10, 1))), Bytes(10, 1)),
       409, "chain_rejected", "new-generation"},
      {"ring blob on content", with([](auto&, auto&) {}, good, Bytes(5, 5)), 409, "chain_rejected", "ring-blob"},
      {"ring hash",
       with([](auto& f, auto&) { f.kind = 4; },
            new_generation_payload(c.folder, 2, {u.id()}, u.id(), blake3(Bytes(10, 1))), Bytes(10, 2)),
       409, "chain_rejected", "ring-hash"},
      {"rotation without ring",
       with([](auto& f, auto&) { f.kind = 4; },
            new_generation_payload(c.folder, 2, {u.id()}, u.id(), blake3(Bytes(10, 1)))),
       409, "chain_rejected", "ring-hash"},
      {"unknown account",
       with([](auto& f, auto&) { f.kind = 2; }, add_member_payload(c.folder, random_id(), 2, u.id())), 409,
       "chain_rejected", "unknown-account"},
      {"new owner without writer", with([](auto& f, auto&) { f.kind = 5; }, new_owner_payload(random_id())), 409,
       "chain_rejected", "new-owner-writer"},
      {"unknown block", with([](auto&, auto&) {}, content_payload({{random_id(), 2, {blake3(Bytes(3, 3))}}})), 409,
       "chain_rejected", "unknown-block"},
  };
  for (auto& k : cases) {
    auto r = offer(u, c, k.make());
    expect_error(r, k.status, k.kind, k.reason, k.name);
  }
  // Nothing of the above landed.
  auto page = http().get(folder_path(c.folder) + "/changes?after=0&limit=10", u.access).json();
  // Still the genesis alone: a refused link neither moves the head nor uses up a seq.
  EXPECT_EQ(page["head"]["seq"], 1);
  // Offers on a folder that is not the caller's.
  expect_error(offer(other, c, link(other, c, 1, good)), 404, "not_found", std::nullopt, "stranger");
}

TEST_F(ChainTest, MembershipChangesMoveRolesWritersAndRotation) {
  auto owner = enrol("eva@example.org");
  auto member = enrol("femke@example.org");
  auto c = create_folder(owner);
  // A stranger sees nothing.
  EXPECT_EQ(http().get(folder_path(c.folder), member.access).json()["error"], "not_found");
  // Role 2 is listed as "editor" below. Being a member allows reading at once, but writing also
  // takes a registered writer.
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, member.id(), 2, owner.id())).status, 200);
  auto list = http().get("/api/v1/folders", member.access).json()["folders"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["role"], "editor");
  EXPECT_EQ(list[0]["is_root"], false);

  // Not yet a writer: only its own registration is taken.
  expect_error(append(member, c, 1, content_with_blocks(member, c, 1)), 409, "chain_rejected", "writer",
               "unregistered writer");
  // The device registers itself with a link of kind 6. The refused content link before it left c
  // unchanged, so this one takes the same seq.
  ASSERT_EQ(append(member, c, 6, register_writer_payload(member.device.cert)).status, 200);
  ASSERT_EQ(append(member, c, 1, content_with_blocks(member, c, 1)).status, 200);
  // Owner-only kinds from a writer member.
  expect_error(append(member, c, 3, remove_member_payload(owner.id())), 403, "forbidden", std::nullopt,
               "writer removes");

  auto info = folder_info(owner, c);
  EXPECT_EQ(info["members"].size(), 2u);

  // Removal: the former member is refused, its keys stay in chain_keys, a
  // rotation is owed.
  ASSERT_EQ(append(owner, c, 3, remove_member_payload(member.id())).status, 200);
  // A former member is told "forbidden", whereas the stranger at the top of this test got
  // "not_found", which does not reveal that the folder exists.
  EXPECT_EQ(http().get(folder_path(c.folder), member.access).json()["error"], "forbidden");
  info = folder_info(owner, c);
  ASSERT_EQ(info["chain_keys"].size(), 1u);
  EXPECT_EQ(info["chain_keys"][0]["user_id"], uuid(member.id()));
  EXPECT_EQ(info["rotation_required"], true);
  expect_error(append(owner, c, 1, content_with_blocks(owner, c, 1)), 409, "rotation_required", std::nullopt,
               "rotation owed");
  // A pure deletion is a content link too: still owed.
  Bytes ring(199, 4);
  // The payload names the next generation, the remaining members and the hash of the new ring; the
  // ring itself travels beside it and must match that hash.
  ASSERT_EQ(
      append(owner, c, 4, new_generation_payload(c.folder, 2, {owner.id()}, owner.id(), blake3(ring)), ring).status,
      200);
  // Later links carry this number. Left at 1, the content link below would be refused with
  // "generation".
  c.generation = 2;
  info = folder_info(owner, c);
  EXPECT_EQ(info["generation"], 2);
  EXPECT_EQ(info["rotation_required"], false);
  EXPECT_EQ(unb64(info["ring_blob"]), ring);
  EXPECT_EQ(append(owner, c, 1, content_with_blocks(owner, c, 1)).status, 200);
}

TEST_F(ChainTest, ViewersReadOnlyAndRevokedWritersAreForbidden) {
  auto owner = enrol("gert@example.org");
  auto viewer = enrol("hilde@example.org");
  auto c = create_folder(owner);
  auto editor = enrol("henk@example.org");
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, viewer.id(), 3, owner.id())).status, 200);
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, editor.id(), 2, owner.id())).status, 200);
  // The role is checked before the writer's standing: neither member has a
  // registered writer yet, and each is told what its role allows.
  struct Case {
    // The user is held by reference, so the table must not outlive the users enrolled above.
    const char* name;
    const User& who;
    std::uint8_t kind;
    Bytes payload;
    const char* error;
  };
  // The owner uploads the block for the viewer's content link, since the viewer's own put would be
  // refused before any link was offered. A viewer hears "read_only" whatever the kind, an editor
  // "forbidden" for a kind that belongs to the owner.
  const Case cases[] = {
      {"viewer registers", viewer, 6, register_writer_payload(viewer.device.cert), "read_only"},
      {"viewer offers content", viewer, 1, content_with_blocks(owner, c, 1), "read_only"},
      {"viewer adds a member", viewer, 2, add_member_payload(c.folder, random_id(), 3, viewer.id()), "read_only"},
      {"editor adds a member", editor, 2, add_member_payload(c.folder, random_id(), 3, editor.id()), "forbidden"},
  };
  for (const auto& k : cases) expect_error(append(k.who, c, k.kind, k.payload), 403, k.error, std::nullopt, k.name);
  // A writer's own registration still passes its missing standing.
  ASSERT_EQ(append(editor, c, 6, register_writer_payload(editor.device.cert)).status, 200);

  // The owner's second device registers itself, is revoked in the chain, and
  // is then refused.
  auto laptop = login_new_device(owner);
  ASSERT_EQ(append(laptop, c, 6, register_writer_payload(laptop.device.cert)).status, 200);
  ASSERT_EQ(append(owner, c, 7, revoke_writer_payload(owner.id(), laptop.device.writer)).status, 200);
  expect_error(append(laptop, c, 1, content_with_blocks(owner, c, 1)), 403, "forbidden", std::nullopt,
               "revoked writer");
  // Seq and hash are those of the true head and the signature is the laptop's own, which leaves
  // the revoked writer as the ground for refusal.
  auto head = signed_head(c.folder, c.seq, c.head, laptop.device);
  EXPECT_EQ(
      http()
          .request("PUT", folder_path(c.folder) + "/heads", Json{{"signed_head", b64(head)}}.dump(), laptop.access)
          .json()["error"],
      "forbidden");
  // Revoking a writer owes a rotation just as removing a member does, and the owner's own content
  // waits for it.
  expect_error(append(owner, c, 1, content_with_blocks(owner, c, 1)), 409, "rotation_required", std::nullopt,
               "no rotation yet");
}

TEST_F(ChainTest, ADeviceRevokedAtTheServerBlocksRotationUntilItsWriterIsRevoked) {
  auto owner = enrol("ilse@example.org");
  auto c = create_folder(owner);
  auto phone = login_new_device(owner);
  ASSERT_EQ(append(phone, c, 6, register_writer_payload(phone.device.cert)).status, 200);
  // This revokes the device at the server without adding a link, so in the chain its writer still
  // stands. A rotation is owed from this moment.
  control("/_test/devices/" + uuid(phone.device.writer) + "/revoke");
  EXPECT_EQ(folder_info(owner, c)["rotation_required"], true);
  Bytes ring(127, 6);
  // Built once and offered twice. It does not depend on the seq, so after the writer is revoked
  // the same payload passes on top of the longer chain.
  auto rotation = new_generation_payload(c.folder, 2, {owner.id()}, owner.id(), blake3(ring));
  expect_error(append(owner, c, 4, rotation, ring), 409, "chain_rejected", "revoked-device-writer",
               "rotation with a revoked device writer");
  ASSERT_EQ(append(owner, c, 7, revoke_writer_payload(owner.id(), phone.device.writer)).status, 200);
  ASSERT_EQ(append(owner, c, 4, rotation, ring).status, 200);
  c.generation = 2;
  auto info = folder_info(owner, c);
  EXPECT_EQ(info["rotation_required"], false);
  auto devices = info["members"][0]["devices"];
  // The revoked phone stays in the list, after the owner's first device, and loses only its
  // registered mark.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["revoked"], true);
  EXPECT_EQ(devices[1]["registered"], false);
}

TEST_F(ChainTest, OwnershipMovesToAMemberWithAWriter) {
  auto owner = enrol("jan@example.org");
  auto next = enrol("karin@example.org");
  auto c = create_folder(owner);
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, next.id(), 2, owner.id())).status, 200);
  // Membership is not enough to become owner: without a registered writer the new owner could not
  // add links to the chain.
  expect_error(append(owner, c, 5, new_owner_payload(next.id())), 409, "chain_rejected", "new-owner-writer",
               "no writer yet");
  ASSERT_EQ(append(next, c, 6, register_writer_payload(next.device.cert)).status, 200);
  ASSERT_EQ(append(owner, c, 5, new_owner_payload(next.id())).status, 200);
  auto info = folder_info(next, c);
  EXPECT_EQ(info["owner_id"], uuid(next.id()));
  EXPECT_EQ(info["role"], "owner");
  // The former owner is not removed by the change but stays on as an editor.
  EXPECT_EQ(folder_info(owner, c)["role"], "editor");
}

TEST_F(ChainTest, ADeletedAccountStaysListedAndCannotBeAdded) {
  auto owner = enrol("quint@example.org");
  auto member = enrol("rosa@example.org");
  auto gone = enrol("sem@example.org");
  auto c = create_folder(owner);
  ASSERT_EQ(append(owner, c, 2, add_member_payload(c.folder, member.id(), 3, owner.id())).status, 200);
  // One deleted account is a member and the other never was: the first must stay listed, the
  // second must not get in.
  control("/_test/accounts/" + uuid(member.id()), {{"deleted", true}});
  control("/_test/accounts/" + uuid(gone.id()), {{"deleted", true}});
  auto info = folder_info(owner, c);
  ASSERT_EQ(info["members"].size(), 2u);
  for (auto& m : info["members"]) {
    // Expects true for the deleted member and false for the owner, in whatever order they are
    // listed.
    EXPECT_EQ(m["deleted"], m["user_id"] == uuid(member.id()));
  }
  expect_error(append(owner, c, 2, add_member_payload(c.folder, gone.id(), 3, owner.id())), 409, "chain_rejected",
               "unknown-account", "deleted account");
  // The deletion also ends the account's access token, hence 401 and not an answer about folders.
  EXPECT_EQ(http().get("/api/v1/folders", member.access).status, 401);
}

TEST_F(ChainTest, QuotaRefusesNewVersionsButNotDeletions) {
  auto u = enrol("lars@example.org");
  auto c = create_folder(u);
  // The block has to be stored before the quota drops, otherwise the upload would be refused and
  // the link never tried. Its text "block 1/0" is 9 bytes, well over the limit of 1 set next.
  auto payload = content_with_blocks(u, c, 1);
  control("/_test/accounts/" + uuid(u.id()), {{"quota_bytes", 1}});
  expect_error(append(u, c, 1, payload), 403, "quota_exceeded", std::nullopt, "over quota");
  // A link that only deletes adds no version, so an account over its quota can still make room.
  EXPECT_EQ(append(u, c, 1, content_payload({}, {random_id()})).status, 200);
  auto block = std::string(100, 'q');
  auto id = blake3(core::as_bytes(block));
  auto put = http().request("PUT", folder_path(c.folder) + "/blocks/" + hex(id), block, u.access,
                            "application/octet-stream");
  expect_error(put, 403, "quota_exceeded", std::nullopt, "block over quota");
  // A read-only account is stricter than a full one: the kind of deletion accepted above is now
  // refused.
  control("/_test/accounts/" + uuid(u.id()), {{"read_only", true}});
  expect_error(append(u, c, 1, content_payload({}, {random_id()})), 403, "read_only", std::nullopt,
               "read-only account");
}

TEST_F(ChainTest, AGenesisIsCheckedBeforeTheFolderExists) {
  auto u = enrol("mark@example.org");
  auto other = enrol("nina@example.org");
  // Needed by two cases: one reuses its folder id, the other asks for a second root.
  auto root = create_folder(u, true);
  Bytes ring(127, 3);
  struct Parts {
    ChangeFields f;
    Bytes payload;
    Bytes ring;
    Bytes grant;
    bool root = false;
  };
  // Gives a complete, valid genesis under a fresh folder id at each call, so one case cannot run
  // into another. Seq, previous hash and generation keep their defaults, which are the values a
  // genesis must have.
  auto base = [&] {
    Parts p;
    p.f.folder = random_id();
    p.f.author = u.id();
    p.f.writer = u.device.writer;
    p.f.kind = 0;
    p.ring = ring;
    p.payload = genesis_payload(u.keys.public_keys, u.device.cert, blake3(ring));
    p.grant = share_grant(p.f.folder, u.id(), u.id());
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(Parts&)> edit;
    int status;
    const char* kind;
    std::optional<std::string> reason;
  };
  // Each edit spoils one part. In "ring" the blob grows by a byte while the payload keeps the hash
  // of the 127 it had; in "owner cert" the certificate belongs to a new device, not to the writer
  // that signs.
  std::vector<Case> cases = {
      {"seq", [](Parts& p) { p.f.seq = 2; }, 409, "chain_rejected", "seq"},
      {"prev", [](Parts& p) { p.f.prev[3] = 1; }, 409, "chain_rejected", "prev_hash"},
      {"kind", [](Parts& p) { p.f.kind = 1; }, 409, "chain_rejected", "genesis"},
      {"generation", [](Parts& p) { p.f.generation = 2; }, 409, "chain_rejected", "generation"},
      {"author", [&](Parts& p) { p.f.author = other.id(); }, 409, "chain_rejected", "author"},
      {"writer", [&](Parts& p) { p.f.writer = other.device.writer; }, 409, "chain_rejected", "writer"},
      {"existing folder", [&](Parts& p) { p.f.folder = root.folder; }, 409, "conflict", std::nullopt},
      {"payload hash", [](Parts& p) { p.payload.push_back(0); }, 409, "chain_rejected", "payload-hash"},
      {"owner keys",
       [&](Parts& p) { p.payload = genesis_payload(other.keys.public_keys, u.device.cert, blake3(p.ring)); }, 409,
       "chain_rejected", "owner"},
      {"owner cert",
       [&](Parts& p) { p.payload = genesis_payload(u.keys.public_keys, u.keys.new_device().cert, blake3(p.ring)); },
       409, "chain_rejected", "writer"},
      // A byte of the append-key certificate's label (it starts at 340).
      {"append-key cert", [](Parts& p) { p.payload[344] ^= 1; }, 409, "chain_rejected", "payload"},
      {"ring", [](Parts& p) { p.ring.push_back(1); }, 409, "chain_rejected", "ring-hash"},
      {"grant length", [](Parts& p) { p.grant.pop_back(); }, 400, "invalid_request", std::nullopt},
      {"second root", [](Parts& p) { p.root = true; }, 409, "conflict", std::nullopt},
  };
  for (auto& k : cases) {
    auto p = base();
    k.edit(p);
    // The hash is taken after the edit, so a changed payload still matches it and the check meant
    // by the case is reached. The "payload-hash" case needs the opposite: it hashes all but the
    // last byte, which is the payload before the edit added a zero. A case without a reason
    // compares as different and takes the first branch.
    if (k.reason != std::string("payload-hash"))
      p.f.payload_hash = blake3(p.payload);
    else
      p.f.payload_hash = blake3(Bytes(p.payload.begin(), p.payload.end() - 1));
    auto r = http().post("/api/v1/folders",
                         {{"owner_grant", b64(p.grant)},
                          {"payload", b64(p.payload)},
                          {"ring_blob", b64(p.ring)},
                          {"root", p.root},
                          {"signed_change", b64(signed_change(p.f, u.device.seed))}},
                         u.access);
    expect_error(r, k.status, k.kind, k.reason, k.name);
  }
  // Only the root made at the start is listed, so no refused genesis left a folder behind.
  EXPECT_EQ(http().get("/api/v1/folders", u.access).json()["folders"].size(), 1u);
}

TEST_F(ChainTest, HeadsArePublishedPerWriterAndChecked) {
  auto u = enrol("olga@example.org");
  auto c = create_folder(u);
  auto head = signed_head(c.folder, 1, c.head, u.device);
  auto put = http().request("PUT", folder_path(c.folder) + "/heads", Json{{"signed_head", b64(head)}}.dump(), u.access);
  ASSERT_EQ(put.status, 200) << put.body;
  auto heads = http().get(folder_path(c.folder) + "/heads", u.access).json()["heads"];
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0]["user_id"], uuid(u.id()));
  EXPECT_EQ(heads[0]["writer_id"], uuid(u.device.writer));
  EXPECT_EQ(unb64(heads[0]["signed_head"]), head);
  // Keys made in the test only; this device has not logged in or been registered in the chain.
  auto other = u.keys.new_device();
  // A head for another folder, one signed by the unregistered device, and 188 zero bytes. A
  // revoked writer, by contrast, is told "forbidden".
  for (auto& bad :
       {signed_head(random_id(), 1, c.head, u.device), signed_head(c.folder, 1, c.head, other), Bytes(188, 0)}) {
    auto r = http().request("PUT", folder_path(c.folder) + "/heads", Json{{"signed_head", b64(bad)}}.dump(), u.access);
    EXPECT_EQ(r.json()["error"], "invalid_request") << r.body;
  }
}

TEST_F(ChainTest, EverythingAcknowledgedSurvivesARestart) {
  auto u = enrol("piet@example.org");
  auto c = create_folder(u, true);
  ASSERT_EQ(append(u, c, 1, content_with_blocks(u, c, 2)).status, 200);
  // From here on the answers can come only from what was stored. The old access token must still
  // be accepted as well, since the next request uses it.
  restart();
  auto page = http().get(folder_path(c.folder) + "/changes?after=0&limit=10", u.access);
  ASSERT_EQ(page.status, 200) << page.body;
  // The genesis and the one content link.
  EXPECT_EQ(page.json()["changes"].size(), 2u);
  EXPECT_EQ(http().post("/api/v1/auth/refresh", {{"refresh_token", u.refresh}}).status, 200);
}

}  // namespace
}  // namespace lockwren::testserver::testing
