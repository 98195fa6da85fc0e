// A handler for the simulation's process tests. It writes what it was started with to the file
// "report" in its working directory (pid and group, arguments, environment, working directory,
// open descriptors with their identity, ignored and blocked signals), then acts as its first
// argument says: "exit=N" exits with N, "signal=N" raises signal N, "child=N" leaves a sleeping
// child behind (its pid in the report) and exits with N, "sleep" waits until it is killed,
// "litter=ROOT" (then the user's SID) leaves in its TEMP and in every further argument (a drive
// path of drive C:, whose Linux directory is ROOT) what a handler may leave behind and exits with
// 3: a name that is not UTF-8, a read-only file, a link to C:\data, a tree 3000 directories deep, a
// directory whose DACL denies the user everything it can deny, and a file that denies even its
// owner; "rename=ROOT" (then the simulation's objects directory and a drive path) tries to rename
// that path through the simulated system and exits with 3 when that fails with a sharing
// violation, with 4 when it succeeds, and with 5 otherwise; "leave=ROOT" (then the user's SID
// and items "names:PATH", "locked:PATH", "nested:PATH" or "nested") leaves in its TEMP names and
// locked, and in each PATH (TEMP for "nested") one of: a name that is not UTF-8 and a read-only
// file (names), two directories whose DACLs deny the user and OWNER RIGHTS everything, one empty
// and one holding a file (locked), a file that denies the user everything below a directory
// that denies the user FILE_DELETE_CHILD, at "open\f" (the directory's owner may still re-DACL
// it), "top\f" and "deep\in\f" (whose directories deny OWNER RIGHTS WRITE_DAC too) (nested);
// exits with 3; "files=ROOT" (then a count N) writes N empty files in its TEMP and exits with 3;
// "take=ROOT" (then drive paths) moves each path into its TEMP under its own name (an argument
// "bad-sd:NAME" instead gives the object NAME of its TEMP a descriptor that does not parse) and
// exits with 3; "output=ROOT" leaves in its TEMP what an ordinary handler writes: 300 files in
// nested directories, some read-only, with names that end in a dot or a space and one that is not
// UTF-8, and exits with 3; "pairs=ROOT" (then the user's SID and a count N) leaves N directories
// in its TEMP that deny the user FILE_DELETE_CHILD, each holding a file that denies the user
// DELETE, and exits with 3.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "backends/simulation/simulation_platform.hpp"
#include "core/acl.hpp"
#include "core/security.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"

namespace {

using namespace kavor::sandbox;

// Writes a DACL of access-denied entries, one per SID, each denying `mask`.
void deny(int directory, const char* name, const std::vector<Bytes>& sids,
          std::uint32_t mask = kFileAllAccess) {
  std::vector<Bytes> aces;
  for (const auto& sid : sids) aces.push_back(make_ace(kAccessDeniedAceType, 0, mask, sid));
  const Bytes acl = make_acl(aces);
  const Bytes descriptor =
      make_security_descriptor(std::span<const std::uint8_t>(acl), kSeDaclProtected);
  const std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
  setxattr(path.c_str(), kSecurityDescriptorAttribute, descriptor.data(), descriptor.size(), 0);
}

// The Linux path of a drive path of drive C:.
std::string linux_path(const std::string& root, std::string_view drive_path) {
  std::string path = root;
  for (const char c : drive_path.substr(2)) path.push_back(c == '\\' ? '/' : c);
  return path;
}

void litter(const std::string& root, const Bytes& user, const std::string& directory) {
  const int base = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  mkdirat(base, "denied", 0755);
  close(openat(base, "denied/inside", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  deny(base, "denied", {user});
  close(openat(base, "locked", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  deny(base, "locked", {user, make_sid(3, std::array<std::uint32_t, 1>{4})});
  close(openat(base, "x\xff", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(openat(base, "read-only", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
  symlinkat((root + "/data").c_str(), base, "link");
  int level = dup(base);
  for (int i = 0; i < 3000 && level >= 0; ++i) {
    mkdirat(level, "d", 0755);
    const int next = openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(level);
    level = next;
  }
  if (level >= 0) close(openat(level, "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
  close(level);
  close(base);
}

void leave_names(const std::string& directory) {
  const int base = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  close(openat(base, "x\xff", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(openat(base, "read-only", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
  close(base);
}

void leave_locked(const Bytes& user, const std::string& directory) {
  const int base = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  const std::vector<Bytes> both = {user, make_sid(3, std::array<std::uint32_t, 1>{4})};
  mkdirat(base, "owned-empty", 0755);
  deny(base, "owned-empty", both);
  mkdirat(base, "owned-full", 0755);
  close(openat(base, "owned-full/inside", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  deny(base, "owned-full", both);
  close(base);
}

void leave_nested(const Bytes& user, const std::string& directory) {
  const int base = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  const Bytes owner_rights = make_sid(3, std::array<std::uint32_t, 1>{4});
  for (const char* made : {"open", "top", "deep", "deep/in"}) mkdirat(base, made, 0755);
  for (const char* file : {"open/f", "top/f", "deep/in/f"}) {
    close(openat(base, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    deny(base, file, {user});
  }
  deny(base, "open", {user}, kFileDeleteChild);
  deny(base, "top", {user, owner_rights}, kFileDeleteChild | kWriteDac);
  deny(base, "deep/in", {user, owner_rights}, kFileDeleteChild | kWriteDac);
  close(base);
}

void leave_output(const std::string& directory) {
  const int base = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  int made = 0;
  for (int branch = 0; branch < 10; ++branch) {
    std::string path = "d" + std::to_string(branch);
    for (const char* below : {"", "/sub.", "/deeper "}) {
      path += below;
      mkdirat(base, path.c_str(), 0755);
      for (int i = 0; i < 10; ++i, ++made) {
        const std::string name = path + "/f" + std::to_string(made) + (i % 2 == 0 ? "." : " ");
        close(openat(base, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                     made % 7 == 0 ? 0444 : 0644));
      }
    }
  }
  close(openat(base, "d0/x\xff", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(base);
}

void leave_pairs(const Bytes& user, const std::string& directory, int count) {
  const int base = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  for (int i = 0; i < count; ++i) {
    const std::string pair = "p" + std::to_string(i);
    mkdirat(base, pair.c_str(), 0755);
    close(openat(base, (pair + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    deny(base, (pair + "/f").c_str(), {user}, kDelete);
    deny(base, pair.c_str(), {user}, kFileDeleteChild);
  }
  close(base);
}

}  // namespace

int main(int argc, char** argv) {
  // The descriptors first, before this program opens any of its own.
  std::vector<int> descriptors;
  if (DIR* directory = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      const int descriptor = atoi(entry->d_name);
      if (descriptor != dirfd(directory)) descriptors.push_back(descriptor);
    }
    closedir(directory);
  }
  std::string report = "pid " + std::to_string(getpid()) + " " + std::to_string(getpgrp()) + "\n";
  for (int i = 0; i < argc; ++i) report += "arg " + std::string(argv[i]) + "\n";
  for (char** entry = environ; *entry != nullptr; ++entry)
    report += "env " + std::string(*entry) + "\n";
  char directory[4096] = {};
  if (getcwd(directory, sizeof(directory)) != nullptr)
    report += "cwd " + std::string(directory) + "\n";
  for (const int descriptor : descriptors) {
    struct stat status {};
    fstat(descriptor, &status);
    report += "fd " + std::to_string(descriptor) + " " + std::to_string(status.st_dev) + ":" +
              std::to_string(status.st_ino) + "\n";
  }
  std::ifstream process_status("/proc/self/status");
  for (std::string line; std::getline(process_status, line);) {
    if (line.starts_with("SigIgn:")) report += "sigign " + line.substr(line.find('\t') + 1) + "\n";
    if (line.starts_with("SigBlk:")) report += "sigblk " + line.substr(line.find('\t') + 1) + "\n";
  }

  const std::string_view action = argc > 1 ? argv[1] : "exit=0";
  const auto number = [&] {
    return atoi(std::string(action.substr(action.find('=') + 1)).c_str());
  };
  if (action.starts_with("child=")) {
    const pid_t child = fork();
    if (child == 0) {
      while (true) pause();
    }
    report += "child " + std::to_string(child) + "\n";
  }
  { std::ofstream("report.tmp") << report; }
  rename("report.tmp", "report");
  if (action.starts_with("signal=")) {
    prctl(PR_SET_DUMPABLE, 0);  // no core file
    signal(number(), SIG_DFL);  // a sanitizer's handler would turn it into an exit
    raise(number());
  }
  if (action.starts_with("litter=") && argc > 2) {
    const std::string root(action.substr(7));
    const Bytes user = sid_from_string(argv[2]).value_or(Bytes{});
    if (const char* temp = getenv("TEMP")) litter(root, user, linux_path(root, temp));
    for (int i = 3; i < argc; ++i) litter(root, user, linux_path(root, argv[i]));
    return 3;
  }
  if (action.starts_with("leave=") && argc > 2) {
    const std::string root(action.substr(6));
    const Bytes user = sid_from_string(argv[2]).value_or(Bytes{});
    if (const char* temp = getenv("TEMP")) {
      leave_names(linux_path(root, temp));
      leave_locked(user, linux_path(root, temp));
    }
    for (int i = 3; i < argc; ++i) {
      const std::string_view item = argv[i];
      if (item.starts_with("names:")) leave_names(linux_path(root, item.substr(6)));
      if (item.starts_with("locked:")) leave_locked(user, linux_path(root, item.substr(7)));
      if (item.starts_with("nested:")) leave_nested(user, linux_path(root, item.substr(7)));
      if (const char* temp = getenv("TEMP"); item == "nested" && temp != nullptr) {
        leave_nested(user, linux_path(root, temp));
      }
    }
    return 3;
  }
  if (action.starts_with("files=") && argc > 2) {
    const char* temp = getenv("TEMP");
    const int base = temp == nullptr ? -1
                                     : open(linux_path(std::string(action.substr(6)), temp).c_str(),
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0, count = atoi(argv[2]); base >= 0 && i < count; ++i) {
      close(openat(base, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    if (base >= 0) close(base);
    return 3;
  }
  if (action.starts_with("take=")) {
    const std::string root(action.substr(5));
    const char* temp = getenv("TEMP");
    for (int i = 2; temp != nullptr && i < argc; ++i) {
      const std::string_view path = argv[i];
      if (path.starts_with("bad-sd:")) {
        // A descriptor that does not parse, on an object of its TEMP.
        const std::string object =
            linux_path(root, std::string(temp) + "\\" + std::string(path.substr(7)));
        const char bad[] = {0x01, 0x00, 0x04, static_cast<char>(0x80), static_cast<char>(0xFF)};
        setxattr(object.c_str(), kSecurityDescriptorAttribute, bad, sizeof bad, 0);
        continue;
      }
      const std::string_view name = path.substr(path.rfind('\\') + 1);
      rename(linux_path(root, path).c_str(), (linux_path(root, temp) + "/").append(name).c_str());
    }
    return 3;
  }
  if (action.starts_with("rename=") && argc > 3) {
    SimulationConfig config;
    config.drives[2] = std::string(action.substr(7));
    config.objects_directory = argv[2];
    SimulationPlatform platform(config);
    const auto moved = platform.move_file_ex(to_wide_nul(argv[3]),
                                             to_wide_nul(std::string(argv[3]) + "-moved"), 0);
    if (moved) return 4;
    return moved.error() == kErrorSharingViolation ? 3 : 5;
  }
  if (action.starts_with("output=")) {
    if (const char* temp = getenv("TEMP")) {
      leave_output(linux_path(std::string(action.substr(7)), temp));
    }
    return 3;
  }
  if (action.starts_with("pairs=") && argc > 3) {
    const Bytes user = sid_from_string(argv[2]).value_or(Bytes{});
    if (const char* temp = getenv("TEMP")) {
      leave_pairs(user, linux_path(std::string(action.substr(6)), temp), atoi(argv[3]));
    }
    return 3;
  }
  if (action == "sleep") {
    while (true) pause();
  }
  return number();
}
