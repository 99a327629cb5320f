#pragma once
// Diagnostics. Every event has a target, the module path of the code that
// writes it ("lockwren_sync::store"), a short lower-case Dutch message and
// named fields written as name=value after it:
//
//   log::info("lockwren_sync::engine", "verlopen leases opgeruimd", {{"aantal", n}});
//
// Field values are plain text or numbers. Nothing secret is ever logged: keys,
// tokens, passwords and plaintexts have no overload here on purpose.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lockwren::client::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  Field(std::string_view field_name, std::string_view text) : name(field_name), value(text) {}
  Field(std::string_view field_name, const char* text) : name(field_name), value(text) {}
  template <std::integral T>
  Field(std::string_view field_name, T number) : name(field_name), value(std::to_string(number)) {}

  std::string_view name;
  std::string value;
};

// Writes one event through the target's logger (created on first use).
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}

// The text of an event as it is written: the message, then " name=value" per
// field; a value with a space, a quote, '=' or a control character is quoted.
std::string format_event(std::string_view message, std::initializer_list<Field> fields);

// Collects every event written while it lives, from any thread (for tests).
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

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lockwren::client::log
