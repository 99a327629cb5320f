#pragma once
// Diagnostics. Every event has a target, the module path of the code that
// writes it ("lockwren_sync::store"), a short lower-case Dutch message and
// named fields written as name=value after it:
//
//   log::info("lockwren_sync::engine", "verlopen leases opgeruimd", {{"aantal", n}});
//
// Field values are plain text or numbers. Nothing secret is ever logged: the
// wiping types (keys, passwords, secret texts) are refused at compile time.
// An event below the level is dropped before its fields are formatted.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <lockwren/core/bytes.hpp>

namespace lockwren::client::log {

enum class Level { trace, debug, info, warn, error };

// One name=value of an event. It only refers to its value, so it lives as an
// argument of the call that writes the event.
class Field {
 public:
  Field(std::string_view field_name, std::string_view text) noexcept
      : name(field_name), text_(text), type_(Type::text) {}
  Field(std::string_view field_name, const char* text) noexcept : Field(field_name, std::string_view(text)) {}
  template <std::integral T>
  Field(std::string_view field_name, T number) noexcept : name(field_name) {
    if constexpr (std::is_signed_v<T>) {
      signed_ = number;
      type_ = Type::signed_number;
    } else {
      unsigned_ = number;
      type_ = Type::unsigned_number;
    }
  }
  // Secrets have no text form in a log.
  Field(std::string_view, const core::SecretBytes&) = delete;
  Field(std::string_view, const core::SecretString&) = delete;
  template <std::size_t N>
  Field(std::string_view, const core::SecretArray<N>&) = delete;

  // Appends the value as it is written (before any quoting).
  void append_value(std::string& out) const;

  std::string_view name;

 private:
  enum class Type : std::uint8_t { text, signed_number, unsigned_number };
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  Type type_ = Type::text;
};

// Events below this level are dropped; info unless set.
void set_level(Level level) noexcept;
Level level() noexcept;
bool enabled(Level level) noexcept;

// Writes one event under the target's name, when its level is enabled.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}

// The text of an event as it is written: the message, then " name=value" per
// field; a value with a space, a quote, '=' or a control character is quoted.
std::string format_event(std::string_view message, std::initializer_list<Field> fields);

}  // namespace lockwren::client::log
