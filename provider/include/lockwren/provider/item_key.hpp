#pragma once
// ItemKey: an item key ("unit/node") whose copies share one immutable
// string. The index names an item in its entry, its record, its place among
// its folder's children and in each child's parent: as copies of one key
// that is one string per item, not four.
//
// Reads as a const std::string&; compares and orders as its text, with any
// string. Copies may be made and dropped on any thread.
#include <atomic>
#include <compare>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace lockwren::provider {

class ItemKey {
 public:
  ItemKey() = default;
  ItemKey(std::string text);  // NOLINT(google-explicit-constructor): a key is its text
  ItemKey(std::string_view text) : ItemKey(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  ItemKey(const char* text) : ItemKey(std::string(text)) {}       // NOLINT(google-explicit-constructor)
  ItemKey(const ItemKey& other) noexcept : held_(other.held_) {
    if (held_ != nullptr) held_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ItemKey(ItemKey&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  ItemKey& operator=(ItemKey other) noexcept {
    std::swap(held_, other.held_);
    return *this;
  }
  ~ItemKey() { release(); }

  const std::string& str() const { return held_ != nullptr ? held_->text : no_text(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)
  const char* data() const { return str().data(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }

  friend bool operator==(const ItemKey& a, const ItemKey& b) { return a.held_ == b.held_ || a.str() == b.str(); }
  friend bool operator==(const ItemKey& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const ItemKey& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const ItemKey& a, const char* b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const ItemKey& a, const ItemKey& b) { return a.str() <=> b.str(); }
  friend std::strong_ordering operator<=>(const ItemKey& a, const std::string& b) { return a.str() <=> b; }
  friend std::strong_ordering operator<=>(const ItemKey& a, std::string_view b) {
    return std::string_view(a.str()) <=> b;
  }
  friend std::strong_ordering operator<=>(const ItemKey& a, const char* b) {
    return std::string_view(a.str()) <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const ItemKey& key);

 private:
  struct Held {
    std::atomic<std::size_t> refs{1};
    const std::string text;
  };
  static const std::string& no_text();
  void release() noexcept {
    if (held_ != nullptr && held_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete held_;
    held_ = nullptr;
  }
  Held* held_ = nullptr;
};

}  // namespace lockwren::provider
