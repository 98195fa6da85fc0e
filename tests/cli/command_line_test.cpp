// Reading the compiler's arguments and loading the entry source with the modules it imports.

#include "cli/command_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/source_files.hpp"
#include "temp_tree.hpp"

namespace kavor::cli {
namespace {

using testing::TempTree;

// Wraps read_arguments so each case can be written as a braced list of string views; the result
// passes through unchanged.
std::expected<Arguments, CommandLineError> read(std::vector<std::string_view> arguments) {
  return read_arguments(arguments);
}

TEST(CommandLineTest, ArgumentErrors) {
  const std::string usage(usage_text);
  const std::string one_entry =
      "only one entry source is allowed; use --module-source for dependencies";
  // Each case pairs an argument list with the exact message expected. Flags with no entry path
  // give the usage text, and option names must match exactly, so --json=1, --Json, --modules, a
  // lone - and -- are all unknown options.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, usage},
      {{"--stdin", "--json", "--module"}, usage},
      {{"--json=1", "a.kv"}, "unknown compiler option --json=1"},
      {{"--Json"}, "unknown compiler option --Json"},
      {{"--modules"}, "unknown compiler option --modules"},
      {{"-"}, "unknown compiler option -"},
      {{"--"}, "unknown compiler option --"},
      {{"a.kv", "--source-root"}, "--source-root requires a path"},
      {{"a.kv", "--module-source"}, "--module-source requires a path"},
      {{"a.kv", "b.kv"}, one_entry},
      {{"a.kv", "--module-source", "x.kv", "b.kv"}, one_entry},
      {{"a.kv", "b.kv", "--bogus"}, one_entry},  // the first error ends the reading
  };
  // The expected message is streamed on failure so a case that wrongly succeeds can be told apart;
  // every one of these is a user error, so internal stays false.
  for (const auto& [arguments, message] : cases) {
    const auto result = read(arguments);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message, message);
    EXPECT_FALSE(result.error().internal);
  }
}

TEST(CommandLineTest, ArgumentsAndFlags) {
  const std::string cwd = std::filesystem::current_path().string();
  // An option that takes a path consumes the next argument whatever it looks like: --source-root
  // takes --json and --module-source takes -x.kv. A repeated --module is accepted.
  auto result = read({"--source-root", "--json", "main.kv", "--module-source", "-x.kv", "--stdin",
                      "--module", "--module", "--source-root", "/r"});
  ASSERT_TRUE(result) << result.error().message;
  // Relative paths are made absolute against the current directory, so the search root "--json"
  // becomes cwd + "/--json" while "/r" stays as given.
  EXPECT_EQ(result->entry_path, cwd + "/main.kv");
  EXPECT_EQ(result->module_search_roots, (std::vector<std::string>{cwd + "/--json", "/r"}));
  // Module source paths are kept exactly as written, not made absolute.
  EXPECT_EQ(result->module_source_paths, std::vector<std::string>{"-x.kv"});
  // False because --json was consumed as a search root, not read as a flag.
  EXPECT_FALSE(result->json);
  EXPECT_TRUE(result->stdin_entry);
  EXPECT_TRUE(result->module_only);
  result = read({"main.kv", "--json"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->json);
  result = read({""});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->entry_path, cwd);  // the empty argument names the current directory
}

TEST(CommandLineTest, ArgumentThatIsNotUtf8IsInternal) {
  // The byte 0xFF cannot occur in UTF-8, so the entry argument fails with an internal error before
  // --bogus is reached.
  const auto result = read({"a\xFF.kv", "--bogus"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().internal);
  // Arguments after the one that ended the reading are never looked at.
  EXPECT_EQ(read({"--bogus", "\xFF"}).error().internal, false);
}

// Runs both stages the way the compiler does. An argument error becomes its message; otherwise
// load_sources reads the entry and its imports, with input as the descriptor behind SourceStreams,
// 0 by default.
std::expected<CliOptions, std::string> load(std::vector<std::string> arguments, int input = 0) {
  // The views borrow from arguments, which stays alive until load returns.
  std::vector<std::string_view> views(arguments.begin(), arguments.end());
  auto read = read_arguments(views);
  if (!read) return std::unexpected(read.error().message);
  return load_sources(std::move(*read), SourceStreams{input});
}

// Collects source ids in load order, so tests check both which files were loaded and in what
// order.
std::vector<std::string> ids(const CliOptions& options) {
  std::vector<std::string> result;
  for (const auto& input : options.sources) result.push_back(input.source_id);
  return result;
}

TEST(CommandLineTest, DiscoversImportsUnderSrcAndTheSourceRoots) {
  const TempTree tree;
  const std::string entry = tree.write("p/src/app/main.kv",
                                       "module app.main\n"
                                       "import function F from lib.util\n"
                                       "import function G from other\n"
                                       "import function H from nowhere\n");
  const std::string util =
      tree.write("p/src/lib/util.kv", "module lib.util\nimport function K from deep.more\n");
  const std::string more = tree.write("p/src/deep/more.kv", "module deep.more\n");
  const std::string other = tree.write("q/other.kv", "this does not parse\n");
  tree.write("p/src/nowhere.kv/keep", "");  // a directory is no candidate
  // Imports are looked up under the entry's src folder and under each --source-root. The name
  // nowhere matches only a directory, so it resolves to nothing and the load still succeeds.
  const auto options = load({entry, "--source-root", tree.path("q")});
  ASSERT_TRUE(options) << options.error();
  // The order is breadth first: the entry's imports lib.util and other come before deep.more,
  // which only lib.util imports.
  EXPECT_EQ(ids(*options), (std::vector<std::string>{entry, util, other, more}));
  EXPECT_EQ(options->entry_source_id, entry);
  EXPECT_EQ(options->sources[1].source_text, "module lib.util\nimport function K from deep.more\n");
  // Each source's parse is kept beside it for the compile step.
  ASSERT_EQ(options->parsed.size(), options->sources.size());
  EXPECT_EQ(options->parsed[1].module->name, "lib.util");
  // other.kv does not parse, yet it is still loaded; its parse has no module and at least one
  // diagnostic.
  EXPECT_FALSE(options->parsed[2].module);
  EXPECT_FALSE(options->parsed[2].diagnostics.empty());
  // q lies outside p: the root shortens to their common ancestor.
  EXPECT_EQ(path_text(options->source_root), tree.root().string());
}

TEST(CommandLineTest, EachInputGoesToTheSinkAsItIsFound) {
  const TempTree tree;
  const std::string entry = tree.write("p/src/main.kv",
                                       "module main\nimport function F from a\n"
                                       "import function G from b\n");
  const std::string a = tree.write("p/src/a.kv", "module a\nimport function K from c\n");
  const std::string b = tree.write("p/src/b.kv", "module b\n");
  const std::string c = tree.write("p/src/c.kv", "module c\n");
  const std::string extra = tree.write("p/extra.kv", "module extra\n");
  std::vector<std::string> taken;
  std::vector<std::string> modules;
  const std::vector<std::string> arguments = {entry, "--module-source", extra};
  const std::vector<std::string_view> views(arguments.begin(), arguments.end());
  auto read = read_arguments(views);
  ASSERT_TRUE(read);
  // With a sink, each input and its parse go to it as soon as they are found instead of being
  // kept, so sources and parsed end up empty.
  const auto options = load_sources(std::move(*read), SourceStreams{},
                                    [&](project::ProjectInput input, syntax::ParseOutcome parsed) {
                                      taken.push_back(input.source_id);
                                      modules.emplace_back(parsed.module->name);
                                    });
  ASSERT_TRUE(options) << options.error();
  // Module sources follow the entry before any import found by search. Imports then come in
  // breadth order: a and b from main, then c from a.
  EXPECT_EQ(taken, (std::vector<std::string>{entry, extra, a, b, c}));
  EXPECT_EQ(modules, (std::vector<std::string>{"main", "extra", "a", "b", "c"}));
  EXPECT_TRUE(options->sources.empty());
  EXPECT_TRUE(options->parsed.empty());
  // The root is p, which holds both the entry's src folder and extra.kv.
  EXPECT_EQ(path_text(options->source_root), tree.path("p"));
}

TEST(CommandLineTest, EveryDotOfAModuleNameIsAFolder) {
  const TempTree tree;
  const std::string entry =
      tree.write("p/src/main.kv", "module main\nimport function F from acme.lib.util\n");
  const std::string util = tree.write("p/src/acme/lib/util.kv", "module acme.lib.util\n");
  tree.write("p/src/acme/lib.util.kv", "module acme.lib.util\n");
  tree.write("p/src/acme.lib/util.kv", "module acme.lib.util\n");
  // Only acme/lib/util.kv matches acme.lib.util. lib.util.kv and a folder named acme.lib declare
  // the same module but are never loaded.
  const auto options = load({entry});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(ids(*options), (std::vector<std::string>{entry, util}));
}

TEST(CommandLineTest, SourceRootAndSearchRootOfTheEntry) {
  const TempTree tree;
  const std::string plain = tree.write("p/main.kv", "module main\nimport function F from lib\n");
  const std::string lib = tree.write("p/lib.kv", "module lib\n");
  tree.write("p/Src/lib.kv", "module lib\n");
  // The entry's folder is not named src, so lib is found beside it and that folder becomes the
  // source root. The copy under Src is not loaded.
  auto options = load({plain});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(ids(*options), (std::vector<std::string>{plain, lib}));
  EXPECT_EQ(path_text(options->source_root), tree.path("p"));

  // "Src" and "src2" are not "src".
  const std::string nested = tree.write("p/src2/Src/main.kv", "module main\n");
  options = load({nested});
  ASSERT_TRUE(options);
  // Neither Src nor src2 counts as src, so the root is the entry's own folder.
  EXPECT_EQ(path_text(options->source_root), tree.path("p/src2/Src"));

  // A root naming the entry's own src finds the same file once.
  const std::string entry =
      tree.write("r/src/main.kv", "module main\nimport function F from lib\n");
  const std::string src_lib = tree.write("r/src/lib.kv", "module lib\n");
  // Naming r/src again as a root still loads r/src/lib.kv once. p/lib.kv, found under the second
  // root, is loaded as well.
  options = load({entry, "--source-root", tree.path("r/src"), "--source-root", tree.path("p")});
  ASSERT_TRUE(options);
  EXPECT_EQ(ids(*options), (std::vector<std::string>{entry, src_lib, lib}));
  // r and p share only the tree's root, so the root shortens to it.
  EXPECT_EQ(path_text(options->source_root), tree.root().string());
}

TEST(CommandLineTest, ModuleSourcesAreTakenOnceAndStopTheirSearch) {
  const TempTree tree;
  const std::string entry = tree.write("src/main.kv", "module main\nimport function F from lib\n");
  const std::string lib = tree.write("elsewhere/lib.kv", "module lib\n");
  tree.write("src/lib.kv", "module lib\n");  // not searched: lib is known
  // The entry given again as a module source and the same lib reached through elsewhere/.. are
  // each loaded once. Because lib is supplied, src/lib.kv is never read.
  const auto options = load({entry, "--module-source", lib, "--module-source", entry,
                             "--module-source", tree.path("elsewhere/../elsewhere/lib.kv")});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(ids(*options), (std::vector<std::string>{entry, lib}));
  // src and elsewhere meet only at the tree's root.
  EXPECT_EQ(path_text(options->source_root), tree.root().string());
}

TEST(CommandLineTest, WrongModuleNameKeepsSearchingForTheImportedOne) {
  const TempTree tree;
  const std::string entry = tree.write(
      "main.kv", "module main\nimport function F from lib\nimport function G from lib\n");
  const std::string lib = tree.write("lib.kv", "module not_lib\n");
  // lib.kv is loaded once although it declares not_lib and two imports name lib. The load still
  // succeeds with lib unresolved.
  const auto options = load({entry});
  ASSERT_TRUE(options);
  EXPECT_EQ(ids(*options), (std::vector<std::string>{entry, lib}));
}

TEST(CommandLineTest, LoadingErrors) {
  const TempTree tree;
  const std::string entry = tree.write("main.kv", "module main\n");
  const std::string bad = tree.write("bad.kv", "\xFF");
  // Every read failure ends loading with "cannot read", then the path and either the system's
  // message for the errno or the decoder's message. A failing module source is reported the same
  // way as a failing entry.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{tree.path("missing.kv")},
       "cannot read " + tree.path("missing.kv") + ": " + std::strerror(ENOENT)},
      {{tree.root().string()},
       "cannot read " + tree.root().string() + ": " + std::strerror(EISDIR)},
      {{bad}, "cannot read " + bad + ": stream did not contain valid UTF-8"},
      {{entry, "--module-source", tree.path("m.kv")},
       "cannot read " + tree.path("m.kv") + ": " + std::strerror(ENOENT)},
      {{"/"}, "cannot read /: " + std::string(std::strerror(EISDIR))},
      // Reports size 0, and its first read fails: an error, not an empty source. The entry's
      // path is taken with its links resolved.
      {{"/proc/self/mem"},
       "cannot read /proc/" + std::to_string(getpid()) + "/mem: " + std::strerror(EIO)},
  };
  for (const auto& [arguments, message] : cases) {
    const auto options = load(arguments);
    ASSERT_FALSE(options) << message;
    EXPECT_EQ(options.error(), message);
  }
}

TEST(CommandLineTest, IllFormedPathsGiveLossyIdsAndMessages) {
  // The folder's name holds E2 82, a truncated sequence: one U+FFFD in ids and messages. The
  // arguments must be Unicode, so the entry is named through a link to the folder.
  const TempTree tree;
  const std::string folder = std::string("x\xE2\x82") + "A";
  tree.write(folder + "/main.kv", "module main\nimport function F from lib\n");
  std::filesystem::create_directory_symlink(tree.path(folder), tree.path("link"));
  const std::string shown = tree.path("x\xEF\xBF\xBD") + "A";
  // The entry is named through the link, but the expected ids show the real folder's name, so the
  // id is built from the link-resolved path.
  const auto options = load({tree.path("link/main.kv")});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->entry_source_id, shown + "/main.kv");
  EXPECT_EQ(ids(*options), std::vector<std::string>{shown + "/main.kv"});
  tree.write(folder + "/lib.kv", "\xFF");
  // lib.kv is now invalid UTF-8, so loading fails, and the message shows the same lossy folder
  // name.
  const auto unreadable = load({tree.path("link/main.kv")});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            "cannot read " + shown + "/lib.kv: stream did not contain valid UTF-8");
}

TEST(CommandLineTest, StdinGivesTheEntryTextAndTheFileIsNeverOpened) {
  const TempTree tree;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string text = "module main\nimport function F from lib\n";
  ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write end is closed so reading the pipe reaches end of file after the text rather than
  // waiting for more.
  close(ends[1]);
  const std::string lib = tree.write("src/lib.kv", "module lib\n");
  const std::string entry = tree.path("src/absent.kv");
  // The entry path still gives the source id and the src folder searched for lib, but its text
  // comes from the descriptor. src/absent.kv does not exist, and no error arises.
  const auto options = load({"--stdin", entry}, ends[0]);
  close(ends[0]);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(ids(*options), (std::vector<std::string>{entry, lib}));
  EXPECT_EQ(options->sources[0].source_text, text);
}

TEST(CommandLineTest, StdinIsReadFromWhereTheDescriptorStands) {
  // A short module at the end of a sparse file larger than any source, the descriptor placed
  // at the module: what is left is read, however large the whole file.
  const TempTree tree;
  const std::string text = "module main\n";
  // One byte past the size limit, so the whole file is larger than any source may be.
  const off_t at = static_cast<off_t>(max_source_bytes) + 1;
  const int input = open(tree.write("big", "").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(input, 0);
  // Writing at offset at leaves a hole before it, so the file grows without filling
  // max_source_bytes of data.
  ASSERT_EQ(pwrite(input, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
  // Placing the descriptor at the module leaves only its few bytes to read.
  ASSERT_EQ(lseek(input, at, SEEK_SET), at);
  const auto options = load({"--stdin", tree.path("main.kv")}, input);
  close(input);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->sources[0].source_text, text);
}

TEST(CommandLineTest, AModuleFileReachedThroughALinkIsFound) {
  const TempTree tree;
  const std::string entry = tree.write(
      "p/src/main.kv", "module main\nimport function F from lib\nimport function G from gone\n");
  const std::string lib = tree.write("shared/lib.kv", "module lib\n");
  // p/src/lib.kv is a symbolic link to shared/lib.kv.
  std::filesystem::create_symlink(lib, tree.path("p/src/lib.kv"));
  // A link to nothing is a missing file: no candidate, no error.
  std::filesystem::create_symlink(tree.path("nothing.kv"), tree.path("p/src/gone.kv"));
  const auto options = load({entry});
  ASSERT_TRUE(options) << options.error();
  // The candidate is taken by its canonical path: the file the link leads to.
  ASSERT_EQ(ids(*options), (std::vector<std::string>{entry, lib}));
  EXPECT_EQ(options->sources[1].source_text, "module lib\n");
  // shared lies outside p, so the root shortens to the tree's root.
  EXPECT_EQ(path_text(options->source_root), tree.root().string());
}

TEST(CommandLineTest, LongImportChainsAreFollowedWithoutRecursion) {
  const TempTree tree;
  constexpr int depth = 2000;
  // Each m<i> imports m<i+1>. m2000 is never written, so the chain ends at an unresolved import
  // with exactly depth sources loaded.
  for (int i = 0; i < depth; ++i) {
    tree.write("m" + std::to_string(i) + ".kv", "module m" + std::to_string(i) +
                                                    "\nimport function F from m" +
                                                    std::to_string(i + 1) + "\n");
  }
  // The chain is 2000 deep, so a walk that recursed once per import would grow the stack with each
  // level.
  const auto options = load({tree.path("m0.kv")});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->sources.size(), static_cast<std::size_t>(depth));
}

}  // namespace
}  // namespace kavor::cli
