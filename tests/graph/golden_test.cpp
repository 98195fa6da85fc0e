// Whole-graph golden tests: each golden/<name>.kv is lowered by the graph test driver
// and compared with golden/<name>.air. KAVOR_UPDATE_GOLDEN=1 rewrites the expectations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "graph_driver.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(KAVOR_GRAPH_GOLDEN_DIR)) {
    if (entry.path().extension() == ".kv") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True when a "-- diagnostics" section holds a line or the module reported findings.
bool reports_diagnostics(const std::string& text) {
  constexpr std::string_view header = "-- diagnostics\n";
  for (std::size_t at = text.find(header); at != std::string::npos; at = text.find(header, at)) {
    at += header.size();
    if (at < text.size() && text.compare(at, 3, "== ") != 0) return true;
  }
  return text.find("== module diagnostics") != std::string::npos;
}

class GraphGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(GraphGolden, MatchesExpectation) {
  const fs::path dir = KAVOR_GRAPH_GOLDEN_DIR;
  const fs::path source = dir / (GetParam() + ".kv");
  const fs::path expected_path = dir / (GetParam() + ".air");
  const std::string actual =
      kavor::graph::testing::render_module_graphs(source.filename().string(), read_file(source));
  const char* update = std::getenv("KAVOR_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(expected_path, std::ios::binary) << actual;
    GTEST_SKIP() << "rewrote " << expected_path;
  }
  ASSERT_TRUE(fs::exists(expected_path)) << "no expectation for " << source;
  EXPECT_EQ(read_file(expected_path), actual);
  EXPECT_EQ(GetParam().starts_with("fail_"), reports_diagnostics(actual))
      << "golden names start with fail_ exactly when diagnostics are expected";
}

INSTANTIATE_TEST_SUITE_P(Golden, GraphGolden, ::testing::ValuesIn(golden_names()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
