#pragma once
// Whole runs of the built kavor_sandbox with the real handler program: the world they run in,
// the policy they get, and what a run may leave behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/acl.hpp"
#include "core/security.hpp"
#include "core/security_descriptor.hpp"
#include "program_runner.hpp"
#include "sim_world.hpp"

namespace kavor::sandbox::program {

namespace fs = std::filesystem;

inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

inline std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += json_string(items[i]);
  }
  return out + "]";
}

struct RunPolicy {
  std::vector<std::string> args = {"exit=3"};
  std::string cwd = "C:\\w";
  std::vector<std::string> read = {"C:\\data"};
  std::vector<std::string> write = {"C:\\out"};
  bool network = false;
  bool process = false;
  bool diagnostic = false;
  std::vector<std::string> env_keys;

  std::string text() const {
    const std::string command = "C:\\tools\\h.exe";
    return std::string("{\"protocol\":\"kavor-windows-sandbox-policy-v1\",\"command\":") +
           json_string(command) + ",\"args\":" + json_list(args) + ",\"cwd\":" + json_string(cwd) +
           ",\"code\":" + json_list({command}) + ",\"read\":" + json_list(read) +
           ",\"write\":" + json_list(write) + ",\"network\":" + (network ? "true" : "false") +
           ",\"process\":" + (process ? "true" : "false") +
           ",\"diagnostic\":" + (diagnostic ? "true" : "false") +
           ",\"env_keys\":" + json_list(env_keys) + "}";
  }
};

// Copies the handler in a child process, so that the test process never holds the copy open
// for writing. A process that another sweep thread forks or spawns meanwhile holds every
// descriptor of the test process until it executes (close-on-exec acts only then), and while it
// holds a writable one of the copy, every exec of the copy fails with "text file busy".
inline void copy_executable(const fs::path& from, const fs::path& to) {
  const pid_t copier = ::fork();
  ASSERT_GE(copier, 0);
  if (copier == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    ::close_range(3, ~0U, 0);
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (in < 0 || out < 0) ::_exit(1);
    char buffer[64 * 1024];
    while (true) {
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) break;
      if (got < 0 || ::write(out, buffer, static_cast<std::size_t>(got)) != got) ::_exit(1);
    }
    ::_exit(::close(out) == 0 ? 0 : 1);
  }
  // The copier's descriptors are all closed once it can be reaped.
  int status = 0;
  while (::waitpid(copier, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "copying " << to;
}

// A world for whole runs: drive C: with the handler, its data, LOCALAPPDATA and named objects.
// Its root has a DACL, as on Windows, so what a run writes back reads as it read before.
struct RunWorld {
  RunWorld() {
    world.describe_drive();
    world.make_directory("local");
    world.make_directory("w");
    world.make_directory("out");
    world.make_file("data\\in.txt");
    world.make_directory("tools");
    copy_executable(KAVOR_SANDBOX_SIM_HANDLER, world.on_disk("tools\\h.exe"));
    base = {std::string(kSimulationDrivesVariable) + "=C=" + *world.config.drives[2],
            std::string(kSimulationObjectsVariable) + "=" + world.config.objects_directory,
            std::string(kSimulationUserSidVariable) + "=" + kTestUserSid, "LOCALAPPDATA=C:\\local"};
    options.environment = base;
    options.policy = RunPolicy{}.text();
    before = descriptors();
  }

  // The security descriptors of everything the policy grants.
  std::vector<Bytes> descriptors() const {
    SimulationPlatform platform(world.config);
    std::vector<Bytes> all;
    for (const char* path : {"C:\\data", "C:\\data\\in.txt", "C:\\out", "C:\\tools\\h.exe"}) {
      // An object that is gone reads as no descriptor at all.
      all.push_back(
          platform
              .get_named_security_info(to_wide_nul(path), kSeFileObject, kDaclSecurityInformation)
              .value_or(Bytes{}));
    }
    return all;
  }

  // No run directory, profile or job is left, and every granted object has its DACL back.
  std::string leftovers() const {
    std::string found;
    const auto list = [&](const fs::path& path) {
      if (!fs::exists(path)) return;
      for (const auto& entry : fs::directory_iterator(path)) {
        found += entry.path().string() + "\n";
      }
    };
    const fs::path objects = world.config.objects_directory;
    list(world.on_disk("local\\KavorSandbox"));
    list(objects / "profiles");
    list(objects / "jobs");
    if (descriptors() != before) found += "a DACL differs\n";
    return found;
  }

  SimWorld world;
  Options options;
  std::vector<std::string> base;
  std::vector<Bytes> before;
};

// The run's options with a handler that moves `paths` (drive paths) into its TEMP.
inline Options taking(const RunWorld& r, const std::vector<std::string>& paths) {
  RunPolicy policy;
  policy.args = {"take=" + *r.world.config.drives[2]};
  policy.args.insert(policy.args.end(), paths.begin(), paths.end());
  Options options = r.options;
  options.policy = policy.text();
  return options;
}

// `options` with a handler that leaves in its TEMP a directory locked against itself, which the
// removal moves into the discard folder.
inline Options leaving(const RunWorld& r, Options options) {
  RunPolicy policy;
  policy.args = {"leave=" + *r.world.config.drives[2], kTestUserSid};
  options.policy = policy.text();
  return options;
}

// Gives an object a DACL of its own, protected or not.
inline void set_dacl(const SimWorld& world, const std::string& relative,
                     const std::vector<Bytes>& aces, bool is_protected = true) {
  const Bytes acl = make_acl(aces);
  world.set_descriptor_attribute(relative,
                                 make_security_descriptor(std::span<const std::uint8_t>(acl),
                                                          is_protected ? kSeDaclProtected : 0));
}

// Makes the discard folder as a run makes it: with the state directories' protected DACL.
inline void make_discard_folder(const SimWorld& world) {
  SimulationPlatform platform(world.config);
  const auto descriptor = state_directory_descriptor(platform);
  ASSERT_TRUE(descriptor);
  ASSERT_TRUE(platform.create_directory(
      to_wide_nul(SimWorld::drive("local\\KavorSandboxDiscarded")), *descriptor));
}

// Whether a state folder holds a descriptor of its own, and exactly the one a run makes it
// with: protected, allowing the user and LocalSystem.
inline bool has_own_state_dacl(const SimWorld& world, const std::string& relative) {
  const Bytes dacl = state_directory_dacl(world.config.user_sid);
  return world.descriptor_attribute(relative) ==
         make_security_descriptor(std::span<const std::uint8_t>(dacl), kSeDaclProtected);
}

// The names in a world's discard folder.
inline std::vector<fs::path> discarded_in(const SimWorld& world) {
  std::vector<fs::path> found;
  const fs::path discard = world.on_disk("local\\KavorSandboxDiscarded");
  if (!fs::is_directory(discard)) return found;
  for (const auto& entry : fs::directory_iterator(discard)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace kavor::sandbox::program
