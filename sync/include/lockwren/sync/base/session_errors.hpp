#pragma once
// How the engine meets the errors of others: the client library's
// ClientError, failed file calls and the core's CoreError each become a
// SyncError. The texts are finished sentences; the facade recognises some by
// their exact bytes, so none may be reworded.
#include <optional>
#include <string_view>

#include <lockwren/client/errors/client_error.hpp>
#include <lockwren/core/error.hpp>

#include <lockwren/sync/base/sync_error.hpp>

namespace lockwren::sync {

// Refused texts starting "Kon " are local failures (io, same text); ending
// "bestaat al; er is niets overschreven." the io error AlreadyExists; other
// refusals server "user". Wrong password crypto; damaged profile storage;
// not trusted needs_owner_confirmation (nil folder without context); key
// changed key_changed; integrity integrity other; transport offline; an API
// kind through sync_error_from_server_kind with the folder context.
SyncError sync_error_from_client(client::ClientError error, const std::optional<Uuid>& folder);

// io "Een lokaal bestand kon niet gelezen of geschreven worden (<kind>)."
SyncError sync_error_from_io(const std::error_code& error);

// crypto "Cryptografische controle mislukt: <core text>."
SyncError sync_crypto_error(const core::CoreError& error);

}  // namespace lockwren::sync
