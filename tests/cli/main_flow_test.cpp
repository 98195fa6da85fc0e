// A compiler run over the stand-in compile: text and envelope output, no document, write errors.

#include "cli/main_flow.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_compile.hpp"
#include "temp_tree.hpp"

namespace kavor::cli {
namespace {

// Collects what is written to it. With fail set, every write returns a "Broken pipe" error and
// keeps nothing, as a closed stream would.
class StringSink final : public TextSink {
 public:
  std::expected<void, std::string> write(std::string_view text) override {
    if (fail) return std::unexpected(std::string("Broken pipe"));
    text_ += text;
    return {};
  }
  const std::string& text() const { return text_; }
  bool fail = false;

 private:
  std::string text_;
};

struct CliRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Puts "kavor-compile" in front as argv[0]. out_fails and err_fails make the matching sink refuse
// every write, so a test can pick which stream breaks.
CliRun run(std::vector<std::string_view> arguments,
           const CompileSteps& steps = testing::fake_compile_steps(), bool out_fails = false,
           bool err_fails = false) {
  arguments.insert(arguments.begin(), "kavor-compile");
  StringSink out;
  StringSink err;
  out.fail = out_fails;
  err.fail = err_fails;
  const int status = run_compiler_cli(arguments, steps, {out, err, 0});
  return {status, out.text(), err.text()};
}

TEST(MainFlowTest, TextOutputRelativeIdsAndDiagnosticLines) {
  const testing::TempTree tree;
  const std::string entry = tree.write("p/src/main.kv", "module main warn\n");
  const CliRun result = run({entry});
  EXPECT_EQ(result.status, 0);
  // The diagnostic line carries the entry path just as it was passed, with a line:column span,
  // while the document's source_id below is relative to the p folder.
  EXPECT_EQ(result.err, entry + ":1:1-1:17: UnknownReference: unknown Kavor reference `warn`\n");
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["module"]["source_ref"]["source_id"], "src/main.kv");
  // Text output keeps the document's own field order: it opens with air_schema_version, unlike the
  // sorted envelope of the --json test.
  EXPECT_TRUE(result.out.starts_with("{\n  \"air_schema_version\""));  // field order
  EXPECT_TRUE(result.out.ends_with("}\n"));
}

TEST(MainFlowTest, NoDocument) {
  const testing::TempTree tree;
  // The first failure still has a diagnostic, printed as path, code and message with no span. The
  // second has none, so the generic "no document" line stands in for it.
  CliRun result = run({tree.write("a.kv", "module a nodoc global\n")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, tree.path("a.kv") + ": ProjectEntryModuleNotFound: no entry module\n");
  EXPECT_EQ(result.out, "");
  result = run({tree.write("b.kv", "module b nodoc\n")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "error: compilation produced no document\n");
  // With --json the same failure goes only to stdout, as an envelope with air null and ok false,
  // and stderr stays empty.
  result = run({"--json", tree.path("b.kv")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "{\n  \"air\": null,\n  \"diagnostics\": [],\n  \"ok\": false,\n  \"source_root\": \"" +
                tree.root().string() + "\"\n}\n");
}

TEST(MainFlowTest, JsonEnvelopeSortedWithAbsoluteDiagnosticIds) {
  const testing::TempTree tree;
  const std::string entry = tree.write("main.kv", "module main warn\n");
  const CliRun result = run({"--json", entry});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const nlohmann::json envelope = nlohmann::json::parse(result.out);
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["source_root"], tree.root().string());
  // Inside the envelope, diagnostic ids stay absolute while the document's ids are relative to
  // source_root.
  EXPECT_EQ(envelope["diagnostics"][0]["source_ref"]["source_id"], entry);
  EXPECT_EQ(envelope["air"]["module"]["source_ref"]["source_id"], "main.kv");
  // Sorted keys: "air_capability_profile" comes before "air_schema_version".
  EXPECT_LT(result.out.find("air_capability_profile"), result.out.find("air_schema_version"));
}

TEST(MainFlowTest, FailedWritesAreInternalErrors) {
  const testing::TempTree tree;
  const std::string entry = tree.write("main.kv", "module main\n");
  // A failing stdout sink turns a good compile into status 101, and the message names the stream
  // and the sink's error.
  CliRun result = run({entry}, testing::fake_compile_steps(), true);
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "internal error: failed printing to stdout: Broken pipe\n");
  result = run({"--json", entry}, testing::fake_compile_steps(), true);
  EXPECT_EQ(result.status, 101);
  // With no arguments something is written to stderr; when that write fails too, the status is
  // still 101.
  result = run({}, testing::fake_compile_steps(), false, true);
  EXPECT_EQ(result.status, 101);
}

TEST(MainFlowTest, UnwritableDocumentsPrintNoneOfTheirText) {
  const testing::TempTree tree;
  // The document can't be written as JSON. In text mode that is a user-facing error with status 1,
  // while a failing envelope is an internal error with status 101. In both modes stdout gets no
  // partial text.
  const std::string entry = tree.write("main.kv", "module main nonfinite\n");
  CliRun result = run({entry});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: AIR serialization failed: JSON cannot hold a non-finite number\n");
  result = run({"--json", entry});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "internal error: JSON envelope serializes: JSON cannot hold a non-finite number\n");
}

TEST(MainFlowTest, ArgumentsThatAreNotUtf8AreInternalErrors) {
  const testing::TempTree tree;
  const std::string entry = tree.write("main.kv", "module main\n");
  const CliRun result = run({"\xFF"});
  EXPECT_EQ(result.status, 101);
  // The message shows the bad byte through lossy text, as U+FFFD.
  EXPECT_EQ(result.err, "internal error: argument is not valid Unicode: \xEF\xBF\xBD\n");
  // A bad argument in front of a valid entry still ends with 101 and prints nothing to stdout, so
  // no compile output is produced.
  const std::vector<std::string_view> bad_name = {"\xFF", entry};
  StringSink out;
  StringSink err;
  EXPECT_EQ(run_compiler_cli(bad_name, testing::fake_compile_steps(), {out, err, 0}), 101);
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace kavor::cli
