/*
 * Turns a CoreResult into a gtest assertion result: an equal error passes, while a success or a
 * different error fails with a message that names the expected one.
 */
#pragma once
// Assertions on CoreResult values.
#include <lockwren/core/error.hpp>

#include <gtest/gtest.h>

namespace lockwren::core::testing {

template <class T>
::testing::AssertionResult fails_with(const CoreResult<T>& result, const CoreError& expected) {
  if (result) return ::testing::AssertionFailure() << "succeeded, expected " << expected;
  if (result.error() != expected) {
    return ::testing::AssertionFailure() << "failed with \"" << result.error() << "\", expected \"" << expected << "\"";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace lockwren::core::testing
