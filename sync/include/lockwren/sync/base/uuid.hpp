#pragma once
// 16-byte identifiers of units, nodes, users and writers. Their text form and
// random ids are the wire's (client::wire::format_uuid, new_random_uuid).
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::sync {

using Uuid = client::wire::Uuid;
using client::wire::new_random_uuid;

}  // namespace lockwren::sync
