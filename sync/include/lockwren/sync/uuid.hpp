#pragma once
// 16-byte identifiers of units, nodes, users and writers. Their text form is
// the wire's (client::wire::format_uuid / uuid_field).
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::sync {

using Uuid = client::wire::Uuid;

}  // namespace lockwren::sync
