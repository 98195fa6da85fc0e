// The program's operator new: what it hands out lies on memory advised for huge pages, both in
// the heap and in blocks mapped apart.

#include <gtest/gtest.h>

#include <cstdint>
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

TEST(HeapPages, BlocksLieOnMemoryAdvisedForHugePages) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "no transparent huge pages on this system";
  }
  // Enough small and middle-sized blocks to grow the heap more than once, and one block too
  // large for the heap.
  std::vector<std::unique_ptr<std::string>> small;
  for (int i = 0; i < 100000; ++i) small.push_back(std::make_unique<std::string>(200, 'x'));
  std::vector<std::unique_ptr<char[]>> middle;
  for (int i = 0; i < 80; ++i) middle.push_back(std::make_unique_for_overwrite<char[]>(1 << 20));
  const std::size_t large_bytes = std::size_t{48} << 20;
  const auto large = std::make_unique_for_overwrite<char[]>(large_bytes);

  for (const std::size_t i : {std::size_t{50000}, small.size() - 1}) {
    EXPECT_TRUE(advised(small[i]->data())) << "small block " << i;
  }
  for (const std::size_t i : {std::size_t{0}, middle.size() / 2, middle.size() - 1}) {
    EXPECT_TRUE(advised(middle[i].get() + (1 << 19))) << "1 MiB block " << i;
  }
  EXPECT_TRUE(advised(large.get() + large_bytes / 2)) << "large block";
}

}  // namespace
