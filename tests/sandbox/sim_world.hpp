#pragma once
// A simulated world in a fresh temporary directory: drive C: is that directory, named objects
// live below it too.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backends/simulation/simulation_platform.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"

namespace kavor::sandbox {

inline const std::string kTestUserSid = "S-1-5-21-1-2-3-1001";

struct SimWorld {
  SimWorld() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavor-sim-XXXXXX").string();
    root = mkdtemp(pattern.data());
    std::filesystem::create_directories(root / "c");
    config.drives[2] = std::filesystem::canonical(root / "c").string();
    config.objects_directory = (root / "objects").string();
    config.user_sid = *sid_from_string(kTestUserSid);
  }
  ~SimWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // The Linux path of "C:\" + relative (relative uses backslashes).
  std::filesystem::path on_disk(std::string relative) const {
    for (auto& c : relative) {
      if (c == '\\') c = '/';
    }
    return std::filesystem::path(*config.drives[2]) / relative;
  }
  static std::string drive(const std::string& relative) { return "C:\\" + relative; }

  void make_directory(const std::string& relative) const {
    std::filesystem::create_directories(on_disk(relative));
  }
  void make_file(const std::string& relative, const std::string& content = "x") const {
    std::filesystem::create_directories(on_disk(relative).parent_path());
    std::ofstream(on_disk(relative)) << content;
  }

  // Gives an object a null DACL, which the platform's setters cannot write.
  void null_dacl(const std::string& relative) const {
    const Bytes descriptor = make_security_descriptor(std::nullopt);
    ASSERT_EQ(::setxattr(on_disk(relative).c_str(), kSecurityDescriptorAttribute, descriptor.data(),
                         descriptor.size(), 0),
              0);
  }

  std::filesystem::path root;
  SimulationConfig config;
};

// A process of the test that has nothing to do with any run: it waits until it is killed,
// which happens with the object at the latest.
struct Stranger {
  Stranger() : pid(::fork()) {
    if (pid == 0) {
      while (true) ::pause();
    }
  }
  ~Stranger() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  // Whether it has ended (and is reaped now).
  bool ended() { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

  pid_t pid;
};

}  // namespace kavor::sandbox
