/*
 * Loads test fixtures by reading a whole file as bytes and splitting its text into key and value
 * records. Values stay text until a caller turns them into bytes with the hex helper, which also
 * serves literals in tests. A file that cannot be opened or a malformed hex string throws, so a
 * broken fixture stops the test instead of passing as empty data.
 */
#pragma once
// Reads the known-answer files under tests/data.
#include <lockwren/core/bytes.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lockwren::core::testing {

inline std::string read_test_file(const std::string& name) {
  std::ifstream in(std::string(LOCKWREN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Bytes hex(std::string_view text) {
  Bytes out;
  if (!from_hex(text, out)) throw std::runtime_error("bad hex in test data");
  return out;
}

// "key: value" records whose values may wrap onto following lines; a record
// ends at a blank line or a section heading.
using KatRecord = std::map<std::string, std::string>;

inline std::vector<KatRecord> read_kat_records(const std::string& name, char separator) {
  std::istringstream in(read_test_file(name));
  std::vector<KatRecord> records(1);
  std::string line, last_key;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      // Opens a new record only if the current one has content, so several blank lines or headings
      // in a row leave no empty records.
      if (!records.back().empty()) records.emplace_back();
      // Without this, a hex line after the break would be appended under the old key in the new
      // record.
      last_key.clear();
      continue;
    }
    auto pos = line.find(separator);
    // For example, "key: 0a0b" followed by "0c" gives "0a0b0c".
    bool is_hex_continuation = pos == std::string::npos && !last_key.empty() &&
                               line.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (is_hex_continuation) {
      records.back()[last_key] += line;
      continue;
    }
    if (pos == std::string::npos) continue;
    auto trim = [](std::string s) {
      auto b = s.find_first_not_of(" \t");
      auto e = s.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    last_key = trim(line.substr(0, pos));
    records.back()[last_key] = trim(line.substr(pos + 1));
  }
  if (records.back().empty()) records.pop_back();
  return records;
}

}  // namespace lockwren::core::testing
