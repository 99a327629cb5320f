#pragma once
// The shared temp-dir fixture under the sync tests' own names.
#include <lockwren/client/testing/temp_dir.hpp>

namespace lockwren::sync::test {

using client::testing::read_file;
using client::testing::TempDir;
using client::testing::write_file;

}  // namespace lockwren::sync::test
