#pragma once
// The model's implementation (see sync_root_model.hpp for the contract).
// One mutex (mu_) guards the tree, the opens, the transfers, the pending
// verdicts, the watch queues and SQLite; one condition variable wakes every
// wait. mu_ is released around content I/O, callbacks and waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <lockwren/platform/cf/sync_root_model.hpp>
#include <lockwren/platform/file_io.hpp>

#include "cf/callback_pool.hpp"
#include "cf/store.hpp"

namespace lockwren::platform::cf {

// Files the shell hides: both attributes set.
inline constexpr std::uint32_t kHiddenSystem = kFileAttributeHidden | kFileAttributeSystem;

// What every model of one CloudFiles shares.
struct ModelServices {
  CallbackPool* pool = nullptr;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::chrono::seconds ack_limit{60};
  std::chrono::seconds fetch_progress_limit{60};
  // Transfer and request keys count up from a fixed start.
  std::atomic<std::int64_t>* next_key = nullptr;
};

struct Item : ItemRow {
  std::map<std::string, ItemId> children;  // fold key -> id
  std::shared_ptr<struct Transfer> transfer;
};

struct Transfer {
  TransferKey key = 0;
  ConnectionKey connection = 0;
  ItemId item = 0;
  std::int64_t size = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> covered;  // merged [begin, end)
  int readers = 0;
  bool completing = false;
  bool done = false;
  bool failed = false;
  NtStatus status = 0;
  std::chrono::system_clock::time_point last_progress;
  std::shared_ptr<Fd> fd;
  bool covers(std::int64_t begin, std::int64_t end) const;
  void add(std::int64_t begin, std::int64_t end);
};

struct Pending {
  std::uint32_t answer_type = 0;  // the kCfOperationType* that answers it
  bool answered = false;
  NtStatus status = 0;
  ItemId folder = 0;  // TRANSFER_PLACEHOLDERS: the folder to fill
};

struct WatchQueue {
  std::string dir;  // absolute path of the watched folder
  std::size_t capacity = 0;
  bool subtree = true;
  std::uint32_t filter = 0;
  std::deque<std::vector<std::uint8_t>> records;  // encoded, NextEntryOffset 0
  std::size_t bytes = 0;
  bool overflow = false;
  bool cancelled = false;
  bool fault_pending = false;
  HResult fault = 0;
};

struct Open {
  ItemId item = 0;
  std::uint32_t access = 0;
  std::uint32_t share = 0;
  Opener who;
  bool data = false;  // has read, write or delete access
  bool delete_on_close = false;
  bool written = false;
  bool interrupted = false;
  std::int64_t position = 0;  // the seam's sequential reads and writes
  std::shared_ptr<Fd> fd;
  std::unique_ptr<WatchQueue> watch;
};

// A store's content file: inhoud/<item id as 16 hex digits>.
std::filesystem::path content_file(const std::filesystem::path& store_dir, ItemId id);
// The numbered form of a taken name: "<stem> (n)<extension>", a folder's
// and a leading dot's name whole before " (n)".
std::string numbered_name(std::string_view name, bool is_dir, int n);
// A FILETIME (100 ns since 1601) as Unix time, and back.
timespec filetime_to_timespec(std::int64_t filetime);
std::int64_t timespec_to_filetime(const timespec& ts);

class ModelImpl final : public SyncRootModel {
 public:
  ModelImpl(ModelServices services, std::filesystem::path root, std::filesystem::path store_dir);
  ~ModelImpl() override;
  // Opens the store and repairs what a crash left.
  CfResult<void> open(std::string_view sync_root_id);

  // SyncRootModel.
  const std::filesystem::path& root_path() const override { return root_; }
  std::string path_of(ItemId id) const override;
  CfResult<ItemId> lookup(ItemId parent, std::string_view name) override;
  CfResult<ItemId> resolve(std::string_view relative) override;
  CfResult<ItemState> state(ItemId id) const override;
  bool applying_hydration(ItemId id) const override;
  CfResult<std::vector<ItemState>> list(ItemId folder) override;
  CfResult<OpenId> open(ItemId id, std::uint32_t access, std::uint32_t share, const Opener& who) override;
  CfResult<std::pair<ItemId, OpenId>> create(ItemId parent, std::string_view name, const CreateRequest& request,
                                             const Opener& who) override;
  void close(OpenId open) override;
  CfResult<std::size_t> read(OpenId open, std::int64_t offset, std::span<std::uint8_t> buffer) override;
  CfResult<void> write(OpenId open, std::int64_t offset, std::span<const std::uint8_t> data) override;
  CfResult<void> truncate(ItemId id, std::int64_t size, const Opener& who) override;
  CfResult<void> fsync(OpenId open) override;
  void interrupt(OpenId open) override;
  CfResult<void> set_times(ItemId id, std::optional<std::int64_t> creation, std::optional<std::int64_t> last_access,
                           std::optional<std::int64_t> last_write, const Opener& who) override;
  CfResult<void> set_attributes(ItemId id, std::uint32_t attributes, const Opener& who) override;
  CfResult<void> set_pin(ItemId id, std::uint32_t pin, const Opener& who) override;
  CfResult<void> remove(ItemId parent, std::string_view name, const Opener& who) override;
  CfResult<void> remove_with_hidden(ItemId parent, std::string_view name, const Opener& who) override;
  CfResult<void> rename(ItemId from_parent, std::string_view from_name, ItemId to_parent, std::string_view to_name,
                        bool replace, const Opener& who) override;
  CfResult<ItemId> import_plain(ItemId parent, std::string_view name, const std::filesystem::path& source) override;
  void set_change_listener(std::function<void(const ChangeNote&)> listener) override;
  bool connected() const override;
  void settle() override;

  // The seam's own calls.
  CfResult<ConnectionKey> connect(std::span<const CallbackRegistration> callbacks, void* context, ConnectionKey key);
  CfResult<void> disconnect(ConnectionKey key);
  CfResult<OpenId> open_oplock(ItemId id, const Opener& who);
  CfResult<void> set_delete_disposition(OpenId open, bool del);
  // hidden != nullptr lets a folder whose children are all hidden system
  // items through; their names are stored there.
  CfResult<void> mark_delete(OpenId open, std::vector<std::string>* hidden);
  // close with the result of a pending delete.
  CfResult<void> close_result(OpenId open);
  CfResult<Open*> open_entry(OpenId open);  // under no lock: fields read by the seam are stable
  CfResult<std::size_t> read_at_position(OpenId open, std::span<std::uint8_t> buffer);
  CfResult<void> write_at_position(OpenId open, std::span<const std::uint8_t> data);
  CfResult<ItemId> item_of(OpenId open) const;
  CfResult<void> execute(const OperationInfo& info, OperationParameters& parameters);
  CfResult<void> report_progress(ConnectionKey key, TransferKey transfer);
  CfResult<void> create_placeholders(ItemId base, std::span<PlaceholderCreateInfo> entries, std::uint32_t* processed);
  CfResult<PlaceholderStandardInfo> placeholder_info(ItemId id);
  CfResult<void> update_placeholder(ItemId id, const FsMetadata* metadata, std::span<const std::uint8_t> identity,
                                    std::uint32_t flags);
  CfResult<void> convert_to_placeholder(ItemId id, std::span<const std::uint8_t> identity, std::uint32_t flags);
  CfResult<void> set_in_sync(ItemId id, std::uint32_t state);
  CfResult<void> hydrate(ItemId id, const Opener& who);
  CfResult<void> dehydrate(ItemId id);
  CfResult<std::uint32_t> read_changes(OpenId dir, std::span<std::uint8_t> buffer, bool subtree, std::uint32_t filter);
  void cancel_io(OpenId dir);
  // Test hook: the next read on every watch queue gives this failure
  // (0 = a 0-byte overflow read).
  void inject_watch_fault(HResult fault) override;
  std::size_t records_pending() const override;
  // Cancels transfers without progress for fetch_progress_limit.
  void check_progress_limits();
  // Copies an item with its identity (a shell copy that keeps it).
  CfResult<ItemId> copy_item(ItemId from, ItemId to_parent, std::string_view to_name) override;
  // Moves an item out of the root to outside (content to a plain file).
  CfResult<void> move_out(ItemId parent, std::string_view name, const std::filesystem::path& outside,
                          const Opener& who) override;
  void notify_item_updated(ItemId id);

 private:
  using Lock = std::unique_lock<std::mutex>;

  std::int64_t now_filetime() const;
  std::filesystem::path content_path(ItemId id) const;
  std::string path_locked(ItemId id) const;
  ItemState state_locked(const Item& item, bool with_identity) const;
  // All of the item's content is in its file: hydrated, or its transfer
  // applying its end (a reader through the mount may have it already).
  bool content_present(const Item& item) const;
  std::uint32_t attributes_of(const Item& item) const;
  Item* find(ItemId id);
  const Item* find(ItemId id) const;
  Item* child(const Item& folder, std::string_view name);
  CfResult<void> persist(std::initializer_list<const Item*> items, std::vector<std::int64_t> removed = {});
  CfResult<void> ensure_populated(Lock& lock, ItemId folder);
  CfResult<void> check_share(const Item& item, std::uint32_t access, std::uint32_t share, OpenId except) const;
  // `content`: the content file already open, else it is opened here.
  CfResult<OpenId> add_open(Item& item, std::uint32_t access, std::uint32_t share, const Opener& who,
                            std::shared_ptr<Fd> content = nullptr);
  void touch_folder(Item& folder);
  void mark_not_in_sync(Item& item);
  void stamp(Item& item);
  void emit(std::uint32_t action, const std::string& path);
  void note(ChangeNote n);
  // until_applied: also waits, for the last bytes, until the item is
  // hydrated; else the bytes being in the file suffice.
  CfResult<void> await_hydration(Lock& lock, ItemId id, std::int64_t begin, std::int64_t end, OpenId waiter,
                                 const Opener& who, bool until_applied = true);
  void finish_transfer(Lock& lock, const std::shared_ptr<Transfer>& t);
  // Waits while the item's transfer applies its end (content synced, row
  // committed): what a Cf call sees or changes of the item comes after it.
  void settle_completion(Lock& lock, ItemId id) const;
  // TRANSFER_DATA with a source file: the file becomes the content file.
  CfResult<void> move_in_content(Lock& lock, const std::shared_ptr<Transfer>& t, const TransferDataParameters& data);
  void fail_transfer(std::shared_ptr<Transfer> t, NtStatus status, bool send_cancel);
  NtStatus ask(Lock& lock, std::uint32_t type, const Item& item, CallbackParameters params, const Opener& who,
               std::string target);
  bool post_callback(std::uint32_t type, const Item& item, CallbackParameters params, const Opener* who,
                     TransferKey transfer, RequestKey request, std::string target,
                     std::function<void()> after = nullptr);
  CfResult<void> remove_item_locked(Lock& lock, ItemId id, std::vector<std::filesystem::path>& unlink);
  CfResult<void> repair();
  CfResult<void> create_placeholders_locked(ItemId base, std::span<PlaceholderCreateInfo> entries,
                                            std::uint32_t* processed);
  CfResult<Item*> cf_target(Lock& lock, ItemId id, bool changes);
  void note_loop();

  ModelServices services_;
  std::filesystem::path root_;
  std::filesystem::path store_dir_;
  std::filesystem::path content_dir_;
  Store store_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::unordered_map<ItemId, Item> items_;
  std::unordered_map<OpenId, Open> opens_;
  OpenId next_open_ = 1;
  std::map<TransferKey, std::shared_ptr<Transfer>> transfers_;
  std::map<RequestKey, std::shared_ptr<Pending>> pending_;
  bool connected_ = false;
  ConnectionKey connection_ = 0;
  void* context_ = nullptr;
  std::map<std::uint32_t, CallbackFunction> callbacks_;
  int callbacks_in_flight_ = 0;

  std::mutex note_mu_;
  std::condition_variable note_cv_;
  std::deque<ChangeNote> notes_;
  std::function<void(const ChangeNote&)> listener_;
  bool note_stop_ = false;
  std::thread note_thread_;
};

// HRESULT of a provider's verdict status.
HResult verdict_error(NtStatus status);

}  // namespace lockwren::platform::cf
