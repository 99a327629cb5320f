/*
 * Turns path-based user actions into calls on the sync root model. An action resolves its path to
 * an item, or to a parent and a name, then passes that to the model with the acting process as
 * opener; actions on content hold an open around the work. Errors from the model go back to the
 * test as they are, except that a missing parent folder gets its own code. Reads in progress are
 * listed under a mutex, so that another thread can interrupt them by path.
 */
#include <lockwren/platform/testing/sim_shell.hpp>

#include <stdexcept>

namespace lockwren::platform::testing {

using namespace cf;

namespace {
// "a/b.txt" gives {"a", "b.txt"}; "b.txt" gives an empty parent, which stands for the root itself.
std::pair<std::string, std::string> split_last(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}
}  // namespace

// The root must be registered before this runs, otherwise it throws. The shell keeps a reference
// to files and a plain pointer to the model, so it must be gone before they are.
SimShell::SimShell(CloudFiles& files, std::string root) : files_(files), root_(std::move(root)) {
  auto model = model_of(files_, root_);
  if (!model) throw std::logic_error("SimShell: no sync root at " + root_);
  model_ = *model;
}

Opener SimShell::opener(const Process& p) const { return Opener{Origin::shell, p.pid, p.name}; }

ShellResult<ItemId> SimShell::resolve(std::string_view path) { return model_->resolve(path); }

ShellResult<std::pair<ItemId, std::string>> SimShell::parent_and_name(std::string_view path) {
  auto [parent_rel, name] = split_last(path);
  auto parent = model_->resolve(parent_rel);
  // Keeps two cases apart, as Windows does: a missing last name is "file not found", a missing
  // folder on the way to it is "path not found".
  if (!parent) return tl::unexpected(parent.error() == kErrorFileNotFound ? kErrorPathNotFound : parent.error());
  return std::pair{*parent, name};
}

ShellResult<void> SimShell::create_file(std::string_view path, std::span<const std::uint8_t> bytes, Process p) {
  auto at = parent_and_name(path);
  if (!at) return tl::unexpected(at.error());
  CreateRequest request;
  auto made = model_->create(at->first, at->second, request, opener(p));
  if (!made) return tl::unexpected(made.error());
  // Runs for empty content too. If it fails the open is still closed and the error returned, but
  // the created file stays.
  auto written = model_->write(made->second, 0, bytes);
  model_->close(made->second);
  return written;
}

ShellResult<void> SimShell::create_folder(std::string_view path, Process p) {
  auto at = parent_and_name(path);
  if (!at) return tl::unexpected(at.error());
  CreateRequest request;
  request.is_dir = true;
  request.access = kFileReadAttributes;
  auto made = model_->create(at->first, at->second, request, opener(p));
  if (!made) return tl::unexpected(made.error());
  // Creating also opens the folder; left open, it would stay in use after the action returned.
  model_->close(made->second);
  return {};
}

ShellResult<void> SimShell::write(std::string_view path, std::int64_t offset, std::span<const std::uint8_t> bytes,
                                  Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  // Shares reading only, so the open is subject to the sharing rules against opens a test holds
  // through hold_open.
  auto opened = model_->open(*id, kFileGenericRead | kFileGenericWrite, kFileShareRead, opener(p));
  if (!opened) return tl::unexpected(opened.error());
  auto r = model_->write(*opened, offset, bytes);
  model_->close(*opened);
  return r;
}

ShellResult<void> SimShell::truncate(std::string_view path, std::int64_t size, Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  auto opened = model_->open(*id, kFileGenericWrite, kFileShareRead, opener(p));
  if (!opened) return tl::unexpected(opened.error());
  // Truncation names the item, not the open. The open around it makes the action ask for write
  // access first, and a refusal there leaves the size alone.
  auto r = model_->truncate(*id, size, opener(p));
  model_->close(*opened);
  return r;
}

ShellResult<void> SimShell::set_times(std::string_view path, std::int64_t last_write, Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  return model_->set_times(*id, std::nullopt, std::nullopt, last_write, opener(p));
}

ShellResult<std::vector<std::uint8_t>> SimShell::read(std::string_view path, Process p) {
  // A negative length means up to the end of the file.
  return read_range(path, 0, -1, p);
}

ShellResult<std::vector<std::uint8_t>> SimShell::read_range(std::string_view path, std::int64_t offset,
                                                            std::int64_t length, Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  auto st = model_->state(*id);
  if (!st) return tl::unexpected(st.error());
  auto opened = model_->open(*id, kFileGenericRead, kFileShareRead | kFileShareDelete, opener(p));
  if (!opened) return tl::unexpected(opened.error());
  {
    // Listed after the open and before the first model read, so that cancel_reads can find a read
    // that is blocked on hydration.
    std::lock_guard lock(reads_mu_);
    reads_.emplace(std::string(path), *opened);
  }
  // Cut off at the size seen before the open. With size 10, offset 4 and length 20, end is min(10,
  // 24) = 10 and 6 bytes are read; offset 12 gives -2, raised to 0, so an empty result.
  const std::int64_t end = length < 0 ? st->size : std::min(st->size, offset + length);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::int64_t>(0, end - offset)));
  std::size_t done = 0;
  HResult failed = 0;
  // Asks for at most 1 MiB at a time and goes on after a short read. Zero bytes end the loop
  // early, and the result is then shortened to what came.
  while (done < out.size()) {
    auto n = model_->read(*opened, offset + static_cast<std::int64_t>(done),
                          std::span(out).subspan(done, std::min<std::size_t>(out.size() - done, 1 << 20)));
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    done += *n;
  }
  {
    std::lock_guard lock(reads_mu_);
    for (auto it = reads_.begin(); it != reads_.end(); ++it) {
      // Matched by open and not by path, since several reads of one path can be listed at once.
      if (it->second == *opened) {
        reads_.erase(it);
        break;
      }
    }
  }
  // Closed only after it left the list, so cancel_reads cannot interrupt an open that is already
  // closed.
  model_->close(*opened);
  // A failure drops the bytes read so far; the caller gets no partial content.
  if (failed != 0) return tl::unexpected(failed);
  out.resize(done);
  return out;
}

void SimShell::cancel_reads(std::string_view path) {
  // Held during the interrupts too: a reader has to take this lock before it closes its open, so
  // each open found here is still valid. The path must be spelled as the read spelled it, since
  // the list compares plain strings.
  std::lock_guard lock(reads_mu_);
  auto [begin, end] = reads_.equal_range(std::string(path));
  for (auto it = begin; it != end; ++it) model_->interrupt(it->second);
}

ShellResult<void> SimShell::rename(std::string_view from, std::string_view to, bool replace, Process p) {
  // Only the parents are resolved here; whether the source name exists and the target name is free
  // is for the model to judge.
  auto src = parent_and_name(from);
  if (!src) return tl::unexpected(src.error());
  auto dst = parent_and_name(to);
  if (!dst) return tl::unexpected(dst.error());
  return model_->rename(src->first, src->second, dst->first, dst->second, replace, opener(p));
}

ShellResult<void> SimShell::remove(std::string_view path, Process p) {
  auto at = parent_and_name(path);
  if (!at) return tl::unexpected(at.error());
  return model_->remove(at->first, at->second, opener(p));
}

ShellResult<void> SimShell::delete_tree(std::string_view path, TreeOrder order, Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  auto st = model_->state(*id);
  if (!st) return tl::unexpected(st.error());
  if (!st->is_dir) return remove(path, p);
  if (order == TreeOrder::folder_first) {
    // Asks about the folder first, as the shell does before it walks it: a
    // refusal keeps everything. A non-empty folder itself is removed last.
    auto children = model_->list(*id);
    if (!children) return tl::unexpected(children.error());
    if (children->empty()) return remove(path, p);
  }
  auto children = model_->list(*id);
  if (!children) return tl::unexpected(children.error());
  // Depth first, so a folder is empty by the time it is removed. The first refusal stops the walk,
  // and what was deleted before it stays deleted.
  for (const auto& c : *children) {
    if (auto r = delete_tree(std::string(path) + "/" + c.name, order, p); !r) return r;
  }
  return remove(path, p);
}

ShellResult<void> SimShell::move_out(std::string_view path, const std::filesystem::path& outside_dir, Process p) {
  auto* impl = &model_;
  (void)impl;
  auto at = parent_and_name(path);
  if (!at) return tl::unexpected(at.error());
  // The item keeps its own name outside: "a/b.txt" ends up as outside_dir/b.txt.
  return model_->move_out(at->first, at->second, outside_dir / at->second, opener(p));
}

ShellResult<void> SimShell::move_in(const std::filesystem::path& outside, std::string_view path, Process p) {
  (void)p;
  auto at = parent_and_name(path);
  if (!at) return tl::unexpected(at.error());
  auto made = model_->import_plain(at->first, at->second, outside);
  if (!made) return tl::unexpected(made.error());
  return {};
}

ShellResult<void> SimShell::copy_placeholder(std::string_view from, std::string_view to, Process p) {
  (void)p;
  auto id = resolve(from);
  if (!id) return tl::unexpected(id.error());
  auto at = parent_and_name(to);
  if (!at) return tl::unexpected(at.error());
  auto made = model_->copy_item(*id, at->first, at->second);
  if (!made) return tl::unexpected(made.error());
  return {};
}

ShellResult<void> SimShell::pin(std::string_view path, Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  return model_->set_pin(*id, kCfPinStatePinned, opener(p));
}

ShellResult<void> SimShell::unpin(std::string_view path, Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  return model_->set_pin(*id, kCfPinStateUnpinned, opener(p));
}

ShellResult<void> SimShell::clear_pin(std::string_view path, Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  return model_->set_pin(*id, kCfPinStateUnspecified, opener(p));
}

ShellResult<void> SimShell::set_readonly(std::string_view path, bool readonly, Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  auto st = model_->state(*id);
  if (!st) return tl::unexpected(st.error());
  // Starts from the present attributes so that the others survive, but keeps only the settable
  // ones, because the state also reports bits that a caller may not set. Read-only is cleared
  // first and put back only when asked for.
  std::uint32_t a = st->attributes & kSettableAttributes & ~kFileAttributeReadonly;
  if (readonly) a |= kFileAttributeReadonly;
  return model_->set_attributes(*id, a, opener(p));
}

SimShell::Hold& SimShell::Hold::operator=(Hold&& other) noexcept {
  // Without this check, assigning a Hold to itself would close its open and then forget the model.
  if (this != &other) {
    if (model_ != nullptr) model_->close(open_);
    model_ = other.model_;
    open_ = other.open_;
    // A null model marks a Hold that owns nothing, so the moved-from one does not close the open a
    // second time.
    other.model_ = nullptr;
  }
  return *this;
}

SimShell::Hold::~Hold() {
  // Uses a plain pointer, so a Hold must be dropped before the model goes away.
  if (model_ != nullptr) model_->close(open_);
}

ShellResult<SimShell::Hold> SimShell::hold_open(std::string_view path, std::uint32_t access, std::uint32_t share,
                                                Process p) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  auto opened = model_->open(*id, access, share, opener(p));
  if (!opened) return tl::unexpected(opened.error());
  return Hold(model_, *opened);
}

ShellResult<ItemView> SimShell::state(std::string_view path) {
  auto id = resolve(path);
  if (!id) return tl::unexpected(id.error());
  auto st = model_->state(*id);
  if (!st) return tl::unexpected(st.error());
  return ItemView{st->placeholder, st->identity, st->in_sync,    st->pin,
                  st->hydrated,    st->size,     st->attributes, st->is_dir};
}

ShellResult<std::vector<std::string>> SimShell::list(std::string_view folder) {
  auto id = resolve(folder);
  if (!id) return tl::unexpected(id.error());
  auto items = model_->list(*id);
  if (!items) return tl::unexpected(items.error());
  std::vector<std::string> names;
  for (auto& s : *items) names.push_back(std::move(s.name));
  return names;
}

void SimShell::settle() { model_->settle(); }

}  // namespace lockwren::platform::testing
