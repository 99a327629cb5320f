// The one reader of every wire record: a SAX handler over nlohmann-json's
// iterative parser. Neither the parser nor this handler recurses, so a hostile
// body nested a million levels deep costs memory in proportion to its size and
// no stack: values taken in stop at level 127, skipped values are only counted.
#include <atomic>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <lockwren/client/in_parallel.hpp>
#include <lockwren/client/wire/base64url.hpp>
#include <lockwren/client/wire/json_value.hpp>
#include <lockwren/client/wire/schema.hpp>

#include "scalar_text.hpp"

namespace lockwren::client::wire {
namespace {

using Type = JsonScalar::Type;
constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

struct Slot {
  const Form* form = nullptr;
  void* target = nullptr;
};

struct Frame {
  enum class Kind : std::uint8_t { object_record, array_record, list, any };
  Kind kind;
  const Form* form;
  void* target;
  const RecordSpec* spec = nullptr;
  std::uint64_t seen = 0;                        // records: the fields given so far
  std::size_t next = 0;                          // array_record: the next field
  std::size_t current = kNoField;                // records: the field being read, for error paths
  std::set<std::string, std::less<>> unknown{};  // object_record: keys that named no field
  std::vector<JsonValue*> nodes{};               // any: the open containers, innermost last
  std::string key{};                             // any: the key of the next member
};

// Numbers beyond the range of a double, which the parser refuses before a
// skip could pass over them: by their place among the document's numbers.
struct Blanked {
  std::size_t ordinal;
  std::size_t start;
  std::size_t end;  // byte offset after the number
};

// Long strings of plain ASCII without escapes (the base64url byte fields),
// by their place among the document's strings, keys included. The parser's
// lexer copies a string character by character; it is given "" in their
// place and the reader takes their text from the document at once.
struct Lifted {
  std::size_t ordinal;
  std::size_t start;         // the first character after the opening quote
  std::size_t end;           // the closing quote
  std::size_t shadow_start;  // start in the text the parser reads
};
constexpr std::size_t kLiftedSize = 256;
// In a document that holds secrets every plain string is lifted.
constexpr std::size_t kSecretLiftedSize = 1;

struct Scan {
  std::vector<Blanked> blanked;
  std::vector<Lifted> lifted;
  // By lifted string: its base64url reading, for those read ahead.
  std::vector<std::optional<ReadResult<core::Bytes>>> decoded;
};

// Lifted strings this long are read as base64url ahead, on every core, when
// they add up to enough to be worth the threads (a changes page's payloads).
constexpr std::size_t kDecodeAheadSize = 4096;
constexpr std::size_t kDecodeAheadTotal = std::size_t{1} << 20;

void decode_ahead(std::string_view text, Scan& scan) {
  std::vector<std::size_t> long_ones;
  std::size_t total = 0;
  for (std::size_t i = 0; i < scan.lifted.size(); ++i) {
    const std::size_t size = scan.lifted[i].end - scan.lifted[i].start;
    if (size < kDecodeAheadSize) continue;
    long_ones.push_back(i);
    total += size;
  }
  if (total < kDecodeAheadTotal) return;
  scan.decoded.resize(scan.lifted.size());
  in_parallel(long_ones.size(), 1, [&](std::size_t k) {
    const Lifted& l = scan.lifted[long_ones[k]];
    scan.decoded[long_ones[k]] = deserialize_base64url(text.substr(l.start, l.end - l.start));
  });
}

class Reader {
 public:
  Reader(const Form& root, void* target, std::string_view text, Scan& scan)
      : root_{&root, target}, text_(text), blanked_(scan.blanked), lifted_(scan.lifted), decoded_(scan.decoded) {}

  const std::optional<ReadError>& error() const { return error_; }

  // nlohmann-json SAX interface.
  bool null() {
    JsonScalar v;
    v.type = Type::null;
    return scalar(v);
  }
  bool boolean(bool b) {
    JsonScalar v;
    v.type = Type::boolean;
    v.boolean = b;
    return scalar(v);
  }
  bool number_integer(std::int64_t n) {
    if (!number_allowed()) return false;
    // The parser reports only numbers written with a minus sign here.
    JsonScalar v;
    v.type = Type::negative_number;
    v.negative_number = n;
    return scalar(v);
  }
  bool number_unsigned(std::uint64_t n) {
    if (!number_allowed()) return false;
    JsonScalar v;
    v.type = Type::unsigned_number;
    v.unsigned_number = n;
    return scalar(v);
  }
  bool number_float(double d, const std::string& text) {
    if (!number_allowed()) return false;
    JsonScalar v;
    v.type = Type::float_number;
    v.float_number = d;
    v.number_text = text;
    return scalar(v);
  }
  bool string(std::string& s) {
    JsonScalar v;
    v.type = Type::string;
    v.text = &s;
    v.view = s;
    if (auto in_place = lifted_text()) {
      v.view = *in_place;
      v.lifted = true;
      if (const std::size_t at = next_lifted_ - 1; at < decoded_.size() && decoded_[at]) v.decoded = &*decoded_[at];
    }
    return scalar(v);
  }
  bool binary(JsonValue::binary_t&) { return fail(ReadErrorKind::syntax, "ongeldige JSON"); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name);
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    position = document_position(position);
    if (started_ && frames_.empty() && skip_depth_ == 0) {
      return fail(ReadErrorKind::trailing_data, "tekens na het document bij byte " + std::to_string(position));
    }
    return fail(ReadErrorKind::syntax, "ongeldige JSON bij byte " + std::to_string(position));
  }

 private:
  // The document's text of a lifted string; every string counts for the ordinal.
  std::optional<std::string_view> lifted_text() {
    const std::size_t ordinal = strings_++;
    if (next_lifted_ >= lifted_.size() || lifted_[next_lifted_].ordinal != ordinal) return std::nullopt;
    const Lifted& l = lifted_[next_lifted_++];
    return text_.substr(l.start, l.end - l.start);
  }
  // A lifted string gets its text back.
  void unlift(std::string& s) {
    if (auto in_place = lifted_text()) s.assign(*in_place);
  }
  // A byte offset in the text the parser read, as an offset in the document.
  std::size_t document_position(std::size_t position) const {
    for (const Lifted& l : lifted_) {
      if (l.shadow_start >= position) break;
      position += l.end - l.start;
    }
    return position;
  }
  // A blanked number is refused wherever its value would be taken in.
  bool number_allowed() {
    const std::size_t ordinal = numbers_++;
    if (next_blanked_ >= blanked_.size() || blanked_[next_blanked_].ordinal != ordinal) return true;
    const std::size_t end = blanked_[next_blanked_++].end;
    if (skip_depth_ > 0 || skip_next_) return true;
    return fail(ReadErrorKind::syntax, "ongeldige JSON bij byte " + std::to_string(end));
  }
  bool scalar(JsonScalar& value);
  bool open(bool object);
  bool close();
  bool next_slot(Slot& slot);
  bool unwrap_optional(Slot& slot);
  JsonValue* place_in_any(JsonValue&& value);
  bool fail(ReadErrorKind kind, std::string message);
  bool wrong_type(std::string_view found, const Form& form);
  std::string path() const;

  Slot root_;
  bool started_ = false;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;       // open containers that are taken in
  bool skip_next_ = false;      // the next value belongs to a key that names no field
  std::size_t skip_depth_ = 0;  // open containers inside a skipped value
  std::optional<ReadError> error_;
  std::string_view text_;
  const std::vector<Blanked>& blanked_;
  std::size_t next_blanked_ = 0;
  std::size_t numbers_ = 0;
  const std::vector<Lifted>& lifted_;
  std::vector<std::optional<ReadResult<core::Bytes>>>& decoded_;
  std::size_t next_lifted_ = 0;
  std::size_t strings_ = 0;
};

bool plain_ascii(std::string_view text) {
  unsigned char low = 0x7f;
  unsigned char high = 0;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    low = u < low ? u : low;
    high = u > high ? u : high;
  }
  return low >= 0x20 && high < 0x80;
}

// The number starting at i, which is moved past it; blanked when a double
// cannot hold it, as the parser's own strtod would find.
void scan_number(std::string_view text, std::size_t& i, std::size_t ordinal, Scan& out) {
  const std::size_t start = i;
  bool exponent = false;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) ||
                             std::string_view(".eE+-").find(text[i]) != std::string_view::npos)) {
    exponent = exponent || text[i] == 'e' || text[i] == 'E';
    ++i;
  }
  if (exponent || i - start > 300) {
    const std::string number(text.substr(start, i - start));
    if (!std::isfinite(std::strtod(number.c_str(), nullptr))) {
      out.blanked.push_back({ordinal, start, i});
    }
  }
}

// A byte outside the strings at i, moved past: a number is scanned, any
// other byte passed over.
void scan_outside_strings(std::string_view text, std::size_t& i, std::size_t& ordinal, Scan& out) {
  const char c = text[i];
  if (c != '-' && (c < '0' || c > '9')) {
    ++i;
    return;
  }
  scan_number(text, i, ordinal++, out);
}

// The string of the given ordinal between start and end, lifted out when it
// is long enough and plain: no escape, nothing outside printable ASCII.
void lift_if_plain(std::string_view text, std::size_t strings, std::size_t start, std::size_t end, bool escaped,
                   std::size_t lift_from, Scan& out) {
  if (!escaped && end - start >= lift_from && plain_ascii(text.substr(start, end - start))) {
    out.lifted.push_back({strings, start, end, 0});
  }
}

// The numbers a double cannot hold, found as the parser's own strtod would,
// and the strings to lift.
Scan scan_document(std::string_view text, std::size_t lift_from) {
  Scan out;
  std::size_t ordinal = 0;
  std::size_t strings = 0;
  std::size_t i = 0;
  const char* data = text.data();
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = ++i;
      bool escaped = false;
      const char* quote = nullptr;
      for (;;) {
        if (i >= text.size()) return out;
        if (quote == nullptr || quote < data + i) {
          quote = static_cast<const char*>(std::memchr(data + i, '"', text.size() - i));
          if (quote == nullptr) return out;
        }
        const auto* escape = static_cast<const char*>(std::memchr(data + i, '\\', quote - (data + i)));
        if (escape == nullptr) {
          i = static_cast<std::size_t>(quote - data) + 1;
          break;
        }
        escaped = true;
        i = static_cast<std::size_t>(escape - data) + 2;
      }
      lift_if_plain(text, strings, start, i - 1, escaped, lift_from, out);
      ++strings;
      continue;
    }
    scan_outside_strings(text, i, ordinal, out);
  }
  return out;
}

// The scan of a large document that holds no secrets, with the long strings'
// own checks (no escape, plain ASCII, hence no NUL) left to the pass that
// reads them as base64url on every core: the caller's thread only looks for
// quotes and at the bytes between the strings. Nullopt when the text holds
// a NUL, a string left open or a long string that fails those checks: the
// caller then takes the careful road, which comes to the same answer.
std::optional<Scan> scan_large_document(std::string_view text) {
  Scan out;
  std::size_t ordinal = 0;
  std::size_t strings = 0;
  std::size_t i = 0;
  const char* data = text.data();
  std::vector<std::size_t> long_ones;
  std::size_t total = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\0') return std::nullopt;
    if (c == '"') {
      const std::size_t start = ++i;
      const auto* quote = static_cast<const char*>(std::memchr(data + i, '"', text.size() - i));
      if (quote == nullptr) return std::nullopt;
      std::size_t end = static_cast<std::size_t>(quote - data);
      if (end - start >= kDecodeAheadSize) {
        // Taken as plain up to the first quote; the pass below checks it.
        long_ones.push_back(out.lifted.size());
        out.lifted.push_back({strings, start, end, 0});
        total += end - start;
      } else {
        bool escaped = false;
        for (;;) {
          if (quote < data + i) {
            quote = static_cast<const char*>(std::memchr(data + i, '"', text.size() - i));
            if (quote == nullptr) return std::nullopt;
          }
          const auto* escape = static_cast<const char*>(std::memchr(data + i, '\\', quote - (data + i)));
          if (escape == nullptr) break;
          escaped = true;
          i = static_cast<std::size_t>(escape - data) + 2;
          if (i >= text.size()) return std::nullopt;
        }
        end = static_cast<std::size_t>(quote - data);
        if (std::memchr(data + start, '\0', end - start) != nullptr) return std::nullopt;
        lift_if_plain(text, strings, start, end, escaped, kLiftedSize, out);
      }
      i = end + 1;
      ++strings;
      continue;
    }
    scan_outside_strings(text, i, ordinal, out);
  }
  if (total < kDecodeAheadTotal) return std::nullopt;
  // A long string that reads as base64url is all alphabet: no escape, no
  // quote and no byte outside plain ASCII. One that does not is checked.
  std::atomic<bool> fits = true;
  out.decoded.resize(out.lifted.size());
  in_parallel(long_ones.size(), 1, [&](std::size_t k) {
    const Lifted& l = out.lifted[long_ones[k]];
    const std::string_view string = text.substr(l.start, l.end - l.start);
    auto& decoded = out.decoded[long_ones[k]];
    decoded = deserialize_base64url(string);
    if (!*decoded && (string.find('\\') != std::string_view::npos || !plain_ascii(string))) fits = false;
  });
  if (!fits) return std::nullopt;
  return out;
}

// The text the parser reads: blanked numbers as "0" and spaces, lifted
// strings empty. Records where each lifted string starts in it.
std::string shadow_text(std::string_view text, Scan& scan) {
  std::string out;
  std::size_t lifted_bytes = 0;
  for (const Lifted& l : scan.lifted) lifted_bytes += l.end - l.start;
  out.reserve(text.size() - lifted_bytes);
  std::size_t at = 0;
  std::size_t b = 0;
  std::size_t l = 0;
  while (b < scan.blanked.size() || l < scan.lifted.size()) {
    if (l >= scan.lifted.size() || (b < scan.blanked.size() && scan.blanked[b].start < scan.lifted[l].start)) {
      const Blanked& n = scan.blanked[b++];
      out.append(text.substr(at, n.start - at));
      out.push_back('0');
      out.append(n.end - n.start - 1, ' ');
      at = n.end;
    } else {
      Lifted& s = scan.lifted[l++];
      out.append(text.substr(at, s.start - at));
      s.shadow_start = out.size();
      at = s.end;
    }
  }
  out.append(text.substr(at));
  return out;
}

JsonValue scalar_value(JsonScalar& v) {
  switch (v.type) {
    case Type::null: return JsonValue(nullptr);
    case Type::boolean: return JsonValue(v.boolean);
    case Type::unsigned_number: return JsonValue(v.unsigned_number);
    case Type::negative_number: return JsonValue(v.negative_number);
    case Type::float_number: return JsonValue(v.float_number);
    case Type::string: return v.lifted ? JsonValue(std::string(v.view)) : JsonValue(std::move(*v.text));
  }
  return JsonValue();
}

bool Reader::fail(ReadErrorKind kind, std::string message) {
  if (!error_) {
    const std::string where = path();
    error_ = ReadError{kind, where.empty() ? std::move(message) : where + ": " + message};
  }
  return false;
}

bool Reader::wrong_type(std::string_view found, const Form& form) {
  const std::string expected = form.kind == Form::Kind::record ? "struct " + std::string(form.record().name)
                                                               : std::string(form.expected);
  return fail(ReadErrorKind::wrong_type, "ongeldig type: " + std::string(found) + ", verwacht " + expected);
}

std::string Reader::path() const {
  std::string out;
  for (const Frame& f : frames_) {
    switch (f.kind) {
      case Frame::Kind::object_record:
      case Frame::Kind::array_record:
        if (f.current != kNoField) {
          if (!out.empty()) out.push_back('.');
          out.append(f.spec->fields[f.current].name);
        }
        break;
      case Frame::Kind::list: {
        std::size_t count = 0;
        while (f.form->get(f.target, count) != nullptr) ++count;
        if (count > 0) out += "[" + std::to_string(count - 1) + "]";
        break;
      }
      case Frame::Kind::any: return out;
    }
  }
  return out;
}

// Where the value that starts now goes.
bool Reader::next_slot(Slot& slot) {
  if (frames_.empty()) {
    started_ = true;
    slot = root_;
    return true;
  }
  Frame& top = frames_.back();
  switch (top.kind) {
    case Frame::Kind::object_record: {
      const FieldSpec& f = top.spec->fields[top.current];
      slot = {&f.form(), f.member(top.target)};
      return true;
    }
    case Frame::Kind::array_record: {
      if (top.next >= top.spec->fields.size()) {
        top.current = kNoField;
        return fail(ReadErrorKind::array_length, "te veel elementen voor struct " + std::string(top.spec->name));
      }
      top.current = top.next++;
      top.seen |= std::uint64_t{1} << top.current;
      const FieldSpec& f = top.spec->fields[top.current];
      slot = {&f.form(), f.member(top.target)};
      return true;
    }
    case Frame::Kind::list: slot = {&top.form->element(), top.form->emplace(top.target)}; return true;
    case Frame::Kind::any: break;
  }
  assert(false && "values inside an any-value never ask for a slot");
  return false;
}

// A non-null value for an optional field engages it.
bool Reader::unwrap_optional(Slot& slot) {
  while (slot.form->kind == Form::Kind::optional) {
    slot = {&slot.form->element(), slot.form->emplace(slot.target)};
  }
  return true;
}

JsonValue* Reader::place_in_any(JsonValue&& value) {
  Frame& top = frames_.back();
  JsonValue* parent = top.nodes.back();
  if (parent->is_array()) {
    parent->push_back(std::move(value));
    return &parent->back();
  }
  JsonValue& member = (*parent)[top.key];  // a repeated name keeps its last value
  member = std::move(value);
  return &member;
}

bool Reader::scalar(JsonScalar& value) {
  if (skip_depth_ > 0) return true;
  if (skip_next_) {
    skip_next_ = false;
    return true;
  }
  if (!frames_.empty() && frames_.back().kind == Frame::Kind::any) {
    place_in_any(scalar_value(value));
    return true;
  }
  Slot slot;
  if (!next_slot(slot)) return false;
  if (slot.form->kind == Form::Kind::optional) {
    if (value.type == Type::null) return true;  // none
    unwrap_optional(slot);
  }
  switch (slot.form->kind) {
    case Form::Kind::scalar:
      if (auto taken = slot.form->take(value, slot.target); !taken) {
        return fail(taken.error().kind, std::move(taken.error().message));
      }
      return true;
    case Form::Kind::any: *static_cast<JsonValue*>(slot.target) = scalar_value(value); return true;
    default: return wrong_type(detail::describe_scalar(value), *slot.form);
  }
}

bool Reader::open(bool object) {
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  if (skip_next_) {
    skip_next_ = false;
    skip_depth_ = 1;
    return true;
  }
  const std::string_view found = object ? "een object" : "een lijst";
  if (!frames_.empty() && frames_.back().kind == Frame::Kind::any) {
    if (depth_ >= kMaxDepth) return fail(ReadErrorKind::too_deep, "te diep genest");
    JsonValue* node = place_in_any(object ? JsonValue::object() : JsonValue::array());
    frames_.back().nodes.push_back(node);
    ++depth_;
    return true;
  }
  Slot slot;
  if (!next_slot(slot)) return false;
  unwrap_optional(slot);
  const Form& form = *slot.form;
  const bool fits = form.kind == Form::Kind::any || (form.kind == Form::Kind::list && !object) ||
                    (form.kind == Form::Kind::record && !(object && form.record().shape == Shape::pair));
  if (!fits) return wrong_type(found, form);
  if (depth_ >= kMaxDepth) return fail(ReadErrorKind::too_deep, "te diep genest");
  ++depth_;
  switch (form.kind) {
    case Form::Kind::record: {
      const RecordSpec& spec = form.record();
      assert(spec.fields.size() <= 64);
      frames_.push_back(Frame{.kind = object ? Frame::Kind::object_record : Frame::Kind::array_record,
                              .form = &form,
                              .target = slot.target,
                              .spec = &spec});
      return true;
    }
    case Form::Kind::list:
      frames_.push_back(Frame{.kind = Frame::Kind::list, .form = &form, .target = slot.target});
      return true;
    default: {
      auto* root = static_cast<JsonValue*>(slot.target);
      *root = object ? JsonValue::object() : JsonValue::array();
      Frame frame{.kind = Frame::Kind::any, .form = &form, .target = slot.target};
      frame.nodes.push_back(root);
      frames_.push_back(std::move(frame));
      return true;
    }
  }
}

bool Reader::close() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  Frame& top = frames_.back();
  switch (top.kind) {
    case Frame::Kind::object_record:
      top.current = kNoField;
      for (std::size_t i = 0; i < top.spec->fields.size(); ++i) {
        const FieldSpec& f = top.spec->fields[i];
        if (f.presence == Presence::required && (top.seen & (std::uint64_t{1} << i)) == 0) {
          return fail(ReadErrorKind::missing_field, "ontbrekend veld `" + std::string(f.name) + "`");
        }
      }
      break;
    case Frame::Kind::array_record:
      top.current = kNoField;
      for (std::size_t i = top.next; i < top.spec->fields.size(); ++i) {
        if (top.spec->fields[i].presence == Presence::required) {
          return fail(ReadErrorKind::array_length, "te weinig elementen voor struct " + std::string(top.spec->name));
        }
      }
      break;
    case Frame::Kind::list: break;
    case Frame::Kind::any:
      top.nodes.pop_back();
      --depth_;
      if (top.nodes.empty()) frames_.pop_back();
      return true;
  }
  frames_.pop_back();
  --depth_;
  return true;
}

bool Reader::key(std::string& name) {
  unlift(name);
  if (skip_depth_ > 0) return true;
  Frame& top = frames_.back();
  if (top.kind == Frame::Kind::any) {
    top.key = std::move(name);
    return true;
  }
  const auto& fields = top.spec->fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != name) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((top.seen & bit) != 0) {
      top.current = kNoField;
      return fail(ReadErrorKind::duplicate_field, "dubbel veld `" + name + "`");
    }
    top.seen |= bit;
    top.current = i;
    return true;
  }
  top.current = kNoField;
  if (top.spec->unknown_keys == UnknownKeys::refuse) {
    return fail(ReadErrorKind::unknown_field, "onbekend veld `" + name + "`");
  }
  if (!top.unknown.insert(name).second) {
    return fail(ReadErrorKind::duplicate_field, "dubbel veld `" + name + "`");
  }
  skip_next_ = true;
  return true;
}

}  // namespace

tl::expected<void, ReadError> read_document(std::string_view json, std::size_t max_bytes, const Form& form,
                                            void* target) {
  if (json.size() > max_bytes) {
    return tl::unexpected(
        ReadError{ReadErrorKind::too_large, "het document is groter dan " + std::to_string(max_bytes) + " bytes"});
  }
  // The parser would pass over a byte-order mark; it is not white space.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return tl::unexpected(ReadError{ReadErrorKind::syntax, "ongeldige JSON bij byte 1"});
  }
  // The parser's lexer takes a NUL byte for the end of the input, which would
  // let anything after it through. JSON has no raw NUL anywhere, so the parser
  // only sees the text before the first one, and a NUL after a whole document
  // is trailing data.
  //
  // An unknown member is skipped whatever number it holds: such numbers are
  // blanked to "0" and spaces, the reader refuses them where they would be
  // taken in. Long plain strings are lifted out; the reader puts them back
  // and reports positions in the document. A large document holding no NUL
  // is scanned whole at once, without the search for one.
  const bool secrets = form.kind == Form::Kind::record && form.record().holds_secrets;
  std::size_t nul = std::string_view::npos;
  std::string_view text = json;
  std::optional<Scan> scanned;
  if (!secrets && json.size() >= kDecodeAheadTotal) scanned = scan_large_document(json);
  if (!scanned) {
    nul = json.find('\0');
    text = json.substr(0, nul);
    scanned = scan_document(text, secrets ? kSecretLiftedSize : kLiftedSize);
    if (!secrets) decode_ahead(text, *scanned);
  }
  Scan& scan = *scanned;
  std::string shadow;
  std::string_view parsed_text = text;
  if (!scan.blanked.empty() || !scan.lifted.empty()) {
    shadow = shadow_text(text, scan);
    parsed_text = shadow;
  }
  Reader reader(form, target, text, scan);
  const bool parsed = JsonValue::sax_parse(parsed_text.data(), parsed_text.data() + parsed_text.size(), &reader,
                                           JsonValue::input_format_t::json, true, false);
  if (reader.error()) return tl::unexpected(*reader.error());
  if (!parsed) return tl::unexpected(ReadError{ReadErrorKind::syntax, "ongeldige JSON"});
  if (nul != std::string_view::npos) {
    return tl::unexpected(
        ReadError{ReadErrorKind::trailing_data, "tekens na het document bij byte " + std::to_string(nul + 1)});
  }
  return {};
}

}  // namespace lockwren::client::wire
