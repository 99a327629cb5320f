#pragma once
// The question interface for actions that run where no person can be asked
// (the engine facade's sharing actions): every question is refused with
// "Deze actie stelt geen vragen." and every notice is dropped. No state;
// safe to share between threads.
#include <string>
#include <string_view>

#include <lockwren/client/tree/account_context.hpp>

namespace lockwren::client::tree {

inline constexpr std::string_view kActionAsksNothingText = "Deze actie stelt geen vragen.";

class SilentPrompter final : public NoticeSink {
 public:
  ClientResult<std::string> ask(const std::string&) override {
    return tl::unexpected(ClientError(ClientError::Refused{std::string(kActionAsksNothingText)}));
  }
  void notice(const std::string&) override {}
};

}  // namespace lockwren::client::tree
