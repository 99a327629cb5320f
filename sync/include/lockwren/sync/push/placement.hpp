#pragma once
// The small decisions that planning an op's link change makes again and
// again: the parent an item really goes under, whether a name is taken in a
// folder and which conflict name is free instead, how an op's node key
// opens, and what an op reports when the remote state already holds or no
// longer allows what it wanted. Pure over the round's view, except that
// open_op_key decrypts.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <lockwren/client/tree/unit_view.hpp>
#include <lockwren/core/node_key.hpp>
#include <lockwren/sync/base/sync_error.hpp>
#include <lockwren/sync/push/link_groups.hpp>
#include <lockwren/sync/tables/op_outcome.hpp>
#include <lockwren/sync/tables/outbox_op.hpp>
#include <lockwren/sync/tables/row_lists.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kSentBeforeDeletedText = "Verwijderd voordat het verstuurd was.";
// An op inside a folder whose creation was cancelled before it was sent.
inline constexpr std::string_view kFolderNeverCreatedText =
    "De map waarin dit onderdeel moest komen, is nooit aangemaakt; het onderdeel blijft staan waar het op de server "
    "staat.";
inline constexpr std::string_view kOpKeyUnopenedText = "De sleutel van een opdracht opent niet onder de mapsleutel.";
inline constexpr std::string_view kFolderChangedText =
    "Een ander heeft intussen iets in deze map gewijzigd; de map is niet verwijderd.";

// Where an item with this parent goes: a folder the batch creates, else the
// root for a parent the batch removes or that is not a live, untrashed folder
// (no parent: the root; none when the view has no root).
std::optional<Uuid> effective_parent(const client::tree::UnitView& view, const RemapMap& remaps, const IdSet& created,
                                     const IdSet& removed, const std::optional<Uuid>& parent);

// The first live child of parent (node-id order, parent itself excluded) whose
// name has the same name_key: case and normalisation do not count.
std::optional<Uuid> find_name_clash(const client::tree::UnitView& view, const Uuid& parent, core::ByteView name);

// The name when it is free in parent, else the first free conflict name
// "stem (conflict van device, date[, i]).ext" for i up to 100,000; the name
// unchanged when all of them are taken.
core::Bytes free_name_in_folder(const client::tree::UnitView& view, const Uuid& parent, core::ByteView name,
                                std::string_view device_name, std::string_view date_text);

// A metadata-only entry that carries the record's node to a new name and
// parent and keeps everything else of it: content, chunks, extra data and
// its node key (shared, not copied).
NodeEntry moved_node_entry(const client::tree::NodeRecord& record, std::string name, std::optional<Uuid> parent);

OpOutcome remote_wins_outcome(const Uuid& unit, const Uuid& node, std::string reason, core::ByteView name);
std::string_view remote_wins_reason_text(OpKind kind);

// Bytes as text with U+FFFD for what is not UTF-8; no name gives "".
std::string name_text(const std::optional<core::Bytes>& name);
std::string name_text(core::ByteView name);
std::string name_text(const core::Bytes& name);
std::string name_text(std::string_view name);

// The op's wrapped key, opened for its effective node, else for its own node
// (a key sealed before the op got an effective node).
tl::expected<core::OpenedNodeKey, SyncError> open_op_key(const OutboxOp& op, const core::FolderKeyRing& ring);

// Node keys are compared by digest, never in the clear.
core::ByteArray<32> key_digest(const core::Key32& key);

// The texts of a remote-wins outcome for a folder whose deletion lost because
// something inside it changed; the caller adds the unit and node.
struct RemoteWinsTexts {
  std::string reason;
  std::string old_name;
  std::string new_name;
  bool operator==(const RemoteWinsTexts&) const = default;
};
RemoteWinsTexts folder_changed_outcome(const OutboxOp& op, core::ByteView current_name);
// The same with another reason: the op's name when it has one, else the
// current name, as the old name.
RemoteWinsTexts remote_wins_texts(std::string_view reason, const OutboxOp& op, core::ByteView current_name);

}  // namespace lockwren::sync
