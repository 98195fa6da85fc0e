#include "air/fields.hpp"

namespace kavor::air {

static_assert(field_count<AirFlowNode> == 18);
static_assert(field_count<AirExpression> == 13);
static_assert(record_name<AirStrategy> == "AirStrategy");
static_assert(std::get<3>(RecordTraits<AirTypeField>::fields).key == "default");
static_assert(enum_count<AirFlowNodeKind> == 14 && enum_count<AirFlowEdgeRole> == 9 &&
              enum_count<AirExpressionKind> == 21 && enum_count<AirExpressionOperator> == 16 &&
              enum_count<AirTraceAnchorKind> == 11 && enum_count<AirFailureFamily> == 4 &&
              enum_count<AirFailureMode> == 2 && enum_count<AirHumanApprovalMode> == 2 &&
              enum_count<AirUserInteractionMode> == 2 && enum_count<DiagnosticCode> == 99);
static_assert(enum_from_name<AirFlowEdgeRole>("true") == AirFlowEdgeRole::True);

}  // namespace kavor::air
