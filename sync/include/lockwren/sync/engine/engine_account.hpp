#pragma once
// The chain layer's view of the engine's account, from the keys it holds.
#include <lockwren/client/tree/account_context.hpp>

namespace lockwren::sync {

struct EngineKeys;

// Ids, account secret, writer key and certificate, known heads and pins. A
// certificate that does not decode stays empty and is refused by the change
// builder, as everywhere a link would be signed with it.
client::tree::AccountContext account_of_keys(const EngineKeys& keys);

}  // namespace lockwren::sync
