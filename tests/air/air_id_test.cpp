// An id is equal, ordered and hashed by the text it denotes, whether it holds that text whole
// or as a graph's number.
#include "air/air_id.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "air/model.hpp"
#include "air/writer.hpp"

namespace kavor::air {
namespace {

// The graph text that every numbered id in this file is built on. It contains colons and a slash,
// and the expected texts below show both carried into the denoted text unchanged.
const SharedText graph{"graph:function:main/Score7"};

// Builds a node id from the shared graph text and a number. For example, node(12) denotes "node:"
// followed by the graph text and then ":12".
AirId node(std::uint64_t number) {
  return AirId::numbered(AirIdForm::Node, graph, number);
}

// Each form puts its own word in front and appends the number in decimal with no padding.
// 4294967295 and 4294967296 sit on either side of the 32-bit limit, so the number is not cut to 32
// bits.
TEST(AirId, NumberedFormsDenoteTheirTexts) {
  EXPECT_EQ(node(12).text(), "node:graph:function:main/Score7:12");
  EXPECT_EQ(AirId::numbered(AirIdForm::Expression, graph, 3).text(),
            "expression:graph:function:main/Score7:3");
  EXPECT_EQ(AirId::numbered(AirIdForm::Trace, graph, 1).text(),
            "trace:graph:function:main/Score7:1");
  EXPECT_EQ(AirId::value_of_expression(AirId::numbered(AirIdForm::Expression, graph, 40)).text(),
            "expr:expression:graph:function:main/Score7:40");
  // value_of_expression puts "expr:" in front of the text the expression id denotes, whether that
  // id is numbered or holds its text whole.
  EXPECT_EQ(AirId::value_of_expression(AirId("expression:x")).text(), "expr:expression:x");
  EXPECT_EQ(node(4294967295U).text(), "node:graph:function:main/Score7:4294967295");
  EXPECT_EQ(node(4294967296U).text(), "node:graph:function:main/Score7:4294967296");
  EXPECT_EQ(node(0).text(), "node:graph:function:main/Score7:0");
}

TEST(AirId, EqualityComparesTheDenotedTexts) {
  const AirId whole("node:graph:function:main/Score7:12");
  EXPECT_TRUE(node(12) == whole);
  EXPECT_TRUE(whole == node(12));
  EXPECT_TRUE(node(12) == "node:graph:function:main/Score7:12");
  // A separately built SharedText with the same characters still compares equal, so equality does
  // not depend on two ids sharing one graph text object.
  EXPECT_TRUE(node(12) == AirId::numbered(AirIdForm::Node, SharedText(graph.str()), 12));
  // Texts that differ from node 12 in one piece only.
  for (const char* other :
       {"node:graph:function:main/Score7:1", "node:graph:function:main/Score7:120",
        "node:graph:function:main/Score7:012", "node:graph:function:main/Score7",
        "node:graph:function:main/Score:12", "nodes:graph:function:main/Score7:12",
        "trace:graph:function:main/Score7:12", ""}) {
    // Checked in both argument orders, because a numbered id may stand on either side of the
    // comparison.
    EXPECT_FALSE(node(12) == AirId(other)) << other;
    EXPECT_FALSE(AirId(other) == node(12)) << other;
  }
  // Same graph and same number, but a different form word.
  EXPECT_FALSE(node(12) == AirId::numbered(AirIdForm::Trace, graph, 12));
  EXPECT_FALSE(node(12) == node(21));
  // The same text split differently between graph and number.
  EXPECT_TRUE(AirId::numbered(AirIdForm::Node, SharedText("g:1"), 2) == AirId("node:g:1:2"));
  // Graph "g:1" with number 2 denotes "node:g:1:2", while graph "g" with number 12 denotes
  // "node:g:12". The texts differ, so the ids differ.
  EXPECT_FALSE(AirId::numbered(AirIdForm::Node, SharedText("g:1"), 2) ==
               AirId::numbered(AirIdForm::Node, SharedText("g"), 12));
}

TEST(AirId, OrderAndHashFollowTheText) {
  // Ordering is by characters, not by number value. At the first differing character, '2' (0x32)
  // is above '1' (0x31), so node 2 sorts after node 12.
  EXPECT_TRUE(node(2) > node(12));  // "...:2" sorts after "...:12"
  EXPECT_TRUE(node(12) < AirId("node:graph:function:main/Score7:2"));
  EXPECT_TRUE((node(12) <=> AirId("node:graph:function:main/Score7:12")) == 0);
  // The hash must match across forms. A numbered id and a whole id with the same text land in the
  // same bucket, which is why contains finds the numbered members by their whole text.
  std::unordered_set<AirId, AirIdHash> ids{node(12), AirId::numbered(AirIdForm::Trace, graph, 1)};
  EXPECT_TRUE(ids.contains(AirId("node:graph:function:main/Score7:12")));
  EXPECT_TRUE(ids.contains(AirId("trace:graph:function:main/Score7:1")));
  EXPECT_FALSE(ids.contains(AirId("node:graph:function:main/Score7:1")));
  // Inserting the whole-text twin of a numbered member is refused as a duplicate.
  EXPECT_FALSE(ids.insert(AirId("node:graph:function:main/Score7:12")).second);
}

TEST(AirId, RecordsWithEitherFormAreEqualAndWriteTheSame) {
  // One edge is built from numbered ids and the other from plain strings holding the same texts.
  AirFlowEdge numbered{node(1), node(2), AirFlowEdgeRole::Next, std::nullopt};
  AirFlowEdge whole{"node:graph:function:main/Score7:1", "node:graph:function:main/Score7:2",
                    AirFlowEdgeRole::Next, std::nullopt};
  EXPECT_TRUE(numbered == whole);
  // Both writers give identical output, so the form an id is held in never shows in written
  // records.
  EXPECT_EQ(write_air_record_pretty(numbered), write_air_record_pretty(whole));
  EXPECT_EQ(write_air_record_value(numbered), write_air_record_value(whole));
}

}  // namespace
}  // namespace kavor::air
