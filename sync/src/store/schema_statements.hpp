/*
 * Holds the SQL for moves between units, split-offs, mount lookup and deletions that belong
 * together. build_script lists the texts for a fresh database, while upgrade_steps spreads them
 * over the steps to versions 2, 3, 7 and 8. An edit here therefore reaches new and older databases
 * but not one already at version 8, which needs a further step. Each statement keeps its closing
 * semicolon, since join adds nothing between them.
 */
#pragma once
// The statements of the version-8 schema that the migration steps create as
// well. The creation script and the steps share these texts, so an upgraded
// database gets exactly the definitions of a fresh one.
#include <string_view>

namespace lockwren::sync::schema_sql {

// Only rows with a mount are indexed, which keeps ordinary nodes out; a lookup with mount = ? can
// still use it.
inline constexpr std::string_view kNodesByMount =
    "CREATE INDEX nodes_by_mount ON nodes (mount) WHERE mount IS NOT NULL;\n";

// seq counts per unit, so equal numbers mean the same link only within one folder_id.
inline constexpr std::string_view kTrashRemovals =
    "-- De schakel waarin een knoop in de prullenbak ging. Wat in dezelfde schakel\n"
    "-- wegging, komt ook samen terug. Een knoop die voor versie 8 in de prullenbak\n"
    "-- ging, heeft geen rij.\n"
    "CREATE TABLE trash_removals (\n"
    "    folder_id BLOB NOT NULL,\n"
    "    node_id   BLOB NOT NULL,\n"
    "    seq       INTEGER NOT NULL,\n"
    "    PRIMARY KEY (folder_id, node_id)\n"
    ");\n";

// op_id is an alias of the rowid: an insert without it gets a number from SQLite instead of an
// error.
inline constexpr std::string_view kDeleteGroups =
    "-- Verwijderingen die samen zijn weggegooid: een map met wat erin stond, in\n"
    "-- een transactie. Een verwijdering zonder rij hier was een enkel onderdeel.\n"
    "CREATE TABLE delete_groups (\n"
    "    op_id     INTEGER PRIMARY KEY,\n"
    "    root_node BLOB NOT NULL\n"
    ");\n";

inline constexpr std::string_view kMoves =
    "-- Een verplaatsing tussen eenheden, als een werkeenheid in de outbox.\n"
    "-- outcome: 'pending' zolang de verwijderingen in de bron niet afgerond zijn,\n"
    "-- daarna 'done', 'duplicate' (een verwijdering verloor van de server: bron en\n"
    "-- doel blijven allebei) of 'cancelled' (een aanmaak verviel: het onderdeel\n"
    "-- blijft waar het was).\n"
    "CREATE TABLE moves (\n"
    "    move_id       INTEGER PRIMARY KEY,\n"
    "    source_folder BLOB,\n"
    "    source_node   BLOB,\n"
    "    target_folder BLOB,\n"
    "    outcome       TEXT,\n"
    "    created_ms    INTEGER\n"
    ");\n";

// The key lets an op appear once in a move, so it has a single role there.
inline constexpr std::string_view kOpDeps =
    "-- De opdrachten van een verplaatsing: de aanmaken in het doel (role 'create')\n"
    "-- en de verwijderingen in de bron (role 'delete'). De verwijderingen vormen\n"
    "-- een groep die als geheel van alle aanmaken afhangt.\n"
    "CREATE TABLE op_deps (\n"
    "    move_id INTEGER NOT NULL,\n"
    "    op_id   INTEGER NOT NULL,\n"
    "    role    TEXT NOT NULL,\n"
    "    PRIMARY KEY (move_id, op_id)\n"
    ");\n";

// Finds the move an op belongs to; the primary key starts with move_id and cannot serve that.
inline constexpr std::string_view kOpDepsByOp = "CREATE INDEX op_deps_by_op ON op_deps (op_id);\n";

inline constexpr std::string_view kMoved =
    "-- Waar een verplaatst onderdeel terechtkwam. move_across schrijft de rij met\n"
    "-- de geplande nieuwe id en at_ms NULL; zodra de aanmaak in het doel is\n"
    "-- vastgelegd krijgt hij het werkelijke onderdeel en de tijd. moved_to toont\n"
    "-- alleen rijen met een tijd. Een nieuwe verplaatsing vervangt de rij.\n"
    "CREATE TABLE moved (\n"
    "    old_folder BLOB,\n"
    "    old_node   BLOB,\n"
    "    new_folder BLOB,\n"
    "    new_node   BLOB,\n"
    "    at_ms      INTEGER,\n"
    "    PRIMARY KEY (old_folder, old_node)\n"
    ");\n";

// Answers the reverse question, from the new place to the old one.
inline constexpr std::string_view kMovedByNew = "CREATE INDEX moved_by_new ON moved (new_folder, new_node);\n";

// The words in state are read back by parse_split_state, so a renamed state has to change there
// and in stored rows as well.
inline constexpr std::string_view kSplits =
    "-- Een afsplitsing (\"Delen met Lockwren\" op een bestaande map). De rij wordt\n"
    "-- geschreven voor create_unit, met de vooraf gekozen id van de eenheid, zodat\n"
    "-- een onderbreking nooit een onbekende eenheid achterlaat. state: 'creating',\n"
    "-- 'moving', 'finishing', 'done' of 'failed' (de reden in error); rounds telt\n"
    "-- hoe vaak een verplaatsing over moest omdat een ander de bron intussen\n"
    "-- veranderde. unit is de UUID van de nieuwe eenheid als 16 bytes.\n"
    "CREATE TABLE splits (\n"
    "    id            INTEGER PRIMARY KEY,\n"
    "    source_folder BLOB,\n"
    "    source_node   BLOB,\n"
    "    unit          BLOB NOT NULL,\n"
    "    mount_node    BLOB,\n"
    "    original_name BLOB,\n"
    "    state         TEXT,\n"
    "    rounds        INTEGER NOT NULL DEFAULT 0,\n"
    "    error         TEXT,\n"
    "    created_ms    INTEGER\n"
    ");\n";

inline constexpr std::string_view kSplitsByUnit = "CREATE INDEX splits_by_unit ON splits (unit);\n";

}  // namespace lockwren::sync::schema_sql
