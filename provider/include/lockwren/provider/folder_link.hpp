#pragma once
// The provider's face toward the host: one connected synchronised folder.
// The host reaches the reconciliation's status, notices and questions
// through it, wakes it on engine events, and stops it once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/provider/reconciliation.hpp>
#include <lockwren/provider/win/cf_error.hpp>

namespace lockwren::provider {

// The errors of connecting and stopping the folder.
struct FolderError {
  enum class Kind : std::uint8_t { root = 0, temp_dir = 1, register_ = 2, connect = 3, disconnect = 4, thread = 5 };
  Kind kind = Kind::root;
  std::optional<win::CfError> error;  // register, connect, disconnect

  // The log field `soort`: "wortel", "tijdelijke_map", ...
  std::string_view name() const {
    switch (kind) {
      case Kind::root: return "wortel";
      case Kind::temp_dir: return "tijdelijke_map";
      case Kind::register_: return "registreren";
      case Kind::connect: return "verbinden";
      case Kind::disconnect: return "verbreken";
      case Kind::thread: return "draad";
    }
    return "draad";
  }
};

class FolderLink {
 public:
  virtual ~FolderLink() = default;
  virtual ProviderStatus summary() = 0;
  // Notice codes 0-13, taken whole.
  virtual std::vector<std::uint8_t> take_notice_codes() = 0;
  virtual std::vector<SharedFolderQuestion> take_shared_folder_questions() = 0;
  virtual std::optional<std::string> discard_shared_folder(const std::string& folder_id, bool confirmed) = 0;
  // An engine event: wake the provider's loop.
  virtual void wake() = 0;
  // Idempotent. Inside callback work the stop moves to "lockwren-stoppen"
  // and this returns at once.
  virtual std::optional<FolderError> stop() = 0;
};

}  // namespace lockwren::provider
