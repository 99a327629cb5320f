// Sealed account secrets. The input is tried twice: as an envelope given to
// both openers, and as a plaintext that is sealed and then opened, so the
// plaintext check sees arbitrary bytes. A plaintext that opens must be the
// canonical 112 bytes of the secret it gave, and the secret must survive a
// recovery wrap.
#include <lockwren/core/account_secret.hpp>

#include <lockwren/core/encoder.hpp>
#include <lockwren/core/envelope.hpp>

#include <algorithm>

#include "fuzz_support.hpp"

using namespace lockwren;
using namespace lockwren::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const ByteArray<16> user = filled_id(kUserId);
  const Key32 kek = filled_key(kSymmetricKey);
  core::RecoveryCode recovery = core::RecoveryCode::from(filled_key(kRecoverySecret).view());

  (void)core::open_account_secret(input, user, kek);
  (void)core::open_recovery_wrap(input, user, recovery);

  const ByteArray<24> nonce{};
  Bytes sealed = core::seal_symmetric(kek, core::account_secret_aad(core::labels::kAccountSecret, user), nonce, input);
  auto secret = core::open_account_secret(sealed, user, kek);
  if (!secret) {
    require(secret.error() == core::CoreError::malformed());
    return 0;
  }
  core::Encoder e = core::begin_payload(core::labels::kAccountSecretPlaintext);
  e.put_bytes(secret->bytes.view().first(32));
  e.put_bytes(secret->bytes.view().subspan(32));
  core::SecretBytes canonical = std::move(e).finish_secret();
  require(canonical.size() == core::kAccountSecretPlaintextSize);
  require(canonical.view().size() == input.size() && std::equal(input.begin(), input.end(), canonical.view().begin()));

  ReplayRandom random(input);
  Bytes wrap = core::wrap_account_secret_for_recovery(*secret, user, recovery, random);
  require(wrap.size() == core::kSealedAccountSecretSize);
  auto reopened = core::open_recovery_wrap(wrap, user, recovery);
  require(reopened && *reopened == *secret);
  return 0;
}
