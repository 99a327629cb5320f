#pragma once
// The small objects in which server operations wrap their success replies.
// Each operation has its own record, named R inside a namespace named after
// the operation (list_folders::R, create_folder::R, ...); get_purged answers
// with pages of purged versions (get_purged::Page of get_purged::Row). Every
// field of every R is required; a null list is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <lockwren/client/wire/chain_records.hpp>
#include <lockwren/client/wire/folder_records.hpp>
#include <lockwren/client/wire/link_records.hpp>
#include <lockwren/client/wire/schema.hpp>
#include <lockwren/client/wire/shared_records.hpp>

namespace lockwren::client::wire {

namespace append_change {
struct R {
  HeadJson head;  // the folder's head after the appended link
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace append_change

namespace list_folders {
struct R {
  std::vector<FolderSummary> folders;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace list_folders

namespace create_folder {
struct R {
  Uuid folder_id{};
  HeadJson head;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace create_folder

namespace create_app_key {
struct R {
  std::string token;  // the new app key's token
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace create_app_key

namespace get_heads {
struct R {
  std::vector<HeadEntry> heads;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace get_heads

namespace list_links {
struct R {
  std::vector<LinkInfo> links;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace list_links

namespace list_app_keys {
struct R {
  std::vector<AppKeyInfo> app_keys;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace list_app_keys

namespace list_devices {
struct R {
  std::vector<OwnDevice> devices;
  friend bool operator==(const R&, const R&) = default;
};
}  // namespace list_devices

namespace get_purged {
// One purged version: a node and the sequence number of its version.
struct Row {
  Uuid node_id{};
  std::uint64_t version = 0;
  friend bool operator==(const Row&, const Row&) = default;
};
// One page; `next` is the position of the following page, none at the end.
struct Page {
  std::vector<Row> versions;
  std::optional<std::uint64_t> next;
  friend bool operator==(const Page&, const Page&) = default;
};
}  // namespace get_purged

#define LOCKWREN_WIRE_RECORD(T)      \
  template <>                        \
  struct WireRecord<T> {             \
    static const RecordSpec& spec(); \
  }
LOCKWREN_WIRE_RECORD(append_change::R);
LOCKWREN_WIRE_RECORD(list_folders::R);
LOCKWREN_WIRE_RECORD(create_folder::R);
LOCKWREN_WIRE_RECORD(create_app_key::R);
LOCKWREN_WIRE_RECORD(get_heads::R);
LOCKWREN_WIRE_RECORD(list_links::R);
LOCKWREN_WIRE_RECORD(list_app_keys::R);
LOCKWREN_WIRE_RECORD(list_devices::R);
LOCKWREN_WIRE_RECORD(get_purged::Row);
LOCKWREN_WIRE_RECORD(get_purged::Page);
#undef LOCKWREN_WIRE_RECORD

}  // namespace lockwren::client::wire
