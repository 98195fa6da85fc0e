#pragma once
// A simulated world in a fresh temporary directory: drive C: is that directory, named objects
// live below it too.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backends/simulation/simulation_platform.hpp"
#include "core/acl.hpp"
#include "core/security.hpp"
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
    end_processes();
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

  // A directory with a chain of `depth` directories "d" below it and a file "f" at the bottom,
  // made level by level: a Linux path cannot name that depth.
  void make_deep_tree(const std::string& relative, int depth) const {
    make_directory(relative);
    int level = ::open(on_disk(relative).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && level >= 0; ++i) {
      ASSERT_EQ(::mkdirat(level, "d", 0755), 0);
      const int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(level);
      level = next;
    }
    ASSERT_GE(level, 0);
    ::close(::openat(level, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ::close(level);
  }

  // Gives drive C:'s root the DACL a volume's root has on Windows for its user: the user and
  // LocalSystem, full access, passed on to files and directories. Everything below without a
  // descriptor of its own then inherits from it, as on Windows, also once a run has written
  // the DACL of a directory that had none.
  void describe_drive() const {
    const std::uint8_t inherit = kObjectInheritAce | kContainerInheritAce;
    const Bytes acl = make_acl(std::vector<Bytes>{
        make_ace(kAccessAllowedAceType, inherit, kFileAllAccess, config.user_sid),
        make_ace(kAccessAllowedAceType, inherit, kFileAllAccess, local_system_sid())});
    set_descriptor_attribute("", make_security_descriptor(std::span<const std::uint8_t>(acl)));
  }

  // Gives an object this descriptor of its own, as stored.
  void set_descriptor_attribute(const std::string& relative, const Bytes& descriptor) const {
    ASSERT_EQ(::setxattr(on_disk(relative).c_str(), kSecurityDescriptorAttribute, descriptor.data(),
                         descriptor.size(), 0),
              0);
  }

  // An object's own descriptor as stored, empty when it has none.
  Bytes descriptor_attribute(const std::string& relative) const {
    const std::string path = on_disk(relative).string();
    const auto size = ::getxattr(path.c_str(), kSecurityDescriptorAttribute, nullptr, 0);
    if (size <= 0) return {};
    Bytes bytes(static_cast<std::size_t>(size));
    const auto read =
        ::getxattr(path.c_str(), kSecurityDescriptorAttribute, bytes.data(), bytes.size());
    bytes.resize(read < 0 ? 0 : static_cast<std::size_t>(read));
    return bytes;
  }

  // Gives an object a null DACL, which the platform's setters cannot write.
  void null_dacl(const std::string& relative) const {
    set_descriptor_attribute(relative, make_security_descriptor(std::nullopt));
  }

  // Ends the processes of the world's runs that are left, such as the suspended handlers and
  // the job processes of a run that failed: every process whose executable lies below the root
  // or whose environment names it (the sandboxes and the handlers they have not resumed). Each
  // is identified after a pidfd of it is open and signalled through that pidfd, so an id that a
  // process of someone else took over meanwhile is never signalled.
  void end_processes() const {
    std::vector<std::string> marks;
    for (const auto& path : {root, std::filesystem::weakly_canonical(root)}) {
      marks.push_back(path.string() + "/");
    }
    const auto belongs = [&](const std::string& pid) {
      std::error_code error;
      const std::string executable =
          std::filesystem::read_symlink("/proc/" + pid + "/exe", error).string();
      std::ifstream file("/proc/" + pid + "/environ", std::ios::binary);
      const std::string environment{std::istreambuf_iterator<char>(file), {}};
      for (const auto& mark : marks) {
        if (executable.starts_with(mark) || environment.find(mark) != std::string::npos)
          return true;
      }
      return false;
    };
    // Until a pass finds none: a process may have started another before it was ended.
    for (bool found = true; found;) {
      found = false;
      DIR* proc = ::opendir("/proc");
      if (proc == nullptr) return;
      std::vector<std::string> pids;
      while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
            std::stoi(name) != ::getpid()) {
          pids.push_back(name);
        }
      }
      ::closedir(proc);
      for (const auto& pid : pids) {
        if (!belongs(pid)) continue;
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
        if (process < 0) continue;
        // Checked again now that the pidfd holds the process: the one checked before may have
        // ended and its id been reused.
        if (belongs(pid) && ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) == 0) {
          found = true;
          // The pidfd reads as ready once the process has ended.
          pollfd ended{process, POLLIN, 0};
          while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
          }
        }
        ::close(process);
      }
    }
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
