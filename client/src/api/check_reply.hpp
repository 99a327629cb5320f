#pragma once
// Reply checking shared by the request core and the event stream's opening.
#include <optional>

#include <lockwren/client/api/api_error.hpp>

#include "http_transport.hpp"

namespace lockwren::client::api::detail {

// None for a status from 200 to 299. Otherwise the error body read as an
// ErrorBody decides: "chain_conflict" with a 32-byte head is a chain
// conflict, anything else a server error with the body's kind, message and
// reason; without a readable ErrorBody the status table (status_error).
std::optional<ApiError> check_reply(const HttpReply& reply);

// check_reply, then whether the 2xx body came whole within its cap: a body
// over its cap is "het antwoord van de server is te groot", one cut short
// `incomplete`.
std::optional<ApiError> check_body(const HttpReply& reply, std::string_view incomplete);

// check_reply, then the 2xx body read whole: a body over its cap is
// "het antwoord van de server is te groot", one cut short `incomplete`.
ApiResult<core::Bytes> checked_body(HttpReply reply, std::string_view incomplete);

}  // namespace lockwren::client::api::detail
