#pragma once
// The server path every folder's requests start from.
#include <string>

#include <lockwren/client/api/server_api.hpp>
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::client::api {

// "/api/v1/folders/<folder>".
inline std::string folder_path(const Uuid& folder) { return "/api/v1/folders/" + wire::format_uuid(folder); }

}  // namespace lockwren::client::api
