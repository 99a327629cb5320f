#pragma once
// The chain layer's dialogue partner inside the engine: the engine never asks
// the user anything, so every trust question is refused at once; notices are
// only counted.
#include <cstdint>
#include <string>
#include <string_view>

#include <lockwren/client/tree/account_context.hpp>

namespace lockwren::sync {

inline constexpr std::string_view kEngineAsksNothingText = "De motor stelt geen vragen.";

class QuietReporter final : public client::tree::NoticeSink {
 public:
  client::ClientResult<std::string> ask(const std::string&) override {
    return tl::unexpected(client::ClientError(client::ClientError::Refused{std::string(kEngineAsksNothingText)}));
  }
  void notice(const std::string&) override { ++count; }
  std::uint64_t count = 0;
};

}  // namespace lockwren::sync
