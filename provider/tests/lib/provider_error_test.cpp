// The provider's errors, their texts and the folder's status sentence.
#include <lockwren/provider/provider_error.hpp>

#include <gtest/gtest.h>

namespace lockwren::provider {
namespace {

using Kind = client::account::FfiError::Kind;
using Wait = FolderState::WaitKind;

FolderState problem(std::string name) { return FolderState{FolderState::Problem{std::move(name), std::nullopt}}; }
FolderState waiting(Wait kind) { return FolderState{FolderState::Waiting{kind}}; }

TEST(ProviderErrorTest, TextsShowTheirContextOnlyForFileAndEngineErrors) {
  EXPECT_EQ(ProviderError::of(ProviderErrorKind::missing, "cloud files").text(), "Het bestand of de map is er niet.");
  EXPECT_EQ(ProviderError::file("niet in sync").text(), "Bestandsfout (niet in sync).");
  EXPECT_EQ(ProviderError::of(ProviderErrorKind::not_ready).text(),
            "Lockwren is nog niet klaar met de eerste keer ophalen.");
  EXPECT_EQ(provider_error_from_engine({Kind::offline}).text(), "De motor gaf een fout (offline).");
}

TEST(ProviderErrorTest, EngineKindsOutsideTheProvidersListAreOther) {
  EXPECT_EQ(provider_error_from_engine({Kind::needs_confirmation, 0, "vingerafdruk"}),
            ProviderError::of(ProviderErrorKind::engine_error, "other"));
  EXPECT_EQ(provider_error_from_engine({Kind::wrong_kek}).context, "wrong_kek");
  EXPECT_EQ(provider_error_from_engine({Kind::storage, 0, "pad"}).context, "storage");
  EXPECT_EQ(provider_error_from_engine({Kind::recovery_refused}).context, "other");
}

TEST(ProviderErrorTest, TheFirstRuleThatAppliesChoosesTheSentence) {
  const std::string tamper = std::string(
                                 "Lockwren vertrouwt wat er voor een map binnenkwam niet en heeft die map stilgezet. "
                                 "Er is niets weggegooid. Lockwren voor Windows kan dit nog niet oplossen; vraag "
                                 "hulp via ") +
                             std::string(kHelpAddress) + ".";
  const std::string signed_off = "Dit apparaat is afgemeld. Log opnieuw in om verder te gaan.";
  const std::string quota = "Je opslagruimte is vol. Maak ruimte vrij of breid je abonnement uit.";
  const std::string send = std::string(
                               "Een wijziging kon niet worden verstuurd. Het bestand staat nog wel op dit systeem. "
                               "Bewaar het nog eens, of vraag hulp via ") +
                           std::string(kHelpAddress) + " als dit blijft.";
  using N = FolderNotice;
  struct Case {
    const char* what;
    StatusSummary summary;
    FolderNotice expected;
  };
  std::vector<Case> cases;
  cases.push_back({"owner confirmation only", {{problem("needs_owner_confirmation")}, 3}, N{N::Kind::pending, {}, 3}});
  cases.push_back(
      {"first problem wins", {{problem("tamper"), problem("key_changed")}}, N{N::Kind::message, tamper, 0}});
  cases.push_back({"signed off first", {{problem("tamper")}, 0, true}, N{N::Kind::message, signed_off, 0}});
  cases.push_back({"signed off unit", {{FolderState{FolderState::SignedOff{}}}}, N{N::Kind::message, signed_off, 0}});
  cases.push_back({"quota before rotation",
                   {{waiting(Wait::rotation_required), waiting(Wait::quota_full)}},
                   N{N::Kind::message, quota, 0}});
  cases.push_back(
      {"send failure before offline", {{waiting(Wait::offline)}, 0, false, true}, N{N::Kind::message, send, 0}});
  cases.push_back({"offline", {{waiting(Wait::offline)}, 4}, N{N::Kind::offline, {}, 0}});
  cases.push_back({"nothing", {}, N{}});
  cases.push_back({"read only says nothing", {{waiting(Wait::read_only)}}, N{}});
  cases.push_back(
      {"own key",
       {{problem("own_key_changed")}},
       N{N::Kind::message, "Er is iets veranderd aan je eigen account. Log opnieuw in om verder te gaan.", 0}});
  for (const auto& c : cases) EXPECT_EQ(folder_status_message(c.summary), c.expected) << c.what;
}

}  // namespace
}  // namespace lockwren::provider
