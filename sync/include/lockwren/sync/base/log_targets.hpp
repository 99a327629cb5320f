#pragma once
// The log target of each part of the engine, one name per part: every file
// of a part logs under it, so one filter shows that part whole.
#include <string_view>

namespace lockwren::sync {

inline constexpr std::string_view kEngineTarget = "lockwren_sync::engine";
inline constexpr std::string_view kFetchTarget = "lockwren_sync::fetch";
inline constexpr std::string_view kMoveAcrossTarget = "lockwren_sync::move_across";
inline constexpr std::string_view kMoveRowsTarget = "lockwren_sync::store::moves";
inline constexpr std::string_view kOutboxTarget = "lockwren_sync::outbox";
inline constexpr std::string_view kProfileKeysTarget = "lockwren_sync::profile_keys";
inline constexpr std::string_view kPullTarget = "lockwren_sync::pull";
inline constexpr std::string_view kPushTarget = "lockwren_sync::push";
inline constexpr std::string_view kSessionApiTarget = "lockwren_sync::session_api";
inline constexpr std::string_view kSnapshotTarget = "lockwren_sync::snapshot";
inline constexpr std::string_view kSplitTarget = "lockwren_sync::split";
inline constexpr std::string_view kSpoolTarget = "lockwren_sync::spool";
inline constexpr std::string_view kStoreTarget = "lockwren_sync::store";
inline constexpr std::string_view kTablesTarget = "lockwren_sync::store::tables";

}  // namespace lockwren::sync
