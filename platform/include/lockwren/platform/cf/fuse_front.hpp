#pragma once
// FuseFront: the sync-root model mounted on its root folder as a FUSE 3 file
// system, so that ordinary programs see placeholders with their logical
// sizes, `cat` hydrates, `rm` and `mv` ask the provider first.
//
// Lifecycle: mount_fuse_face is the model's MountFaceFactory
// (install_mount_face(&mount_fuse_face) once, in the program that mounts).
// At connect it clears a mount a crashed host left on the root (stat gives
// ENOTCONN), moves entries left in the unmounted folder into the model as
// plain items (links, devices and names the folder refuses go to a sibling
// "<root> (niet meegenomen YYYY-MM-DD)"), and mounts. MountedFace::unmount
// detaches the mount and serves until the kernel lets go, at most 5 s.
// Caching: the kernel never answers a request the model must see: no
// writeback cache, page cache dropped at every open, entry and attribute
// timeouts 1 s (0 for a name in another case than the stored one), no
// negative entries; changes made outside the mount invalidate the kernel's
// entries on the thread "fuse-melding". Closes send no FLUSH: every write is
// in the model when it returns.
// Re-entry: a request from this process itself is refused with EDEADLK and
// logged ("eigen koppeling aangeraakt"): the process reaches its files only
// through the seam, so such a request would otherwise wait on itself.
// Errors: a missing /dev/fuse or a refused mount gives kErrorNotSupported.
// Extended attributes: "user.lockwren.pin" reads and sets the pin ("pinned",
// "unpinned", "none"); "user.lockwren.state" reads the placeholder state as
// words joined by ','; others are not supported.
#include <filesystem>
#include <memory>

#include <tl/expected.hpp>

#include <lockwren/platform/cf/sync_root_model.hpp>

namespace lockwren::platform::cf {

inline constexpr std::string_view kPinAttribute = "user.lockwren.pin";
inline constexpr std::string_view kStateAttribute = "user.lockwren.state";

// The model must outlive the returned face.
CfResult<std::unique_ptr<MountedFace>> mount_fuse_face(SyncRootModel& model);

// Clears a mount a crashed host left on `root`, as connect does, for a
// caller that must look at the folder before it connects: whether one was
// cleared, or the errno.
tl::expected<bool, int> clear_stale_root_mount(const std::filesystem::path& root);

// Whether something is mounted on `path`, read from the mount table so that
// no request reaches the mount (this process's own mount refuses it).
bool is_mount_point(const std::filesystem::path& path);

}  // namespace lockwren::platform::cf
