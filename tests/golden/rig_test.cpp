// The rig's own pieces: input splitting, case names, finding lines and the collapsed text
// rendering.

#include <gtest/gtest.h>

#include "golden.hpp"

namespace {

using kavor::golden::GoldenCase;
using kavor::golden::split_golden_inputs;

TEST(GoldenRig, SplitsInputsAtMarkerLines) {
  auto one = split_golden_inputs("module a\n", "g/a.kv");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].source_id, "g/a.kv");
  EXPECT_EQ(one[0].text, "module a\n");

  // The second marker line ends in " \r", which is trimmed from its id, and the last input keeps
  // no final line break; "x" goes unused once a marker appears.
  auto two = split_golden_inputs("# --- src/a.kv\nmodule a\n# --- src/b.kv \r\nmodule b", "x");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].source_id, "src/a.kv");
  EXPECT_EQ(two[0].text, "module a\n");
  EXPECT_EQ(two[1].source_id, "src/b.kv");
  EXPECT_EQ(two[1].text, "module b");
}

TEST(GoldenRig, CasesPrintAsTheirFileNotTheirBytes) {
  // ctest takes GoogleTest's printed parameter into its test names.
  GoldenCase golden_case;
  golden_case.group = "calls";
  golden_case.name = "fail_calls";
  // The 100-byte text stays out of the printed name; only group and name appear.
  golden_case.inputs.push_back({"calls/fail_calls.kv", std::string(100, 'x')});
  EXPECT_EQ(testing::PrintToString(golden_case), "calls/fail_calls.kv");
}

TEST(GoldenRig, FindingLinesCountFromOne) {
  // Fields are source id, start and end byte, then zero-based start line, start column, end line
  // and end column, as the JSON text below confirms, so 0,3 and 1,2 print as 1:4 and 2:3.
  kavor::air::SourceRef ref{"m.kv", 3, 7, 0, 3, 1, 2};
  EXPECT_EQ(kavor::golden::render_finding("DuplicateImport", "duplicate import name `A`", ref),
            "m.kv:1:4-2:3: DuplicateImport: duplicate import name `A`");
  EXPECT_EQ(kavor::golden::render_finding("AstError", "no tree", std::nullopt),
            "AstError: no tree");
}

TEST(GoldenRig, DocumentTextHasOneLinePerSourceRef) {
  kavor::air::AirDocument document;
  document.module = {"module:m", "m", {"m.kv", 0, 8, 0, 0, 0, 8}};
  document.definitions.memories.push_back(
      {"memory:m/Notes", "Notes", {"m.kv", 9, 21, 1, 0, 1, 12}});
  std::vector<std::string> problems;
  std::string text = kavor::golden::render_document(document, problems);
  EXPECT_TRUE(problems.empty());
  // The module's ref sits at four spaces and the next line is the module object's own "  },"
  // close.
  EXPECT_NE(
      text.find("    \"source_ref\": {\"source_id\": \"m.kv\", \"start_byte\": 0, \"end_byte\": "
                "8, \"start_line\": 0, \"start_column\": 0, \"end_line\": 0, \"end_column\": "
                "8}\n  },"),
      std::string::npos)
      << text;
  // The memory's ref, nested deeper, is collapsed too and is followed by its enclosing object's
  // close at six spaces.
  EXPECT_NE(text.find("\"end_column\": 12}\n      }\n"), std::string::npos) << text;
}

}  // namespace
