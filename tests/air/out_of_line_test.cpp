// Members held out of line read as their defaults until set, copy deeply and compare by value.
#include "air/out_of_line.hpp"

#include <gtest/gtest.h>

#include "air/model.hpp"

namespace kavor::air {
namespace {

TEST(OutOfLine, ReadsDefaultsCopiesDeeplyAndComparesMembers) {
  AirFlowNode plain;
  EXPECT_FALSE(plain.details.held());
  EXPECT_FALSE(plain.details->approval_ref.has_value());
  EXPECT_TRUE(plain.details->context_refs.empty());

  AirFlowNode approval = plain;
  approval.details.edit().approval_ref = "approval:1";
  approval.details.edit().context_refs.push_back("value:x");
  EXPECT_NE(approval, plain);

  AirFlowNode copy = approval;
  copy.details.edit().approval_ref = "approval:2";
  EXPECT_EQ(approval.details->approval_ref, "approval:1");
  EXPECT_NE(copy, approval);
  copy = approval;
  EXPECT_EQ(copy, approval);
  // Assigned from a member that holds nothing, the copy lets its block go.
  copy = plain;
  EXPECT_FALSE(copy.details.held());
  EXPECT_EQ(copy, plain);

  // A block holding only defaults equals no block: a reader may make one for a null.
  AirFlowNode emptied = plain;
  emptied.details.edit();
  EXPECT_TRUE(emptied.details.held());
  EXPECT_EQ(emptied, plain);

  AirExpression moved;
  moved.details.edit().literal_text = "total";
  const AirExpression taken = std::move(moved);
  EXPECT_EQ(taken.details->literal_text, "total");
}

}  // namespace
}  // namespace kavor::air
