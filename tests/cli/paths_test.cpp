// Source paths of both styles: splitting, parents, prefixes compared, lossy text, absolute paths.

#include "cli/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "temp_tree.hpp"

namespace kavor::cli {
namespace {

// The parts that split_path should give for text in one style: the prefix (drive, UNC or verbatim
// head), whether a root separator follows it, and the remaining names.
struct SplitCase {
  PathStyle style;
  std::string text;
  std::string prefix;
  bool rooted;
  std::vector<std::string> names;
};

// POSIX drops empty names and "." but keeps "..", and treats a backslash as an ordinary character.
// Windows accepts both separators, except after a verbatim "\\?\" prefix, where "." is kept and
// "/" stays inside a name, so "a/b" is one name.
TEST(PathsTest, SplitsIntoPrefixRootAndNames) {
  const std::vector<SplitCase> cases = {
      {PathStyle::posix, "/p/src/main.kv", "", true, {"p", "src", "main.kv"}},
      {PathStyle::posix, "//p/./src//", "", true, {"p", "src"}},
      {PathStyle::posix, "/", "", true, {}},
      {PathStyle::posix, "a\\b.kv", "", false, {"a\\b.kv"}},
      {PathStyle::posix, "a/../b", "", false, {"a", "..", "b"}},
      {PathStyle::windows, "C:\\p\\src/main.kv", "C:", true, {"p", "src", "main.kv"}},
      {PathStyle::windows, "c:rel", "c:", false, {"rel"}},
      {PathStyle::windows, "\\\\?\\C:\\p\\.\\a/b", "\\\\?\\C:", true, {"p", ".", "a/b"}},
      {PathStyle::windows,
       "\\\\?\\UNC\\server\\share\\x",
       "\\\\?\\UNC\\server\\share",
       true,
       {"x"}},
      {PathStyle::windows, "\\\\server\\share\\x", "\\\\server\\share", true, {"x"}},
      {PathStyle::windows, "\\\\.\\pipe\\x", "\\\\.\\pipe", true, {"x"}},
  };
  for (const SplitCase& c : cases) {
    const SourcePath path = split_path(c.text, c.style);
    EXPECT_EQ(path.prefix, c.prefix) << c.text;
    EXPECT_EQ(path.rooted, c.rooted) << c.text;
    EXPECT_EQ(path.names, c.names) << c.text;
  }
}

// Each pop_path drops one name. At "/" there is nothing left to drop, so has_parent is false and
// pop_path fails. "/a/.." ends in "..", which has no file name. Windows text is rebuilt with
// backslashes, and joining an absolute path gives that path alone.
TEST(PathsTest, ParentFileNameAndText) {
  SourcePath path = split_path("/x/src/app/main.kv", PathStyle::posix);
  EXPECT_EQ(path_file_name(path), "main.kv");
  ASSERT_TRUE(pop_path(path));
  EXPECT_EQ(path_text(path), "/x/src/app");
  ASSERT_TRUE(pop_path(path) && pop_path(path) && pop_path(path));
  EXPECT_EQ(path_text(path), "/");
  EXPECT_FALSE(has_parent(path));
  EXPECT_FALSE(pop_path(path));
  EXPECT_EQ(path_file_name(split_path("/a/..", PathStyle::posix)), "");
  EXPECT_EQ(path_text(split_path("C:\\p/q", PathStyle::windows)), "C:\\p\\q");
  EXPECT_EQ(path_text(join_path(split_path("/r", PathStyle::posix), "lib/util.kv")),
            "/r/lib/util.kv");
  EXPECT_EQ(path_text(join_path(split_path("/r", PathStyle::posix), "/abs")), "/abs");
}

struct StartsCase {
  PathStyle style;
  std::string path;
  std::string base;
  bool starts;
  // Checked only in cases where starts is true.
  std::string relative;  // when it starts
};

// Matching is by whole names, so "srcfoo" is not under "src", and trailing or repeated separators
// and "." don't count. POSIX names and Windows names compare case-sensitively, while the Windows
// drive letter ignores case, as "c:" against "C:" shows. A verbatim prefix never matches a plain
// drive. The relative text always uses "/", in both styles.
TEST(PathsTest, StartsWithComparesWholeComponents) {
  const std::vector<StartsCase> cases = {
      {PathStyle::posix, "/x/src/main.kv", "/x", true, "src/main.kv"},
      {PathStyle::posix, "/x/srcfoo/a.kv", "/x/src", false, ""},
      {PathStyle::posix, "/x/./src//a.kv", "/x/src/", true, "a.kv"},
      {PathStyle::posix, "/p", "/p", true, ""},
      {PathStyle::posix, "/p/a.kv", "/", true, "p/a.kv"},
      {PathStyle::posix, "/P/a.kv", "/p", false, ""},
      {PathStyle::posix, "/x/a\\b.kv", "/x", true, "a\\b.kv"},
      {PathStyle::posix, "x/a.kv", "/x", false, ""},
      {PathStyle::windows, "C:\\p\\src\\main.kv", "C:\\p", true, "src/main.kv"},
      {PathStyle::windows, "c:\\p\\main.kv", "C:\\p", true, "main.kv"},
      {PathStyle::windows, "C:\\pq\\a.kv", "C:\\p", false, ""},
      {PathStyle::windows, "\\\\?\\C:\\p\\a.kv", "C:\\p", false, ""},
      {PathStyle::windows, "C:\\p\\main.kv", "C:\\", true, "p/main.kv"},
      {PathStyle::windows, "D:\\p\\main.kv", "C:\\", false, ""},
      {PathStyle::windows, "C:\\P\\a.kv", "C:\\p", false, ""},
  };
  for (const StartsCase& c : cases) {
    const SourcePath path = split_path(c.path, c.style);
    const SourcePath base = split_path(c.base, c.style);
    EXPECT_EQ(path_starts_with(path, base), c.starts) << c.path << " / " << c.base;
    if (c.starts) {
      EXPECT_EQ(relative_path_text(path, base), c.relative) << c.path;
    }
  }
}

// Each maximal ill-formed subpart becomes one U+FFFD. The overlong C0 AF gives two, the surrogate
// ED A0 80 gives three, the truncated E2 82 gives one, and F4 90 80 80, which lies above U+10FFFF,
// gives four.
TEST(PathsTest, Utf8CheckAndLossyText) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},  // truncated: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(lossy_text(c.bytes), c.lossy);
  }
}

// With the Windows style, each unpaired surrogate becomes a single replacement; the final check
// shows the same bytes in POSIX style still give three.
TEST(PathsTest, WindowsLossyTextGivesOneReplacementPerUnpairedSurrogate) {
  // Windows text is UTF-16 carried as WTF-8: an unpaired surrogate is three bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\a\xED\xA0\x80.kv", "C:\\a\xEF\xBF\xBD.kv"},          // high surrogate alone
      {"\xED\xBF\xBF\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low, then high: two
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // a pair is one character
      {"a\xE2\x82", "a\xEF\xBF\xBD"},  // other ill-formed subparts as in UTF-8
  };
  for (const auto& [text, lossy] : cases) {
    EXPECT_EQ(lossy_text(text, PathStyle::windows), lossy);
  }
  EXPECT_EQ(lossy_text("\xED\xA0\x80", PathStyle::posix), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// On Windows, absolute means a drive followed by a root, a UNC share or a verbatim prefix. A drive
// with no root, or a root with no drive, stays relative.
TEST(PathsTest, AbsolutePathsOfEachStyle) {
  const std::vector<std::tuple<PathStyle, std::string, bool>> cases = {
      {PathStyle::posix, "/a", true},
      {PathStyle::posix, "a/b", false},
      {PathStyle::posix, "C:\\a", false},
      {PathStyle::windows, "C:\\a", true},
      {PathStyle::windows, "c:/a", true},
      {PathStyle::windows, "C:a", false},  // relative to the drive's own directory
      {PathStyle::windows, "\\a", false},  // rooted, but on no drive
      {PathStyle::windows, "/a", false},
      {PathStyle::windows, "\\\\server\\share\\a", true},
      {PathStyle::windows, "\\\\?\\C:\\a", true},
      {PathStyle::windows, "\\\\?\\UNC\\server\\share", true},
      {PathStyle::windows, "a\\b", false},
  };
  for (const auto& [style, text, absolute] : cases) {
    EXPECT_EQ(is_absolute_path(split_path(text, style)), absolute) << text;
  }
}

// Where the file exists, the result is canonical, with "." and ".." resolved. Where it doesn't,
// the path comes back unchanged. An empty or relative path is taken from the current directory.
TEST(PathsTest, AbsoluteSourcePathCanonicalWhereItExists) {
  const testing::TempTree tree;
  const std::string file = tree.write("a/b.kv", "");
  const std::string through_dots = tree.path("a/./../a/b.kv");
  EXPECT_EQ(absolute_source_path(through_dots), file);
  const std::string missing = tree.path("a/../missing.kv");
  EXPECT_EQ(absolute_source_path(missing), missing);  // unchanged when it cannot resolve
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absolute_source_path(""), cwd);
  EXPECT_EQ(absolute_source_path("no-such.kv"), cwd + "/no-such.kv");
}

}  // namespace
}  // namespace kavor::cli
