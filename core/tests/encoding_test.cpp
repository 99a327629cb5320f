// The Encoder's bytes and the Decoder's strictness, on a sample record that
// uses every field kind.
#include <lockwren/core/decoder.hpp>
#include <lockwren/core/encoder.hpp>
#include <lockwren/core/faults.hpp>
#include <lockwren/core/labels.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core_result.hpp"
#include "test_data.hpp"

namespace lockwren::core::encoding_test {
namespace {

using testing::fails_with;
using testing::hex;

// Has a field for each kind of write and read. The order of encode, decode, kSampleHex and the
// byte offsets in the tests below hang together, so they have to change together.
struct Sample {
  ByteArray<16> id{};
  std::uint64_t number = 0;
  ByteArray<32> hash{};
  std::optional<std::uint32_t> extra;
  std::uint8_t role = 1;             // 1 to 3
  std::vector<std::uint32_t> items;  // at most 4
  Bytes blob;
  friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr std::string_view kLabel = labels::kHead;

Bytes encode(const Sample& s) {
  Encoder e = begin_payload(kLabel);
  e.put_id(s.id);
  e.put_u64(s.number);
  e.put_bytes(s.hash);
  e.put_flag(s.extra.has_value());
  // The value follows a set flag. When it is absent, the flag's zero byte stands alone and the
  // record is four bytes shorter.
  if (s.extra) e.put_u32(*s.extra);
  e.put_u8(s.role);
  e.put_count(s.items.size(), faults::kPayloadTooLarge);
  for (auto item : s.items) e.put_u32(item);
  e.put_bytes(s.blob);
  return std::move(e).finish();
}

// Reads in encode's order. A failed read makes later reads fail too, so the middle steps may
// ignore their results and finish() decides at the end; it also refuses bytes left over.
CoreResult<Sample> decode(ByteView input) {
  Decoder d(input);
  Sample s;
  bool present = false;
  std::uint32_t n = 0;
  ByteView blob;
  if (!(d.label(kLabel) && d.id(s.id) && d.u64(s.number) && d.fixed_bytes(s.hash) && d.flag(present))) {
    return tl::unexpected(CoreError::malformed());
  }
  if (present) {
    std::uint32_t extra = 0;
    if (d.u32(extra)) s.extra = extra;
  }
  // count refuses more than 4 items before the loop starts, so a huge count cannot drive it.
  if (d.enumeration(s.role, 1, 3) && d.count(n, 4)) {
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t item = 0;
      if (!d.u32(item)) break;
      s.items.push_back(item);
    }
  }
  d.bytes(blob);
  if (auto done = d.finish(); !done) return tl::unexpected(done.error());
  // blob is a view and not a copy, so its bytes are copied into the sample, after finish() has
  // confirmed the reads.
  s.blob.assign(blob.begin(), blob.end());
  return s;
}

// The bytes differ within the id and the number so that a wrong byte order shows, and 0xffffffff
// is the largest item a u32 holds.
Sample sample() {
  Sample s;
  for (int i = 0; i < 16; ++i) s.id[i] = static_cast<std::uint8_t>(0xa0 + i);
  s.number = 0x0102030405060708ull;
  s.hash.fill(0x33);
  s.extra = 0xdeadbeef;
  s.role = 2;
  s.items = {1, 0xffffffff};
  s.blob = {'x', 'y', 'z'};
  return s;
}

const char* const kSampleHex =
    "00000010"
    "6c6f636b7772656e2f76312f68656164"  // label
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"  // id, raw
    "0102030405060708"                  // u64
    "00000020"
    "3333333333333333333333333333333333333333333333333333333333333333"
    "01"
    "deadbeef"  // optional, present
    "02"        // enumeration
    "00000002"
    "00000001"
    "ffffffff"  // list
    "00000003"
    "78797a";  // byte string

TEST(Encoder, WritesEveryFieldKindInItsFixedForm) {
  EXPECT_EQ(to_hex(encode(sample())), kSampleHex);
  EXPECT_EQ(encode(sample()), encode(sample())) << "same record, same bytes";

  Sample absent = sample();
  absent.extra.reset();
  absent.items.clear();
  absent.blob.clear();
  Bytes bytes = encode(absent);
  // The fixed front takes 80 bytes: label 4 + 16, id 16, number 8, hash 4 + 32. What is left is
  // the absent flag, the role 2 and two zero lengths.
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(80)),
            "00"
            "02"
            "00000000"
            "00000000");
}

TEST(Encoder, ReservesTheHintOrAtLeastTheLabel) {
  EXPECT_GE(std::move(begin_payload(labels::kChange)).finish().capacity(), kDefaultCapacityHint);
  EXPECT_GE(std::move(begin_payload(labels::kChange, 163)).finish().capacity(), 163u);
  // With a hint of 0 the reserve still covers the label: 4 length bytes and 37 of text make 41.
  Bytes label_only = std::move(begin_payload(labels::kFolderKeyRingPlaintext, 0)).finish();
  EXPECT_GE(label_only.capacity(), 41u);
  EXPECT_EQ(label_only.size(), 41u);
}

TEST(Encoder, GrowsPastTheHintWithoutChangingTheBytes) {
  Encoder e = begin_payload(kLabel, 1);
  Bytes big(1000, 0x5a);
  e.put_bytes(big);
  e.put_u8(7);
  Bytes out = std::move(e).finish();
  ASSERT_EQ(out.size(), 20u + 4 + 1000 + 1);
  EXPECT_EQ(out[20 + 3], 0xe8);  // 1000 = 0x3e8
  EXPECT_EQ(out.back(), 7);
}

// An upstream for the zeroing allocator that counts the blocks it gets back
// and those of them that still hold a non-zero byte.
struct ReturnCounts {
  int returned = 0;
  int dirty = 0;
};

template <class T>
struct CheckingArena {
  using value_type = T;
  ReturnCounts* counts;
  explicit CheckingArena(ReturnCounts* c) noexcept : counts(c) {}
  // A copy rebound to another type keeps the same counter, so its blocks are counted along with
  // the rest.
  template <class U>
  CheckingArena(const CheckingArena<U>& other) noexcept : counts(other.counts) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    // The block is inspected before it is released, as reading it afterwards would be undefined
    // behaviour.
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    ++counts->returned;
    if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) ++counts->dirty;
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const CheckingArena<U>& other) const noexcept {
    return counts == other.counts;
  }
};

// The encoder's buffer is the wiping one, so each growth step frees through it.
static_assert(std::is_same_v<Encoder::Buffer, WipedBytes>);
// Ties the encoder's buffer to the allocator template that the next test checks with a counting
// upstream.
static_assert(std::is_same_v<WipedBytes::allocator_type, ZeroingAllocator<std::uint8_t>>);

TEST(ZeroingAllocator, EveryBlockLeftBehindByGrowthIsWipedBeforeItIsFreed) {
  ReturnCounts counts;
  using Alloc = ZeroingAllocator<std::uint8_t, CheckingArena<std::uint8_t>>;
  {
    std::vector<std::uint8_t, Alloc> buffer{Alloc(CheckingArena<std::uint8_t>(&counts))};
    // 0xa5 is non-zero, so a block returned unwiped counts as dirty. Growing to 5,000 elements one
    // by one forces several reallocations, each of which hands back the old block.
    for (int i = 0; i < 5000; ++i) buffer.push_back(0xa5);
    EXPECT_GE(counts.returned, 5) << "growth went through the allocator";
  }
  // The buffer has left its scope, so its final block has come back too: at least 5 from growth
  // plus 1.
  EXPECT_GE(counts.returned, 6);
  EXPECT_EQ(counts.dirty, 0);

  // The same for the secret text type, through its rebound allocator.
  ReturnCounts text_counts;
  {
    using TextAlloc = ZeroingAllocator<char, CheckingArena<char>>;
    std::basic_string<char, std::char_traits<char>, TextAlloc> text{TextAlloc(CheckingArena<char>(&text_counts))};
    // 500 characters outgrow the storage a string may keep inside itself, so heap blocks do reach
    // the arena.
    for (int i = 0; i < 500; ++i) text.push_back('k');
  }
  EXPECT_GE(text_counts.returned, 2);
  EXPECT_EQ(text_counts.dirty, 0);
}

TEST(Encoder, SecretFinishGivesTheSameBytes) {
  Encoder e = begin_payload(kLabel);
  e.put_u32(5);
  // Moving the encoder must carry over the 24 bytes written so far: 20 of label and 4 of the
  // number.
  Encoder moved = std::move(e);
  SecretBytes secret = std::move(moved).finish_secret();
  EXPECT_EQ(to_hex(secret.view()), "00b17aa4c4d3d84b3c84b3b2ed7ea93c5f4eea72e3385600");
}

TEST(Decoder, DecodesAndReencodesToTheSameBytes) {
  auto decoded = decode(hex(kSampleHex));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, sample());
  EXPECT_EQ(to_hex(encode(*decoded)), kSampleHex);
}

// Overwrites bytes in place, so the record keeps its length and later offsets stay valid. The new
// bytes must fit before the end, because std::copy does not grow the target.
Bytes replace(std::string_view hex_text, std::size_t offset, std::string_view with) {
  Bytes b = hex(hex_text);
  Bytes w = hex(with);
  std::copy(w.begin(), w.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}

TEST(Decoder, RefusesEveryDeviationAsMalformed) {
  const Bytes good = hex(kSampleHex);
  auto with_tail = good;
  with_tail.push_back(0);
  // The hash field's length says 31 or 33, and the field holds that many bytes.
  Bytes short_hash = good;
  // Byte 47 is the low byte of the hash length, which sits at 44 to 47. Removing or adding a hash
  // byte as well keeps the later fields aligned, so nothing but the fixed size of 32 is broken.
  short_hash[47] = 31;
  short_hash.erase(short_hash.begin() + 48);
  Bytes long_hash = good;
  long_hash[47] = 33;
  long_hash.insert(long_hash.begin() + 48, 0x33);
  // Claims 17 label bytes and supplies them, the 16 right ones and a zero, so the input does not
  // run out inside the label.
  Bytes wrong_label_length = hex("000000116c6f636b7772656e2f76312f6865616400");
  struct Case {
    const char* what;
    Bytes input;
  };
  // Offsets in the sample: last label byte 19, flag 80, role 85, list count 86, blob length 98.
  // Role 4 and count 5 lie one past the limits that decode passes.
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {0, 0, 0}},
      {"label length only", hex("00000010")},
      {"last label byte differs", replace(kSampleHex, 19, "65")},
      {"label length one too large", wrong_label_length},
      {"other label", replace(kSampleHex, 4, "4c")},
      {"one trailing byte", with_tail},
      {"last byte missing", Bytes(good.begin(), good.end() - 1)},
      {"32-byte field says 31", short_hash},
      {"32-byte field says 33", long_hash},
      {"flag 2", replace(kSampleHex, 80, "02")},
      {"enumeration below range", replace(kSampleHex, 85, "00")},
      {"enumeration above range", replace(kSampleHex, 85, "04")},
      {"count beyond the limit", replace(kSampleHex, 86, "00000005")},
      {"count beyond the input", replace(kSampleHex, 86, "ffffffff")},
      {"byte string longer than the input", replace(kSampleHex, 98, "00000004")},
      {"byte string length 0xffffffff", replace(kSampleHex, 98, "ffffffff")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(decode(c.input), CoreError::malformed())) << c.what;
  }
}

TEST(Decoder, AFailedReadMakesEveryLaterReadFail) {
  Bytes input = hex(
      "02"
      "00000001"
      "ffffffffffffffff");
  Decoder d(input);
  // flag starts true and n below starts at 9, so the test can see that a failed read clears its
  // output.
  bool flag = true;
  EXPECT_FALSE(d.flag(flag));
  EXPECT_FALSE(flag);
  std::uint32_t n = 9;
  EXPECT_FALSE(d.u32(n)) << "enough bytes, but the cursor has failed";
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(d.failed());
  // Twelve bytes are still unread, but a failed decoder hands none of them out.
  EXPECT_TRUE(d.rest().empty());
  EXPECT_TRUE(fails_with(d.finish(), CoreError::malformed()));
}

TEST(Decoder, RestAndRawConsumeWithoutALength) {
  Bytes input = hex(
      "aabbccdd"
      "0102");
  Decoder d(input);
  ByteView head;
  ASSERT_TRUE(d.raw(4, head));
  EXPECT_EQ(to_hex(head), "aabbccdd");
  EXPECT_EQ(d.remaining(), 2u);
  // rest() takes the two remaining bytes, after which finish() succeeds and a further read of one
  // byte fails.
  EXPECT_EQ(to_hex(d.rest()), "0102");
  EXPECT_TRUE(d.finish());
  ByteView none;
  EXPECT_FALSE(d.raw(1, none));
}

TEST(EncoderDeathTest, AByteStringBeyondU32StopsTheProgram) {
  std::uint8_t one = 0;
  // Never read: the length is refused before any byte is touched.
  ByteView huge(&one, std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1);
  EXPECT_DEATH(
      {
        Encoder e = begin_payload(kLabel);
        e.put_bytes(huge);
      },
      "Encoder: bytereeks langer dan u32::MAX");
  // The message belongs to the fault passed in, so put_count reports the limit of the caller's own
  // record.
  EXPECT_DEATH(
      {
        Encoder e = begin_payload(kLabel);
        e.put_count(std::size_t{1} << 32, faults::kMembershipGrantsTooMany);
      },
      "MembershipPayload: meer dan u32::MAX grants");
}

TEST(SecretBytesDeathTest, AShortInputIsRefusedRatherThanPadded) {
  const Bytes short_key(31, 7);
  EXPECT_DEATH((void)Key32::from(short_key), "SecretArray: invoer korter dan de sleutel");
  EXPECT_DEATH((void)to_array<16>(ByteView(short_key).first(15)), "to_array: invoer korter dan het veld");
}

TEST(SecretBytes, FromAndToArrayTakeTheFirstBytesOfALongEnoughInput) {
  Bytes input(40);
  // Each byte equals its index, so a copy taken from the wrong offset would show.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  const Key32 key = Key32::from(input);
  EXPECT_EQ(to_hex(key.view()), to_hex(ByteView(input).first(32)));
  EXPECT_EQ(to_hex(to_array<16>(input)), to_hex(ByteView(input).first(16)));
  EXPECT_EQ(to_hex(Key32::from(ByteView(input).first(32)).view()), to_hex(ByteView(input).first(32)));
}

#if defined(__linux__)
// A block-sized secret buffer let go is kept for the next one of its size:
// that one gets the same memory, wiped, not the bytes the first one held.
TEST(SecretBytes, ABlockSizedBufferLetGoComesBackWipedToTheNextOfItsSize) {
  constexpr std::size_t kBlock = (std::size_t{4} << 20) + 42;
  const std::uint8_t* first = nullptr;
  {
    auto secret = SecretBytes::for_overwrite(kBlock);
    std::fill(secret.data(), secret.data() + secret.size(), std::uint8_t{0xa5});
    // Kept as an address to compare with; the memory is not read through this pointer once the
    // buffer is gone.
    first = secret.data();
  }
  auto next = SecretBytes::for_overwrite(kBlock);
  EXPECT_EQ(next.data(), first);
  EXPECT_TRUE(std::all_of(next.data(), next.data() + next.size(), [](std::uint8_t b) { return b == 0; }));
}
#endif

}  // namespace
}  // namespace lockwren::core::encoding_test
