#pragma once
// The words of a refused membership link: the core's reason for refusing it
// locally, and the server's reasons that need a hint of what to do.
#include <lockwren/client/api/api_error.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/core/error.hpp>

namespace lockwren::client {

// Refused with the sentence for the core error's reason.
ClientError writer_check_message(const core::CoreError& error);

// client_error_from_api, with a hint after the message for the server
// reasons "new-owner-writer", "unknown-account" and "revoked-device-writer".
ClientError writer_check_error(api::ApiError error);

}  // namespace lockwren::client
