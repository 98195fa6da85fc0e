// Reading sources from files and pipes: bad files, the size limit, files read to their end.

#include "cli/source_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "temp_tree.hpp"

namespace kavor::cli {
namespace {

// What read_source_descriptor gives for a pipe that another thread writes text into and closes.
std::expected<std::string, std::string> read_pipe(const std::string& text,
                                                  std::size_t limit = max_source_bytes) {
  int ends[2];
  if (pipe(ends) != 0) return std::unexpected(std::string("pipe failed"));
  std::thread writer([&] {
    (void)!write(ends[1], text.data(), text.size());
    close(ends[1]);
  });
  auto read = read_source_descriptor(ends[0], limit);
  writer.join();
  close(ends[0]);
  return read;
}

TEST(SourceFilesTest, ReadsWholeFilesAndRefusesBadOnes) {
  const testing::TempTree tree;
  EXPECT_EQ(read_source_file(tree.write("ok.kv", "module a\n")), "module a\n");
  EXPECT_EQ(read_source_file(tree.write("empty.kv", "")), "");
  EXPECT_EQ(read_source_file(tree.path("missing.kv")).error(), std::strerror(ENOENT));
  EXPECT_EQ(read_source_file(tree.root().string()).error(), std::strerror(EISDIR));
  EXPECT_EQ(read_source_file(tree.write("bad.kv", "a\xC3(")).error(),
            "stream did not contain valid UTF-8");
  if (geteuid() != 0) {
    const std::string locked = tree.write("locked.kv", "x");
    chmod(locked.c_str(), 0);
    EXPECT_EQ(read_source_file(locked).error(), std::strerror(EACCES));
  }
}

TEST(SourceFilesTest, RefusesSourcesBeyondThe32BitParserLimit) {
  const testing::TempTree tree;
  // A sparse file one byte past the limit: refused from its size, before any read.
  const std::string huge = tree.write("huge.kv", "");
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(max_source_bytes) + 1), 0);
  const auto refused = read_source_file(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("4294967295 bytes"), std::string::npos) << refused.error();
  // The same limit on a stream of unknown size.
  EXPECT_FALSE(read_source_file(tree.write("four.kv", "abcd"), 3));
  EXPECT_FALSE(read_pipe(std::string(100000, 'x'), 99999));
}

TEST(SourceFilesTest, ASourceOfExactlyTheLimitIsRead) {
  const testing::TempTree tree;
  EXPECT_EQ(read_source_file(tree.write("four.kv", "abcd"), 4), "abcd");
  EXPECT_EQ(read_source_file(tree.write("none.kv", ""), 0), "");
  // A stream of unknown size, read past the limit's last byte to its end.
  const std::string text(100000, 'x');
  EXPECT_EQ(read_pipe(text, text.size()), text);
}

TEST(SourceFilesTest, ReadsFilesToTheirEndWhateverSizeTheyReport) {
  // /proc files report size 0 but hold text; the last line of this one names its last field.
  const auto status = read_source_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->rfind("Name:", 0), 0u) << *status;
  EXPECT_NE(status->find("\nnonvoluntary_ctxt_switches:"), std::string::npos) << *status;
  EXPECT_EQ(read_source_file("/proc/self/mem").error(), std::strerror(EIO));
}

TEST(SourceFilesTest, ReadsPipesToTheirEnd) {
  const std::string text(200000, 'k');
  EXPECT_EQ(read_pipe(text), text);
}

}  // namespace
}  // namespace kavor::cli
