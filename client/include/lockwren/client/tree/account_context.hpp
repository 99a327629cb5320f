#pragma once
// What the folder-chain code borrows of the signed-in account for one whole
// operation (a load or a commit), and the interface through which it asks its
// caller a trust question or hands it a line for the user.
#include <lockwren/client/pins.hpp>
#include <lockwren/client/tree/load_errors.hpp>
#include <lockwren/core/account_secret.hpp>
#include <lockwren/core/bytes.hpp>
#include <lockwren/core/writer_cert.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace lockwren::client::tree {

using client::LinkPins;
using client::Pin;
using client::Pins;
using client::PseudoMemberPins;
using client::UserId;

using FolderId = core::ByteArray<16>;
using LinkHash = core::ByteArray<32>;

// A folder's last verified head, as the login profile keeps it.
using AnchorRepr = KnownHead;

struct AccountContext {
  UserId user_id{};
  core::ByteArray<16> writer_id{};
  core::AccountSecret account_secret;
  core::Key32 writer_signing_key;  // Ed25519 seed of this device's writer key
  core::WriterCert writer_cert;
  std::map<FolderId, AnchorRepr> known_heads;
  Pins pins;
  bool accept_key_changes = false;
  LinkPins link_pins;
  PseudoMemberPins pseudo_member_pins;
};

// How a load settles trust in an unconfirmed owner or key sharer.
struct AskUser {};
struct GivenFingerprint {
  std::string text;
};
struct DeferConfirmation {};
using OwnerConfirmation = std::variant<AskUser, GivenFingerprint, DeferConfirmation>;

class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  // A trust question; the user's answer, or the error that ends the step.
  virtual ClientResult<std::string> ask(const std::string& question) = 0;
  // One line for the user.
  virtual void notice(const std::string& text) = 0;
};

}  // namespace lockwren::client::tree
