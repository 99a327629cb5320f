#pragma once
// The builders with which every check of server data in the folder-chain
// code reports: a refusal or an integrity failure carrying a complete Dutch
// sentence, a changed key, or a key that still needs the user's confirmation.
#include <lockwren/client/errors/client_error.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lockwren::client {

// Loading and writing both refuse an account that left the folder.
inline constexpr std::string_view kNoLongerMemberText = "Je bent geen lid (meer) van deze map.";

inline ClientError refused_error(std::string_view text) { return ClientError::Refused{std::string(text)}; }

inline ClientError integrity_error(std::string_view text) { return ClientError::Integrity{std::string(text)}; }

inline ClientError key_changed_error(const core::ByteArray<16>& user_id, std::optional<std::string> name) {
  return ClientError::KeyChanged{std::move(name), user_id};
}

// Created with flag 0; the loader adds the folder's name.
inline ClientError not_trusted_error(std::string fingerprint, const core::ByteArray<16>& user_id) {
  return ClientError::NotTrusted{std::move(fingerprint), std::nullopt, user_id, 0};
}

}  // namespace lockwren::client
