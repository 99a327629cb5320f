/*
 * Gives the Dutch sentence for why a folder is blocked, by visiting the variant in the kind's
 * detail; the one free-form alternative supplies its own message unchanged.
 */
#include <lockwren/sync/base/block_kind.hpp>

#include <lockwren/core/overloaded.hpp>

namespace lockwren::sync {

std::string block_kind_text(const BlockKind& kind) {
  // There is no catch-all lambda, so an alternative without its own case fails to compile. Each
  // lambda spells out std::string because std::visit needs one common return type.
  return std::visit(
      core::Overloaded{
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
