/*
 * Answers questions without showing anything: ask_ok_cancel returns the answer given at
 * construction, whatever the title and text.
 */
#include <lockwren/platform/question.hpp>

namespace lockwren::platform {

namespace {

class FixedAnswer final : public Questions {
 public:
  explicit FixedAnswer(bool answer) : answer_(answer) {}
  bool ask_ok_cancel(std::string_view, std::string_view) override { return answer_; }

 private:
  bool answer_;
};

}  // namespace

std::unique_ptr<Questions> fixed_answer(bool answer) { return std::make_unique<FixedAnswer>(answer); }

}  // namespace lockwren::platform
