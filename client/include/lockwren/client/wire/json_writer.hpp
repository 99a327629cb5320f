#pragma once
// Compact JSON text, appended to a string: no white space anywhere, a comma
// between members and elements, a colon between key and value. Commas are
// placed by the writer; the caller only says what comes next. A body that
// carries a key or a token is written into a SecretString.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <lockwren/core/bytes.hpp>

namespace lockwren::client::wire {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : plain_(&out) {}
  // Reserves room at once: a body is not copied from block to block as it grows.
  explicit JsonWriter(core::SecretString& out);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; its value follows with one of the calls below.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  // A JSON string with the necessary escapes; bytes that are not UTF-8 are
  // written as U+FFFD so the output is always valid JSON.
  void string(std::string_view text);
  // Text that is already one compact JSON value.
  void raw(std::string_view json);
  // Room for such a value of size characters at the end of the output, for
  // the caller to fill in place.
  char* raw_room(std::size_t size);
  // Room for a value of size characters that fill writes from bytes. Once
  // fill_large_later() was called, a large one is filled by finish(), all of
  // them spread over the cores (a page of link payloads), and bytes must
  // stay until then; else it is filled at once.
  using Fill = void (*)(char* room, core::ByteView bytes);
  void raw_from(std::size_t size, core::ByteView bytes, Fill fill);
  void fill_large_later() { later_allowed_ = true; }
  // Fills what was left for later: the output is whole only after this.
  void finish();

 private:
  void before_value();
  void put(char c);
  void put(std::string_view text);
  void put_json_string(std::string_view text);

  std::string* plain_ = nullptr;  // exactly one of the two is set
  core::SecretString* secret_ = nullptr;
  bool need_comma_ = false;
  struct Later {
    std::size_t at;
    core::ByteView bytes;
    Fill fill;
  };
  bool later_allowed_ = false;
  std::vector<Later> later_;
  std::size_t later_size_ = 0;
};

// Appends text as a quoted JSON string, escaped as JsonWriter::string does.
void append_json_string(std::string& out, std::string_view text);
// The same into a wiping buffer, for JSON that holds secrets.
void append_json_string(core::SecretString& out, std::string_view text);

}  // namespace lockwren::client::wire
