// Compile-time checks of the AIR field tables: counts, names and ascending key order.

#include "air/fields.hpp"

namespace kavor::air {

// These assertions pin the descriptor and enum counts, so adding or removing a field description
// or an enum entry must update them.
static_assert(field_count<AirFlowNode> == 18);
static_assert(field_count<AirExpression> == 13);
static_assert(record_name<AirStrategy> == "AirStrategy");
static_assert(std::get<3>(RecordTraits<AirTypeField>::fields).key == "default");
static_assert(enum_count<AirFlowNodeKind> == 14 && enum_count<AirFlowEdgeRole> == 9 &&
              enum_count<AirExpressionKind> == 21 && enum_count<AirExpressionOperator> == 16 &&
              enum_count<AirTraceAnchorKind> == 11 && enum_count<AirFailureFamily> == 4 &&
              enum_count<AirFailureMode> == 2 && enum_count<AirHumanApprovalMode> == 2 &&
              enum_count<AirUserInteractionMode> == 2 && enum_count<DiagnosticCode> == 99);
// AirTypeField's keys by position are name, type_ref, constraints, default and source_ref. Sorted
// bytewise they run constraints, default, name, source_ref, type_ref, which gives 2, 3, 0, 4, 1.
static_assert(key_order<AirTypeField> == std::array<std::size_t, 5>{2, 3, 0, 4, 1});

// Key order is strictly ascending for every record: no key is described twice.
template <AirRecord R>
constexpr bool keys_ascend() {
  std::array<std::string_view, field_count<R>> keys{};
  std::size_t next = 0;
  for_each_field_in_key_order<R>([&](const auto& field) { keys[next++] = field.key; });
  return std::adjacent_find(keys.begin(), keys.end(), [](std::string_view a, std::string_view b) {
           // !(a < b) also catches equal neighbours, so a key given twice fails the check.
           return !(a < b);
         }) == keys.end();
}
#define KAVOR_AIR_CHECK_KEY_ORDER(R) static_assert(keys_ascend<R>(), #R ": keys out of order");
// This produces one static_assert per record listed in KAVOR_AIR_RECORDS.
KAVOR_AIR_RECORDS(KAVOR_AIR_CHECK_KEY_ORDER)
#undef KAVOR_AIR_CHECK_KEY_ORDER

static_assert(enum_from_name<AirFlowEdgeRole>("true") == AirFlowEdgeRole::True);

}  // namespace kavor::air
