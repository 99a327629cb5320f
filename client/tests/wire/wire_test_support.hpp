/*
 * Supplies the checks and sample values for tests that read and write JSON wire records. The
 * accept, refuse and round-trip checks all go through parse, so they share one size limit, and
 * they report failures through GoogleTest.
 */
#pragma once
// Helpers shared by the wire-record tests.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/read_error.hpp>
#include <lockwren/client/wire/schema.hpp>
#include <lockwren/client/wire/uuid.hpp>

namespace lockwren::client::wire {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside testing_support
// for failed comparisons to show a name.
inline void PrintTo(ReadErrorKind kind, std::ostream* os) {
  // Indexed by the enumerator's numeric value, so the order here must follow ReadErrorKind.
  static constexpr const char* kNames[] = {"too_large",     "syntax",        "trailing_data",   "wrong_type",
                                           "invalid_value", "missing_field", "duplicate_field", "unknown_field",
                                           "array_length",  "too_deep"};
  *os << kNames[static_cast<int>(kind)];
}

namespace testing_support {

inline constexpr std::size_t kLimit = 1 << 20;

// Two identifiers and a 32-byte hash used throughout the tables.
inline constexpr std::string_view kIdA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kIdB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view kHash32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

// The text must be a valid identifier, since the result is dereferenced unchecked; b64 asks the
// same of its input.
inline Uuid id(std::string_view text) { return *uuid_field(text); }
inline core::Bytes b64(std::string_view text) { return *deserialize_base64url(text); }

template <class T>
ReadResult<T> parse(std::string_view json) {
  return read_json<T>(json, kLimit);
}

// Reads a document that must be accepted.
template <class T>
T accepted(std::string_view json) {
  auto result = parse<T>(json);
  EXPECT_TRUE(result.has_value()) << json << "\n -> " << (result ? "" : result.error().message);
  // A refused document has already been recorded as a failure; the default T lets the calling test
  // carry on.
  return result ? *result : T{};
}

struct Refusal {
  std::string name;
  std::string json;
  ReadErrorKind kind;
};

template <class T>
void expect_refused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse<T>(c.json);
    // ASSERT returns from the function, so a wrongly accepted document skips the remaining cases,
    // while a wrong kind does not.
    ASSERT_FALSE(result.has_value()) << c.json;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
  }
}

// Writing what was read, and reading and writing that again, changes nothing.
template <class T>
void expect_round_trip(const T& value) {
  const std::string first = to_json(value);
  auto again = parse<T>(first);
  ASSERT_TRUE(again.has_value()) << first << "\n -> " << again.error().message;
  EXPECT_EQ(*again, value) << first;
  EXPECT_EQ(to_json(*again), first);
}

// Zero levels give just inner; nested("[", "]", 3, "1") reserves 3 * 2 + 1 = 7 characters and
// returns "[[[1]]]".
inline std::string nested(std::string_view open, std::string_view close, std::size_t levels,
                          std::string_view inner = "") {
  std::string out;
  out.reserve(levels * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) out.append(open);
  out.append(inner);
  for (std::size_t i = 0; i < levels; ++i) out.append(close);
  return out;
}

}  // namespace testing_support
}  // namespace lockwren::client::wire
