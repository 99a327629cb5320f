/*
 * Turns key derivation parameters into labelled bytes and back, with the same field order in both
 * functions. Decoding does not judge whether memory, iterations and lanes are within range; that
 * is the task of kdf_params_usable, before Argon2id runs.
 */
#include <lockwren/core/kdf_params.hpp>

#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/labels.hpp>

namespace lockwren::core {

Bytes kdf_params_payload(const KdfParams& params) {
  Encoder e = begin_payload(labels::kKdfParams, kKdfParamsPayloadSize);
  e.put_u8(params.algorithm);
  e.put_u32(params.memory_kib);
  e.put_u32(params.iterations);
  e.put_u32(params.lanes);
  e.put_bytes(params.salt);
  return std::move(e).finish();
}

CoreResult<KdfParams> decode_kdf_params(ByteView bytes) {
  Decoder d(bytes);
  KdfParams params;
  bool read = d.label(labels::kKdfParams) && d.u8(params.algorithm) && d.u32(params.memory_kib) &&
              d.u32(params.iterations) && d.u32(params.lanes) && d.fixed_bytes(params.salt);
  if (!read || !d.finish()) return tl::unexpected(CoreError::malformed());
  return params;
}

}  // namespace lockwren::core
