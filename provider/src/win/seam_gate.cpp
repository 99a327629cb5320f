/*
 * Shuts off a CloudFiles layer at a known moment: a call enters, runs on inner_ and leaves, and
 * after close none gets through. enter counts the call in in_flight_, and its Pass takes the count
 * back when destroyed. Callers hold ids, not inner handles; an id is looked up in handles_ for the
 * length of one call. mu_ guards the count, the closed flag and the map, but is free while inner_
 * works, so calls run side by side.
 */
#include <lockwren/provider/win/seam_gate.hpp>

namespace lockwren::provider::win {

namespace cf = platform::cf;

// Aliasing an empty shared_ptr gives a pointer without a control block: the last copy deletes
// nothing, so the caller keeps files alive for as long as a copy is used.
std::shared_ptr<cf::CloudFiles> unowned_seam(cf::CloudFiles& files) {
  return std::shared_ptr<cf::CloudFiles>(std::shared_ptr<void>(), &files);
}

// A Pass without a gate has nothing to give back. The notify comes under the lock, so close, which
// needs mu_ to go on, cannot return while drained_ is still in use here.
SeamGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  std::lock_guard lock(gate_->mu_);
  if (--gate_->in_flight_ == 0) gate_->drained_.notify_all();
}

// Looking at closed_ and counting up share one lock, so a call is either counted before close
// begins to wait or turned away.
std::optional<SeamGate::Pass> SeamGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  ++in_flight_;
  return std::optional<Pass>(std::in_place, *this);
}

// With closed_ set first, in_flight_ can only fall during the wait, which frees mu_ so that passes
// can end. Not to be called from inside a call that holds a pass: it would wait for itself.
void SeamGate::close() {
  std::unordered_map<std::uint64_t, std::shared_ptr<Handle>> open;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    drained_.wait(lock, [&] { return in_flight_ == 0; });
    // Emptied under the lock, but open outlives this block, so the handles are destroyed with mu_
    // free.
    open.swap(handles_);
  }
  // No call is left that could hold one of them: they close here.
}

// The caller gets a share of the handle, so one that close_handle erases during a call lives on
// until that call is done. Null stands for an invalid Handle or an id not in the map.
std::shared_ptr<SeamGate::Handle> SeamGate::beneath(const Handle& h) {
  std::lock_guard lock(mu_);
  auto found = handles_.find(h.id());
  if (!h.valid() || found == handles_.end()) return nullptr;
  return found->second;
}

// Relies on the caller's pass: without it close could empty the map before the emplace, and the
// handle would stay behind in a closed gate. Ids count upward, so a stale one finds nothing rather
// than a newer file.
SeamGate::Result<SeamGate::Handle> SeamGate::adopt(Result<Handle> opened) {
  if (!opened) return tl::unexpected(opened.error());
  auto kept = std::make_shared<Handle>(std::move(*opened));
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  handles_.emplace(id, std::move(kept));
  return Handle(this, id);
}

// The pass lives until the result is built, so close waits for the whole of call. A refused call
// does not reach inner_.
template <class Call>
auto SeamGate::passing(Call&& call) -> decltype(call()) {
  auto pass = enter();
  if (!pass) return tl::unexpected(cf::kErrorCloudFileProviderNotRunning);
  return call();
}

// The pass is asked for first, so after close the answer is the not-running error, not the invalid
// parameter an empty map would give.
template <class Call>
auto SeamGate::on_handle(const Handle& h, Call&& call) -> decltype(call(std::declval<Handle&>())) {
  auto pass = enter();
  if (!pass) return tl::unexpected(cf::kErrorCloudFileProviderNotRunning);
  // Released before the pass, so close never finds it held.
  auto handle = beneath(h);
  if (!handle) return tl::unexpected(cf::kErrorInvalidParameter);
  return call(*handle);
}

// taken outlives the inner block, so the handle is let go with mu_ free but before the pass ends.
// If a read on the same id still has its share, the handle goes when that read is done.
void SeamGate::close_handle(std::uint64_t id) noexcept {
  auto pass = enter();
  if (!pass) return;
  std::shared_ptr<Handle> taken;
  {
    std::lock_guard lock(mu_);
    auto found = handles_.find(id);
    if (found == handles_.end()) return;
    taken = std::move(found->second);
    handles_.erase(found);
  }
}

SeamGate::Result<SeamGate::Handle> SeamGate::create_file(std::string_view path, std::uint32_t access,
                                                         std::uint32_t share, std::uint32_t disposition,
                                                         std::uint32_t flags) {
  return passing([&] { return adopt(inner_.create_file(path, access, share, disposition, flags)); });
}

SeamGate::Result<SeamGate::Handle> SeamGate::open_with_oplock(std::string_view path, std::uint32_t cf_open_flags) {
  return passing([&] { return adopt(inner_.open_with_oplock(path, cf_open_flags)); });
}

SeamGate::Result<cf::FileBasicInfo> SeamGate::basic_info(const Handle& h) {
  return on_handle(h, [&](Handle& b) { return inner_.basic_info(b); });
}

SeamGate::Result<cf::FileStandardInfo> SeamGate::standard_info(const Handle& h) {
  return on_handle(h, [&](Handle& b) { return inner_.standard_info(b); });
}

SeamGate::Result<std::size_t> SeamGate::read(const Handle& h, std::span<std::uint8_t> buffer) {
  return on_handle(h, [&](Handle& b) { return inner_.read(b, buffer); });
}

SeamGate::Result<void> SeamGate::write(const Handle& h, std::span<const std::uint8_t> data) {
  return on_handle(h, [&](Handle& b) { return inner_.write(b, data); });
}

SeamGate::Result<void> SeamGate::flush(const Handle& h) {
  return on_handle(h, [&](Handle& b) { return inner_.flush(b); });
}

SeamGate::Result<void> SeamGate::set_delete_disposition(const Handle& h, bool del) {
  return on_handle(h, [&](Handle& b) { return inner_.set_delete_disposition(b, del); });
}

SeamGate::Result<std::uint32_t> SeamGate::file_attributes(std::string_view path) {
  return passing([&] { return inner_.file_attributes(path); });
}

SeamGate::Result<void> SeamGate::set_file_attributes(std::string_view path, std::uint32_t attributes) {
  return passing([&] { return inner_.set_file_attributes(path, attributes); });
}

SeamGate::Result<void> SeamGate::move_file(std::string_view from, std::string_view to, std::uint32_t flags) {
  return passing([&] { return inner_.move_file(from, to, flags); });
}

SeamGate::Result<void> SeamGate::delete_file(std::string_view path) {
  return passing([&] { return inner_.delete_file(path); });
}

SeamGate::Result<void> SeamGate::remove_directory(std::string_view path) {
  return passing([&] { return inner_.remove_directory(path); });
}

SeamGate::Result<std::vector<cf::DirEntry>> SeamGate::list_directory(std::string_view path) {
  return passing([&] { return inner_.list_directory(path); });
}

SeamGate::Result<std::string> SeamGate::long_path_name(std::string_view path) {
  return passing([&] { return inner_.long_path_name(path); });
}

// A read that is waiting for changes keeps its pass all the while, and close waits for it. Since
// cancel_io does nothing once the gate is closed, the read has to be ended before close is called.
SeamGate::Result<std::uint32_t> SeamGate::read_directory_changes(const Handle& dir, std::span<std::uint8_t> buffer,
                                                                 bool subtree, std::uint32_t filter) {
  return on_handle(dir, [&](Handle& b) { return inner_.read_directory_changes(b, buffer, subtree, filter); });
}

// Can reach a directory whose read is still pending, because that read holds a share of the handle
// and not mu_.
void SeamGate::cancel_io(const Handle& dir) {
  auto pass = enter();
  if (!pass) return;
  if (auto handle = beneath(dir)) inner_.cancel_io(*handle);
}

void SeamGate::notify_shell_item_updated(std::string_view path) {
  auto pass = enter();
  if (pass) inner_.notify_shell_item_updated(path);
}

SeamGate::Result<cf::ConnectionKey> SeamGate::connect_sync_root(std::string_view root,
                                                                std::span<const cf::CallbackRegistration> callbacks,
                                                                void* context, std::uint32_t flags) {
  return passing([&] { return inner_.connect_sync_root(root, callbacks, context, flags); });
}

// Refused after close like the other calls, so a sync root is disconnected before the gate closes.
SeamGate::Result<void> SeamGate::disconnect_sync_root(cf::ConnectionKey key) {
  return passing([&] { return inner_.disconnect_sync_root(key); });
}

SeamGate::Result<void> SeamGate::execute(const cf::OperationInfo& info, cf::OperationParameters& parameters) {
  return passing([&] { return inner_.execute(info, parameters); });
}

SeamGate::Result<void> SeamGate::report_provider_progress(cf::ConnectionKey key, cf::TransferKey transfer,
                                                          std::int64_t total, std::int64_t completed) {
  return passing([&] { return inner_.report_provider_progress(key, transfer, total, completed); });
}

// When the gate refuses, processed is left as the caller set it.
SeamGate::Result<void> SeamGate::create_placeholders(std::string_view base_dir,
                                                     std::span<cf::PlaceholderCreateInfo> entries, std::uint32_t flags,
                                                     std::uint32_t* processed) {
  return passing([&] { return inner_.create_placeholders(base_dir, entries, flags, processed); });
}

SeamGate::Result<cf::PlaceholderStandardInfo> SeamGate::get_placeholder_info(const Handle& h) {
  return on_handle(h, [&](Handle& b) { return inner_.get_placeholder_info(b); });
}

SeamGate::Result<void> SeamGate::update_placeholder(const Handle& h, const cf::FsMetadata* metadata,
                                                    std::span<const std::uint8_t> identity, std::uint32_t flags) {
  return on_handle(h, [&](Handle& b) { return inner_.update_placeholder(b, metadata, identity, flags); });
}

SeamGate::Result<void> SeamGate::convert_to_placeholder(const Handle& h, std::span<const std::uint8_t> identity,
                                                        std::uint32_t flags) {
  return on_handle(h, [&](Handle& b) { return inner_.convert_to_placeholder(b, identity, flags); });
}

SeamGate::Result<void> SeamGate::set_in_sync_state(const Handle& h, std::uint32_t state, std::uint32_t flags) {
  return on_handle(h, [&](Handle& b) { return inner_.set_in_sync_state(b, state, flags); });
}

SeamGate::Result<void> SeamGate::set_pin_state(const Handle& h, std::uint32_t state, std::uint32_t flags) {
  return on_handle(h, [&](Handle& b) { return inner_.set_pin_state(b, state, flags); });
}

SeamGate::Result<void> SeamGate::hydrate_placeholder(const Handle& h, std::int64_t offset, std::int64_t length,
                                                     std::uint32_t flags) {
  return on_handle(h, [&](Handle& b) { return inner_.hydrate_placeholder(b, offset, length, flags); });
}

SeamGate::Result<void> SeamGate::dehydrate_placeholder(const Handle& h, std::int64_t offset, std::int64_t length,
                                                       std::uint32_t flags) {
  return on_handle(h, [&](Handle& b) { return inner_.dehydrate_placeholder(b, offset, length, flags); });
}

}  // namespace lockwren::provider::win
