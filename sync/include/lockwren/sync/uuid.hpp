#pragma once
// 16-byte identifiers of units, nodes, users and writers.
#include <string>

#include "lockwren/core/bytes.hpp"
#include "lockwren/core/random.hpp"

namespace lockwren::sync {

using Uuid = core::ByteArray<16>;

// Hyphenated lower-case text, 36 characters (8-4-4-4-12 hex digits).
std::string uuid_text(const Uuid& id);

// A random (version 4, RFC 4122 variant) id.
Uuid new_random_uuid(core::RandomSource& random = core::system_random());

}  // namespace lockwren::sync
