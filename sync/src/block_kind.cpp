/*
 * Gives the Dutch text that explains why a folder is blocked, one for each kind of block.
 */
#include <lockwren/sync/block_kind.hpp>

namespace lockwren::sync {

namespace {

// Joins the call operators of several lambdas into one overload set, so that std::visit picks the
// handler by type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// An alternative without a handler fails to compile. Other returns its message unchanged, so
// whoever fills it must supply a text fit to show.
std::string block_kind_text(const BlockKind& kind) {
  return std::visit(
      Overloaded{
          [](const BlockKind::Rollback&) -> std::string {
            return "De server toont een oudere stand van de map dan al bekend was; de map is geblokkeerd.";
          },
          [](const BlockKind::Fork&) -> std::string {
            return "De server toont leden verschillende versies van de map; de map is geblokkeerd.";
          },
          [](const BlockKind::ChainWithheld&) -> std::string {
            return "De server houdt wijzigingen van de map achter; de map is geblokkeerd.";
          },
          [](const BlockKind::BlockMismatch&) -> std::string {
            return "De server leverde een blok dat niet bij zijn controlewaarde past; de map is geblokkeerd.";
          },
          [](const BlockKind::Other& other) -> std::string { return other.message; },
      },
      kind.detail);
}

}  // namespace lockwren::sync
