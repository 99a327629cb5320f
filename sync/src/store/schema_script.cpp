// The creation script of a fresh database at schema version 8.
#include <string>

#include "store/schema.hpp"
#include "store/schema_statements.hpp"

namespace lockwren::sync {

namespace {

// Each comment line must keep its newline: a double-dash comment runs to the end of the line, and
// the compiler joins these literals with nothing between them. The script sets no user_version
// itself; migrate_in_transaction does that after running it.
constexpr std::string_view kHeader =
    "-- Schema van de lokale toestand van lockwren-sync, versie 8 (PRAGMA user_version).\n"
    "--\n"
    "-- * Er staat nooit een sleutel of token in de database. Knoopsleutels staan er\n"
    "--   alleen ingepakt, precies zoals ze in de mapketen staan; een mapsleutel staat\n"
    "--   er alleen als de verzegelde toekenning van dit apparaat (folders.my_grant)\n"
    "--   samen met de verzegelde sleutelring (folders.ring_blob).\n"
    "-- * Id's (mappen, eenheden, knopen, gebruikers, schrijvers) zijn BLOBs van 16\n"
    "--   bytes; hashes zijn BLOBs van 32 bytes.\n"
    "-- * folders wordt nooit geschreven met INSERT OR REPLACE: dat is een DELETE\n"
    "--   gevolgd door een INSERT en botst met de rijen die naar de map verwijzen.\n"
    "--   Altijd INSERT ... ON CONFLICT DO UPDATE.\n"
    "-- * Namen in de code zijn Engels; het script draait in een transactie.\n"
    "-- * Dit script maakt een nieuwe database op de nieuwste versie. Een bestaande\n"
    "--   database van een oudere versie gaat stap voor stap mee (1 naar 2:\n"
    "--   outbox.extra, nodes.meta_version, moves, op_deps, moved; 2 naar 3: splits;\n"
    "--   3 naar 4: folders.pull_count; 4 naar 5: folders.unlisted; 5 naar 6:\n"
    "--   folders.released; 6 naar 7: nodes_by_mount; 7 naar 8: trash_removals,\n"
    "--   delete_groups). Een wijziging van dit script vraagt dus een bijbehorende\n"
    "--   migratiestap.\n"
    "--\n"
    "-- Tijden zijn INTEGER milliseconden sinds 1970; vlaggen zijn 0 of 1.\n"
    "-- Commentaar staat boven elke tabel en niet in de kolomlijst, die ALTER\n"
    "-- TABLE herschrijft.\n"
    "\n";

// With value NOT NULL, an absent setting is a missing row and not a NULL. The TEXT affinity makes
// a stored number come back as text.
constexpr std::string_view kMeta =
    "-- Losse waarden van het account en het apparaat, een rij per sleutel:\n"
    "-- user_id, writer_id, server, default_policy en mirror_anchor:<root> (een per\n"
    "-- gespiegelde wortel).\n"
    "CREATE TABLE meta (\n"
    "    key   TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ");\n";

// An id of 2 fails the CHECK and a second id of 1 fails the primary key. holder and until_ms may
// be NULL, so the row can stay without naming a holder.
constexpr std::string_view kRefreshLease =
    "-- De lease op het verversen van het token, gedeeld door alle processen;\n"
    "-- hoogstens een rij.\n"
    "CREATE TABLE refresh_lease (\n"
    "    id       INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    holder   TEXT,\n"
    "    until_ms INTEGER\n"
    ");\n";

// The last three columns stand in the order in which the steps to versions 4, 5 and 6 append them,
// as ALTER TABLE ADD COLUMN puts a column at the end. A new column belongs after released, with
// the same type and default in its own step, so that fresh and upgraded databases agree on column
// positions.
constexpr std::string_view kFolders =
    "-- Per mapeenheid de bekende kop, de momentopname en de toestand.\n"
    "-- feed_floor: per eenheid bijgehouden. tamper: de eerste sabotagemelding als\n"
    "-- JSON, NULL als er geen is; gaat boven status en alleen een geslaagde\n"
    "-- unblock wist hem. pull_count: het aantal geslaagde pulls van de eenheid,\n"
    "-- een teller zonder klok. unlisted: het bewijs dat de eenheid in de volledige\n"
    "-- lijst ontbrak; alleen een geslaagde folders() zet en wist het. released: de\n"
    "-- gebruiker laat deze map lokaal los; bereikt de server nooit.\n"
    "CREATE TABLE folders (\n"
    "    folder_id     BLOB PRIMARY KEY,\n"
    "    known_seq     INTEGER NOT NULL,\n"
    "    known_hash    BLOB NOT NULL,\n"
    "    snapshot      BLOB NOT NULL,\n"
    "    ring_blob     BLOB NOT NULL,\n"
    "    my_grant      BLOB NOT NULL,\n"
    "    info_json     TEXT NOT NULL,\n"
    "    status        INTEGER NOT NULL,\n"
    "    status_detail TEXT,\n"
    "    is_root       INTEGER NOT NULL,\n"
    "    read_only     INTEGER NOT NULL DEFAULT 0,\n"
    "    last_pull_ms  INTEGER,\n"
    "    next_retry_ms INTEGER,\n"
    "    published_seq INTEGER NOT NULL DEFAULT 0,\n"
    "    feed_floor    INTEGER NOT NULL DEFAULT 0,\n"
    "    tamper        TEXT,\n"
    "    pull_count    INTEGER NOT NULL DEFAULT 0,\n"
    "    unlisted      INTEGER NOT NULL DEFAULT 0,\n"
    "    released      INTEGER NOT NULL DEFAULT 0\n"
    ");\n";

// A unit with known_seq 3 has rows 1, 2 and 3, so both have to change in one transaction.
constexpr std::string_view kLinkHashes =
    "-- De hash van elke schakel 1 tot en met known_seq van een eenheid.\n"
    "CREATE TABLE link_hashes (\n"
    "    folder_id BLOB NOT NULL REFERENCES folders (folder_id),\n"
    "    seq       INTEGER NOT NULL,\n"
    "    hash      BLOB NOT NULL,\n"
    "    PRIMARY KEY (folder_id, seq)\n"
    ");\n";

// The key allows one row per node, so a newer version takes the place of the older one. The length
// of chunks divided by 36 gives the number of blocks: 108 bytes are 3 blocks. meta_version comes
// last because the step to version 2 appends it.
constexpr std::string_view kNodes =
    "-- De huidige versie van elke knoop, en van een knoop in de prullenbak zijn\n"
    "-- laatste versie. chunks: n stukken van 36 bytes, een blok-id van 32 bytes en\n"
    "-- de lengte van het blok als u32 little-endian. policy: NULL betekent\n"
    "-- geerfd. meta_version: seq van de laatste wijziging van naam of plaats.\n"
    "CREATE TABLE nodes (\n"
    "    folder_id        BLOB NOT NULL REFERENCES folders (folder_id),\n"
    "    node_id          BLOB NOT NULL,\n"
    "    version          INTEGER NOT NULL,\n"
    "    parent_id        BLOB,\n"
    "    name             BLOB NOT NULL,\n"
    "    name_key         TEXT NOT NULL,\n"
    "    kind             INTEGER NOT NULL,\n"
    "    size             INTEGER NOT NULL,\n"
    "    modified_ms      INTEGER NOT NULL,\n"
    "    content_hash     BLOB NOT NULL,\n"
    "    flags            INTEGER NOT NULL,\n"
    "    chunk_size       INTEGER NOT NULL,\n"
    "    chunks           BLOB NOT NULL,\n"
    "    extra            BLOB NOT NULL,\n"
    "    mount            BLOB,\n"
    "    wrapped_node_key BLOB NOT NULL,\n"
    "    wrap_generation  INTEGER NOT NULL,\n"
    "    key_generation   INTEGER NOT NULL,\n"
    "    appended         INTEGER NOT NULL,\n"
    "    timestamp_ms     INTEGER NOT NULL,\n"
    "    trashed          INTEGER NOT NULL,\n"
    "    corrupt          INTEGER NOT NULL DEFAULT 0,\n"
    "    policy           INTEGER,\n"
    "    materialized     INTEGER NOT NULL DEFAULT 0,\n"
    "    meta_version     INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (folder_id, node_id)\n"
    ");\n";

// Gives a folder's children in name_key order without a separate sort. It is not UNIQUE, so the
// database accepts two nodes with the same name_key under one parent.
constexpr std::string_view kNodesByParent = "CREATE INDEX nodes_by_parent ON nodes (folder_id, parent_id, name_key);\n";

// Having seq in the key lets a node keep a row for each version. chunk_ids leaves out the lengths
// that nodes.chunks carries, so 3 blocks take 96 bytes here against 108 there, and the two blobs
// need different strides.
constexpr std::string_view kVersions =
    "-- Elke versie van elke knoop, met de verzegelde gegevens uit de keten.\n"
    "-- chunk_ids: n blok-id's van elk 32 bytes. corrupt: de versie wordt\n"
    "-- overgeslagen. content_corrupt: de metadata gaat open, de inhoud niet.\n"
    "-- corrupt_unreported: nog in geen enkel PullReport genoemd.\n"
    "CREATE TABLE versions (\n"
    "    folder_id          BLOB NOT NULL REFERENCES folders (folder_id),\n"
    "    node_id            BLOB NOT NULL,\n"
    "    seq                INTEGER NOT NULL,\n"
    "    meta_blob          BLOB NOT NULL,\n"
    "    wrapped_node_key   BLOB NOT NULL,\n"
    "    wrap_generation    INTEGER NOT NULL,\n"
    "    chunk_ids          BLOB NOT NULL,\n"
    "    appended           INTEGER NOT NULL,\n"
    "    author             BLOB NOT NULL,\n"
    "    author_writer      BLOB NOT NULL,\n"
    "    timestamp_ms       INTEGER NOT NULL,\n"
    "    purged             INTEGER NOT NULL DEFAULT 0,\n"
    "    corrupt            INTEGER NOT NULL DEFAULT 0,\n"
    "    content_corrupt    INTEGER NOT NULL DEFAULT 0,\n"
    "    corrupt_unreported INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (folder_id, node_id, seq)\n"
    ");\n";

// The key is the user alone, without a unit, so one pin counts for the whole database.
constexpr std::string_view kPins =
    "-- Vastgepinde accountsleutels, een rij per gebruiker.\n"
    "CREATE TABLE pins (\n"
    "    user_id             BLOB PRIMARY KEY,\n"
    "    account_public_keys BLOB NOT NULL,\n"
    "    fingerprint         TEXT NOT NULL,\n"
    "    email               TEXT,\n"
    "    first_seen_ms       INTEGER NOT NULL,\n"
    "    confirmed           INTEGER NOT NULL\n"
    ");\n";

// Without AUTOINCREMENT SQLite takes the highest present cursor plus one: after row 10 is deleted,
// 10 would be issued again, and a reader that had already reached 10 would miss the new entry.
constexpr std::string_view kChangesFeed =
    "-- De lokale feed: een stijgende teller over alle eenheden (het\n"
    "-- synchronisatieanker). Met AUTOINCREMENT wordt een waarde nooit twee keer\n"
    "-- uitgegeven, ook niet nadat de hoogste rijen zijn verwijderd.\n"
    "-- kind: 1 bijgewerkt, 2 verwijderd.\n"
    "CREATE TABLE changes_feed (\n"
    "    cursor    INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    folder_id BLOB NOT NULL,\n"
    "    node_id   BLOB NOT NULL,\n"
    "    kind      INTEGER NOT NULL,\n"
    "    seq       INTEGER NOT NULL\n"
    ");\n";

// The primary key orders the feed over all units together; this index gives one unit's entries in
// the same order without walking the others.
constexpr std::string_view kChangesFeedByFolder =
    "CREATE INDEX changes_feed_by_folder ON changes_feed (folder_id, cursor);\n";

// The numbers of kind and state are also written out in migrate_schema.cpp, where kind IN (1, 2,
// 7) picks the creates and state = 4 the done ops, so renumbering here would break those
// conditions. node_landed is not listed because add_outbox_work_marks adds it to fresh databases
// too, in the same transaction.
constexpr std::string_view kOutbox =
    "-- Lokale opdrachten die nog aan een mapketen vastgelegd moeten worden.\n"
    "-- node_id: de knoop waar de opdracht over gaat. effective_node_id: de knoop\n"
    "-- waaronder de blokken voor deze poging versleuteld zijn; kan tussen twee\n"
    "-- pogingen veranderen en is zelf nooit de blijvende omzetting (dat is\n"
    "-- remaps). successor: of de uitkomst van deze poging effective_node_id tot\n"
    "-- opvolger van node_id maakt: 0 conflictkopie en al het andere, 1 nieuwe id,\n"
    "-- 2 samengevoegd; samen met effective_node_id bij elke poging geschreven.\n"
    "-- kind: 1 create_file, 2 create_folder, 3 modify, 4 rename, 5 delete,\n"
    "-- 6 restore, 7 aanmaak van een koppelpunt. spool_name: de naam van de kopie\n"
    "-- van de opdracht in de spoolmap. state: 1 queued, 2 uploading,\n"
    "-- 3 committing, 4 done, 5 conflict, 6 failed, 7 cancelled. extra: het\n"
    "-- extra-veld van de metadata van een nieuwe knoop (het koppelpunt van\n"
    "-- opdracht 7); NULL bij elke andere opdracht.\n"
    "CREATE TABLE outbox (\n"
    "    op_id             INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    folder_id         BLOB NOT NULL,\n"
    "    node_id           BLOB NOT NULL,\n"
    "    effective_node_id BLOB,\n"
    "    successor         INTEGER NOT NULL DEFAULT 0,\n"
    "    kind              INTEGER NOT NULL,\n"
    "    base_version      INTEGER,\n"
    "    base_content_hash BLOB,\n"
    "    parent_id         BLOB,\n"
    "    name              BLOB,\n"
    "    spool_name        TEXT,\n"
    "    content_hash      BLOB,\n"
    "    size              INTEGER,\n"
    "    modified_ms       INTEGER,\n"
    "    wrapped_node_key  BLOB,\n"
    "    wrap_generation   INTEGER,\n"
    "    state             INTEGER NOT NULL,\n"
    "    attempts          INTEGER NOT NULL DEFAULT 0,\n"
    "    created_ms        INTEGER NOT NULL,\n"
    "    outcome_json      TEXT,\n"
    "    error             TEXT,\n"
    "    extra             BLOB\n"
    ");\n";

// The ops of one unit in one state come out oldest first. A read over several states has that
// order only within each state.
constexpr std::string_view kOutboxByFolder = "CREATE INDEX outbox_by_folder ON outbox (folder_id, state, op_id);\n";

// The primary key is what INSERT OR IGNORE leans on: with A to B stored, a later A to C is dropped
// without an error. A NULL to_id would be dropped just as quietly.
constexpr std::string_view kRemaps =
    "-- De blijvende omzetting uit waarneming: een oude id (lokaal of verwijderd)\n"
    "-- naar de knoop waarin hij opging of waaronder hij opnieuw gemaakt werd.\n"
    "-- Alleen met INSERT OR IGNORE: het eerste feit wint en wordt nooit\n"
    "-- overschreven. Rijen worden nooit verwijderd.\n"
    "CREATE TABLE remaps (\n"
    "    folder_id BLOB NOT NULL,\n"
    "    from_id   BLOB NOT NULL,\n"
    "    to_id     BLOB NOT NULL,\n"
    "    PRIMARY KEY (folder_id, from_id)\n"
    ");\n";

// idx and not chunk_id is in the key, so the same block may occur twice in one op. The cascade
// works only on a connection that has foreign keys switched on.
constexpr std::string_view kUploadChunks =
    "-- Per opdracht en blok of de server het bevestigde, zodat een upload verder\n"
    "-- kan waar hij was.\n"
    "CREATE TABLE upload_chunks (\n"
    "    op_id     INTEGER NOT NULL REFERENCES outbox (op_id) ON DELETE CASCADE,\n"
    "    idx       INTEGER NOT NULL,\n"
    "    chunk_id  BLOB NOT NULL,\n"
    "    len       INTEGER NOT NULL,\n"
    "    confirmed INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (op_id, idx)\n"
    ");\n";

// Unlike in refresh_lease, holder and until_ms cannot be NULL, so a row here always names a holder
// and an end time.
constexpr std::string_view kLeases =
    "-- Per eenheid welk proces hem bijwerkt.\n"
    "CREATE TABLE leases (\n"
    "    folder_id BLOB PRIMARY KEY,\n"
    "    holder    TEXT NOT NULL,\n"
    "    until_ms  INTEGER NOT NULL\n"
    ");\n";

// The key is a path within a root, so one node may stand under two roots with its own hashes in
// each. Keeping local_hash beside synced_hash lets a local edit show as a difference between them.
constexpr std::string_view kLocalIndex =
    "-- De spiegel: wat bij de vorige ronde onder een lokale map stond.\n"
    "-- synced_hash en synced_version staan aantoonbaar als versie op de server\n"
    "-- (versie 0: nooit vastgelegd); local_hash, size en modified_ms zijn wat de\n"
    "-- spiegel lokaal het laatst zag of in de outbox zette.\n"
    "CREATE TABLE local_index (\n"
    "    root           TEXT NOT NULL,\n"
    "    rel_path       TEXT NOT NULL,\n"
    "    folder_id      BLOB NOT NULL,\n"
    "    node_id        BLOB NOT NULL,\n"
    "    synced_hash    BLOB NOT NULL,\n"
    "    size           INTEGER NOT NULL,\n"
    "    modified_ms    INTEGER NOT NULL,\n"
    "    is_dir         INTEGER NOT NULL DEFAULT 0,\n"
    "    synced_version INTEGER NOT NULL DEFAULT 0,\n"
    "    local_hash     BLOB NOT NULL,\n"
    "    PRIMARY KEY (root, rel_path)\n"
    ");\n";

// Leads from a node back to its paths, which the primary key cannot do because it starts with
// root.
constexpr std::string_view kLocalIndexByNode =
    "CREATE INDEX local_index_by_node ON local_index (folder_id, node_id);\n";

// There is no REFERENCES to folders, so a report can outlive the row of its unit.
constexpr std::string_view kTamperLog =
    "-- Sabotagemeldingen: een soort en een bericht zonder bestandsnamen of paden.\n"
    "CREATE TABLE tamper_log (\n"
    "    id        INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    folder_id BLOB NOT NULL,\n"
    "    kind      TEXT NOT NULL,\n"
    "    detail    TEXT NOT NULL,\n"
    "    at_ms     INTEGER NOT NULL\n"
    ");\n";

constexpr std::string_view kTamperLogByFolder = "CREATE INDEX tamper_log_by_folder ON tamper_log (folder_id, id);\n";

std::string build_script() {
  using namespace schema_sql;
  // Each index comes after its table, because CREATE INDEX fails on a table that does not exist
  // yet. A constant left out of this list is missing from fresh databases. No statement says IF
  // NOT EXISTS, so a table that is already there makes the script fail, and migrate_schema rolls
  // back.
  const std::string_view statements[] = {
      kMeta,
      kRefreshLease,
      kFolders,
      kLinkHashes,
      kNodes,
      kNodesByParent,
      kNodesByMount,
      kTrashRemovals,
      kDeleteGroups,
      kVersions,
      kPins,
      kChangesFeed,
      kChangesFeedByFolder,
      kOutbox,
      kOutboxByFolder,
      kMoves,
      kOpDeps,
      kOpDepsByOp,
      kMoved,
      kMovedByNew,
      kSplits,
      kSplitsByUnit,
      kRemaps,
      kUploadChunks,
      kLeases,
      kLocalIndex,
      kLocalIndexByNode,
      kTamperLog,
      kTamperLogByFolder,
  };
  std::string script(kHeader);
  for (std::size_t i = 0; i < std::size(statements); ++i) {
    // The 29 statements get 28 blank lines between them; the first needs none, since kHeader ends
    // with an empty line.
    if (i != 0) script += '\n';
    script += statements[i];
  }
  return script;
}

}  // namespace

std::string_view schema_script() {
  // Built on the first call, once even when threads race for it, and kept until the program ends.
  // The returned view points into this string, so a plain local would leave it dangling.
  static const std::string script = build_script();
  return script;
}

}  // namespace lockwren::sync
