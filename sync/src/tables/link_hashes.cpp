/*
 * Stores a hash for each numbered link of a folder and reads them back as a map ordered by seq.
 * Loading passes over rows it cannot use and reports through the complete flag whether the set has
 * gaps. Storing is write-once: the same hash may come again for a seq, but a different one is an
 * integrity error.
 */
#include <lockwren/sync/tables/link_hashes.hpp>

#include <algorithm>

#include <lockwren/sync/store/stored_number.hpp>

namespace lockwren::sync {

// The result is complete when every seq from 1 to known_seq has a usable row. For known_seq 3,
// rows 1, 2 and 3 are complete and rows 1 and 3 are not; a row 4 is left out and makes the set
// incomplete even with 1 to 3 present.
sqlite::Result<LinkHashes> load_link_hashes(sqlite::Connection& db, const Uuid& folder_id, std::uint64_t known_seq) {
  auto statement = db.prepare_cached("SELECT seq, hash FROM link_hashes WHERE folder_id = ?1 ORDER BY seq");
  if (!statement) return tl::unexpected(statement.error());
  LinkHashes out;
  bool left_out = false;
  auto done = statement->query_each({folder_id}, [&](const sqlite::Row& row) -> sqlite::Result<void> {
    auto seq = row.get<std::uint64_t>(0);
    if (!seq) return tl::unexpected(seq.error());
    auto hash = row.get_blob(1);
    if (!hash) return tl::unexpected(hash.error());
    // The size test must come before the copy below, since a longer blob would run past the end of
    // the fixed-size array.
    if (hash->size() != LinkHash{}.size() || *seq < 1 || *seq > known_seq) {
      left_out = true;
      return {};
    }
    LinkHash value{};
    std::copy(hash->begin(), hash->end(), value.begin());
    out.hashes.emplace(*seq, value);
    return {};
  });
  if (!done) return tl::unexpected(done.error());
  out.complete = !left_out && out.hashes.size() == known_seq;
  return out;
}

// Rows are written one by one, so an error halfway leaves the earlier ones in place unless the
// caller rolls back.
sqlite::Result<void> store_link_hashes(sqlite::Connection& db, const Uuid& folder_id,
                                       const std::map<std::uint64_t, LinkHash>& hashes) {
  for (const auto& [seq, hash] : hashes) {
    auto stored_seq = stored_u64(seq);
    if (!stored_seq) return tl::unexpected(stored_seq.error());
    auto inserted = db.execute(
        "INSERT INTO link_hashes (folder_id, seq, hash) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (folder_id, seq) DO NOTHING",
        {folder_id, *stored_seq, hash});
    if (!inserted) return tl::unexpected(inserted.error());
    // Zero inserted rows means that the seq already had a hash, which is then compared with the
    // new one.
    if (*inserted > 0) continue;
    auto known = db.query_one<core::Bytes>("SELECT hash FROM link_hashes WHERE folder_id = ?1 AND seq = ?2",
                                           {folder_id, *stored_seq});
    if (!known) return tl::unexpected(known.error());
    if (!std::equal(known->begin(), known->end(), hash.begin(), hash.end())) {
      return tl::unexpected(SyncError::Integrity{BlockKind{BlockKind::Other{std::string(kLinkHashChangedText)}}});
    }
  }
  return {};
}

// Also lifts the write-once rule for the folder: afterwards any hash is accepted again for its
// seqs.
sqlite::Result<void> delete_link_hashes(sqlite::Connection& db, const Uuid& folder_id) {
  auto statement = db.prepare_cached("DELETE FROM link_hashes WHERE folder_id = ?1");
  if (!statement) return tl::unexpected(statement.error());
  auto ran = statement->execute({folder_id});
  if (!ran) return tl::unexpected(ran.error());
  return {};
}

}  // namespace lockwren::sync
