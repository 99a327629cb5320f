// Display texts and value semantics of CoreError.
#include <lockwren/core/error.hpp>

#include <gtest/gtest.h>

namespace lockwren::core::error_test {
namespace {

// Pairs an error built by its factory with the kind, number and text it must report; `text` also
// labels a failing row.
struct DisplayCase {
  CoreError error;
  CoreErrorKind kind;
  // Written as a plain integer, so inserting or reordering enumerators fails the test even though
  // `kind` would still match.
  int number;
  const char* text;
};

TEST(CoreError, EveryKindHasItsNumberAndDutchText) {
  // Version 0 must still be printed, not treated as absent. 4294967295 is the largest 32-bit
  // unsigned value; text made through a signed 32-bit number would show -1 instead.
  const DisplayCase cases[] = {
      {CoreError::malformed(), CoreErrorKind::Malformed, 0, "ongeldige vorm"},
      {CoreError::unknown_version(2), CoreErrorKind::UnknownVersion, 1, "onbekende versie 2"},
      {CoreError::unknown_version(0), CoreErrorKind::UnknownVersion, 1, "onbekende versie 0"},
      {CoreError::unknown_algorithm(255), CoreErrorKind::UnknownAlgorithm, 2, "onbekend algoritme 255"},
      {CoreError::decrypt_failed(), CoreErrorKind::DecryptFailed, 3, "ontcijferen mislukt"},
      {CoreError::bad_signature(), CoreErrorKind::BadSignature, 4, "ongeldige handtekening"},
      {CoreError::unknown_generation(4294967295u), CoreErrorKind::UnknownGeneration, 5,
       "onbekende generatie 4294967295"},
      {CoreError::chain_broken("prev_hash"), CoreErrorKind::ChainBroken, 6, "keten gebroken: prev_hash"},
      {CoreError::not_allowed("sharer"), CoreErrorKind::NotAllowed, 7, "niet toegestaan: sharer"},
      {CoreError::chain_forked(), CoreErrorKind::ChainForked, 8, "keten vertakt"},
      {CoreError::bad_recovery_code(), CoreErrorKind::BadRecoveryCode, 9, "ongeldige herstelcode"},
      {CoreError::key_derivation_failed(), CoreErrorKind::KeyDerivationFailed, 10, "sleutelafleiding mislukt"},
      {CoreError::hpke_failed(), CoreErrorKind::HpkeFailed, 11, "hpke mislukt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.number) << c.text;
    EXPECT_EQ(display(c.error), c.text);
  }
}

TEST(CoreError, ComparesByKindAndCarriedValue) {
  EXPECT_EQ(CoreError::unknown_version(2), CoreError::unknown_version(2));
  EXPECT_NE(CoreError::unknown_version(2), CoreError::unknown_version(3));
  // Both carry 2, so only the kind can tell them apart; equality that looked at the value alone
  // would fail here.
  EXPECT_NE(CoreError::unknown_version(2), CoreError::unknown_algorithm(2));
  EXPECT_EQ(CoreError::not_allowed("owner"), CoreError::not_allowed("owner"));
  // The same rule for errors that carry a reason: the text "owner" is equal, the kind is not. The
  // next line keeps the kind and changes the reason.
  EXPECT_NE(CoreError::not_allowed("owner"), CoreError::chain_broken("owner"));
  EXPECT_NE(CoreError::not_allowed("owner"), CoreError::not_allowed("sharer"));

  CoreError copy = CoreError::unknown_generation(7);
  EXPECT_EQ(copy.value(), 7u);
  EXPECT_EQ(CoreError::chain_broken("seq").reason(), "seq");
}

}  // namespace
}  // namespace lockwren::core::error_test
