/*
 * Gives each test its own folder: mkdtemp creates a uniquely named directory under the system temp
 * path, path and write resolve names against it, and the destructor removes the whole tree while
 * ignoring errors. Copying is deleted so only one object removes the folder. If mkdtemp fails,
 * root is empty and names resolve against the working directory.
 */
#pragma once

// A temporary directory tree for loading tests, removed at the end.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kavor::cli::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavor-cli-XXXXXX").string();
    // mkdtemp fills the XXXXXX in pattern's buffer in place, so pattern then names the new folder.
    root_ = mkdtemp(pattern.data()) ? std::filesystem::canonical(pattern) : std::filesystem::path();
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }
  std::string path(std::string_view relative) const { return (root_ / relative).string(); }

  // Writes a file, making its directories.
  std::string write(std::string_view relative, std::string_view text) const {
    const std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  std::filesystem::path root_;
};

}  // namespace kavor::cli::testing
