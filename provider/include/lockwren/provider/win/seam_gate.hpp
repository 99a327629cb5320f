#pragma once
// SeamGate: the seam as one folder connection reaches it. Every call passes
// through to the seam beneath until close(); close refuses new calls, waits
// for those in flight and closes the handles still open, and from then on
// every call fails with kErrorCloudFileProviderNotRunning without touching
// the seam beneath. A round, a hydration job or a review that outlives the
// connection's stop therefore never reaches a seam that is being destroyed;
// whoever may call the gate after the stop holds it shared.
//
// Threads: any, at once. Handles the gate gives out are its own; each names
// a handle of the seam beneath, which a call keeps alive until it returns.
// The gate's mutex is never held across a call of the seam beneath.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <lockwren/platform/cf/cloud_files.hpp>

namespace lockwren::provider::win {

// A shared pointer to a seam someone else owns and keeps alive.
std::shared_ptr<platform::cf::CloudFiles> unowned_seam(platform::cf::CloudFiles& files);

class SeamGate final : public platform::cf::CloudFiles {
 public:
  explicit SeamGate(platform::cf::CloudFiles& inner) : inner_(inner) {}
  ~SeamGate() override { close(); }
  SeamGate(const SeamGate&) = delete;
  SeamGate& operator=(const SeamGate&) = delete;

  // Blocks until the calls in flight have returned; idempotent.
  void close();

  using Handle = platform::cf::FileHandle;
  template <class T>
  using Result = platform::cf::CfResult<T>;

  Result<Handle> create_file(std::string_view path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition, std::uint32_t flags) override;
  Result<Handle> open_with_oplock(std::string_view path, std::uint32_t cf_open_flags) override;
  Result<platform::cf::FileBasicInfo> basic_info(const Handle& h) override;
  Result<platform::cf::FileStandardInfo> standard_info(const Handle& h) override;
  Result<std::size_t> read(const Handle& h, std::span<std::uint8_t> buffer) override;
  Result<void> write(const Handle& h, std::span<const std::uint8_t> data) override;
  Result<void> flush(const Handle& h) override;
  Result<void> set_delete_disposition(const Handle& h, bool del) override;
  Result<std::uint32_t> file_attributes(std::string_view path) override;
  Result<void> set_file_attributes(std::string_view path, std::uint32_t attributes) override;
  Result<void> move_file(std::string_view from, std::string_view to, std::uint32_t flags) override;
  Result<void> delete_file(std::string_view path) override;
  Result<void> remove_directory(std::string_view path) override;
  Result<std::vector<platform::cf::DirEntry>> list_directory(std::string_view path) override;
  Result<std::string> long_path_name(std::string_view path) override;
  Result<std::uint32_t> read_directory_changes(const Handle& dir, std::span<std::uint8_t> buffer, bool subtree,
                                               std::uint32_t filter) override;
  void cancel_io(const Handle& dir) override;
  void notify_shell_item_updated(std::string_view path) override;
  Result<platform::cf::ConnectionKey> connect_sync_root(std::string_view root,
                                                        std::span<const platform::cf::CallbackRegistration> callbacks,
                                                        void* context, std::uint32_t flags) override;
  Result<void> disconnect_sync_root(platform::cf::ConnectionKey key) override;
  Result<void> execute(const platform::cf::OperationInfo& info, platform::cf::OperationParameters& parameters) override;
  Result<void> report_provider_progress(platform::cf::ConnectionKey key, platform::cf::TransferKey transfer,
                                        std::int64_t total, std::int64_t completed) override;
  Result<void> create_placeholders(std::string_view base_dir, std::span<platform::cf::PlaceholderCreateInfo> entries,
                                   std::uint32_t flags, std::uint32_t* processed) override;
  Result<platform::cf::PlaceholderStandardInfo> get_placeholder_info(const Handle& h) override;
  Result<void> update_placeholder(const Handle& h, const platform::cf::FsMetadata* metadata,
                                  std::span<const std::uint8_t> identity, std::uint32_t flags) override;
  Result<void> convert_to_placeholder(const Handle& h, std::span<const std::uint8_t> identity,
                                      std::uint32_t flags) override;
  Result<void> set_in_sync_state(const Handle& h, std::uint32_t state, std::uint32_t flags) override;
  Result<void> set_pin_state(const Handle& h, std::uint32_t state, std::uint32_t flags) override;
  Result<void> hydrate_placeholder(const Handle& h, std::int64_t offset, std::int64_t length,
                                   std::uint32_t flags) override;
  Result<void> dehydrate_placeholder(const Handle& h, std::int64_t offset, std::int64_t length,
                                     std::uint32_t flags) override;

 private:
  // A call in flight, counted until it returns.
  class Pass {
   public:
    explicit Pass(SeamGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    SeamGate* gate_;
  };
  // None once the gate is closed.
  std::optional<Pass> enter();
  // The handle beneath h, kept alive by the caller while it uses it.
  std::shared_ptr<Handle> beneath(const Handle& h);
  Result<Handle> adopt(Result<Handle> opened);
  template <class Call>
  auto on_handle(const Handle& h, Call&& call) -> decltype(call(std::declval<Handle&>()));
  template <class Call>
  auto passing(Call&& call) -> decltype(call());
  void close_handle(std::uint64_t id) noexcept override;

  platform::cf::CloudFiles& inner_;
  std::mutex mu_;
  std::condition_variable drained_;
  bool closed_ = false;
  std::uint64_t in_flight_ = 0;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Handle>> handles_;
};

}  // namespace lockwren::provider::win
