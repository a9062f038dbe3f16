/*
 * Finds a kind by its exact name, giving nullopt for an unknown one, and stops the build if a
 * table row is out of enum order.
 */
#include "core/column_kinds.h"

namespace plotwick {

namespace {
constexpr bool in_enum_order() {
  for (size_t i = 0; i < std::size(kColumnKinds); ++i) {
    if (static_cast<size_t>(kColumnKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_enum_order(), "kind_info indexes the table by the enum");
}  // namespace

std::optional<ColumnKind> kind_named(std::string_view name) {
  for (const auto& k : kColumnKinds) {
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

}  // namespace plotwick
