// Recovery code text: the tolerant reader on arbitrary bytes. A code that
// reads must print and read back to the same secret; so must the first 16
// input bytes taken as a secret.
#include <lockwren/core/recovery_code.hpp>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

namespace {

void check_round_trip(const core::RecoveryCode& recovery) {
  core::SecretString text = core::recovery_code_text(recovery);
  require(text.size() == core::kRecoveryCodeTextSize);
  auto back = core::decode_recovery_code(text);
  require(back && *back == recovery);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto recovery = core::decode_recovery_code(text);
  if (recovery) {
    check_round_trip(*recovery);
  } else {
    require(recovery.error() == core::CoreError::bad_recovery_code());
  }
  if (size >= 16) check_round_trip(core::RecoveryCode::from(ByteView(data, 16)));
  return 0;
}
