#pragma once
// Test support: collects the events the log writes.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/client/log.hpp>

namespace lockwren::client::log {

// Collects every event written while it lives, from any thread.
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string text;
  };

  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The texts of the events of one target, in order.
  std::vector<std::string> texts(std::string_view target) const;

  // How many captures the log writes to right now.
  static std::size_t attached();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lockwren::client::log
