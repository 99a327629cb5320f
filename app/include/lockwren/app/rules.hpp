#pragma once
// The recovery-code challenge and the password length rule. Pure.
#include <cstdint>
#include <string_view>
#include <vector>

namespace lockwren::app {

// min(n, 2) distinct positions below n, ascending, drawn at random.
std::vector<std::uint64_t> pick_challenge(std::uint64_t n);

// Every answer equals its challenged group of the code once both are upper
// cased (full Unicode mapping), stripped of white space and "-", and read as
// Crockford ("I", "L" as "1", "O" as "0").
bool check_recovery_answers(const std::vector<std::uint64_t>& challenge, std::string_view code,
                            const std::vector<std::string>& answers);

// At least 10 Unicode scalar values.
bool password_long_enough(std::string_view password);

inline constexpr std::size_t kMinPasswordScalars = 10;

}  // namespace lockwren::app
