// The program's operator new: what it hands out lies on memory advised for huge pages, in the heap
// and in blocks mapped apart, unless KAVOR_HEAP_PAGES=0 switches it off.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The VmFlags of the mapping that holds the address, from /proc/self/smaps.
std::optional<std::string> mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return std::nullopt;
}

bool advised(const void* address) {
  const std::optional<std::string> flags = mapping_flags(address);
  return flags && flags->find(" hg ") != std::string::npos;
}

bool transparent_huge_pages() {
  return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled");
}

bool switched_off() {
  const char* const setting = std::getenv("KAVOR_HEAP_PAGES");
  return setting != nullptr && std::string(setting) == "0";
}

struct alignas(64) Line {
  char bytes[64];
};

// Run as well by the test below in a process of its own with the switch off, where no block may
// lie on advised memory.
TEST(HeapPages, BlocksLieOnMemoryAdvisedForHugePages) {
  if (!transparent_huge_pages()) GTEST_SKIP() << "no transparent huge pages on this system";
  const bool expected = !switched_off();
  // Enough small and middle-sized blocks to grow the heap more than once, and blocks too large
  // for the heap, of the plain and the over-aligned operator new.
  std::vector<std::unique_ptr<std::string>> small;
  for (int i = 0; i < 100000; ++i) small.push_back(std::make_unique<std::string>(200, 'x'));
  std::vector<std::unique_ptr<char[]>> middle;
  for (int i = 0; i < 80; ++i) middle.push_back(std::make_unique_for_overwrite<char[]>(1 << 20));
  const std::size_t large_bytes = std::size_t{48} << 20;
  const auto large = std::make_unique_for_overwrite<char[]>(large_bytes);
  const std::size_t large_lines = large_bytes / sizeof(Line);
  const auto aligned = std::make_unique_for_overwrite<Line[]>(large_lines);

  for (const std::size_t i : {std::size_t{50000}, small.size() - 1}) {
    EXPECT_EQ(advised(small[i]->data()), expected) << "small block " << i;
  }
  for (const std::size_t i : {std::size_t{0}, middle.size() / 2, middle.size() - 1}) {
    EXPECT_EQ(advised(middle[i].get() + (1 << 19)), expected) << "1 MiB block " << i;
  }
  EXPECT_EQ(advised(large.get() + large_bytes / 2), expected) << "large block";
  EXPECT_EQ(advised(aligned.get() + large_lines / 2), expected) << "large aligned block";
}

TEST(HeapPages, TheEnvironmentSwitchesItOff) {
  if (!transparent_huge_pages()) GTEST_SKIP() << "no transparent huge pages on this system";
  if (switched_off()) GTEST_SKIP() << "already switched off";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command =
      "KAVOR_HEAP_PAGES=0 '" + self +
      "' --gtest_filter=HeapPages.BlocksLieOnMemoryAdvisedForHugePages 2>&1";
  FILE* const child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t read = 0; (read = std::fread(buffer, 1, sizeof buffer, child)) != 0;) {
    output.append(buffer, read);
  }
  EXPECT_EQ(pclose(child), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
