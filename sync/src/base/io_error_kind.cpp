/*
 * Turns errno values into IoErrorKind values and those into fixed names for messages. The two
 * steps chain: the switch picks a kind, and the kind's numeric value then indexes the name table.
 * Both steps fall back to Uncategorized, so neither can fail on an unknown input.
 */
#include <lockwren/sync/base/io_error_kind.hpp>

#include <array>
#include <cerrno>

namespace lockwren::sync {

namespace {

// The order must follow the numeric values of IoErrorKind, because the lookup goes by index. A
// name inserted in the middle without the same change in the enum shifts the text of each kind
// after it.
constexpr std::array<std::string_view, 44> kNames = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "FilesystemLoop",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "QuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "InProgress",
    "TooManyOpenFiles",
    "InputOutputError",
    "Other",
    "Uncategorized",
};

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  // The bounds check matters because an enum can hold a value outside its named members; such a
  // value gets the fallback name instead of a read past the table.
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : "Uncategorized";
}

// InvalidData, WriteZero, UnexpectedEof and Other have no errno here, so they reach the name table
// only when a caller picks the kind itself.
IoErrorKind io_error_kind_from_errno(int error_number) {
  switch (error_number) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so adding it as a second label would not
    // compile there.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EINPROGRESS: return IoErrorKind::InProgress;
    // EMFILE is the limit of the process and ENFILE that of the whole system; callers see one kind
    // for both.
    case EMFILE:
    case ENFILE: return IoErrorKind::TooManyOpenFiles;
    case EIO: return IoErrorKind::InputOutputError;
    // Zero ends up here too, so an unset errno still yields a kind.
    default: return IoErrorKind::Uncategorized;
  }
}

}  // namespace lockwren::sync
