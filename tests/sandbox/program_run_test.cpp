// Whole runs of the built kavor_sandbox on the Linux simulation with a real handler: what the
// handler is given, its exit code, concurrent runs, and that every crash or failure at any
// platform call leaves a state the next run recovers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/acl.hpp"
#include "core/security.hpp"
#include "core/sid.hpp"
#include "run_world.hpp"
#include "test_aces.hpp"

namespace kavor::sandbox {
namespace {

using namespace program;
namespace fs = std::filesystem;

// Whether a discard folder's entry is named by 32 lower-case hexadecimal digits.
bool is_random_name(const std::string& name) {
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

constexpr std::uint32_t kFileWriteData = 0x2;
constexpr std::uint32_t kFileAppendData = 0x4;

// Gives an object of the world a protected DACL that denies the user `mask`.
void deny_user(const SimWorld& world, const std::string& relative, std::uint32_t mask) {
  set_dacl(world, relative, {make_ace(kAccessDeniedAceType, 0, mask, world.config.user_sid)});
}

std::string file_text(const fs::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A run whose handler moves `paths` (drive paths) into its TEMP, then two plain runs: each
// succeeds with nothing left in the state root, and `check` holds after each. With `crash` (a
// crash point of the simulation) the first run dies there and the next run's recovery undoes it.
// `removing` is added to the environment of the run that removes what the handler left: the
// first, or with `crash` the next.
void take_then_run_twice(RunWorld& r, const std::vector<std::string>& paths,
                         const std::function<void(const std::string&)>& check,
                         const std::string& crash = "",
                         const std::vector<std::string>& removing = {}) {
  Options first = taking(r, paths);
  const auto add_removing = [&](Options& options) {
    options.environment.insert(options.environment.end(), removing.begin(), removing.end());
  };
  if (crash.empty()) {
    add_removing(first);
  } else {
    first.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=" + crash);
  }
  const Outcome taken = run_program(first);
  if (crash.empty()) {
    EXPECT_EQ(taken.result, success(3)) << taken.err;
    EXPECT_EQ(r.leftovers(), "");
    check("after the run");
  } else {
    EXPECT_EQ(taken.signal, SIGKILL) << taken.err;
  }
  for (int run = 1; run <= 2; ++run) {
    Options options = r.options;
    if (!crash.empty() && run == 1) add_removing(options);
    const Outcome next = run_program(options);
    EXPECT_EQ(next.result, success(3)) << run << next.err;
    EXPECT_EQ(r.leftovers(), "") << run;
    check("after run " + std::to_string(run));
  }
}

// The values of a report's lines that begin with `key` and a space.
std::vector<std::string> report_values(const std::string& text, const std::string& key) {
  std::vector<std::string> found;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with(key + " ")) found.push_back(line.substr(key.size() + 1));
  }
  return found;
}

// The report the handler writes in its working directory. Every caller waits for a handler that
// was resumed, so the report comes: the bound of 60 seconds only ends a broken test.
std::string handler_report(const RunWorld& r, const std::string& directory) {
  const fs::path path = r.world.on_disk(directory + "\\report");
  for (int i = 0; i < 6000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string identity(int fd) {
  struct stat status {};
  fstat(fd, &status);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// A trace file for one run, removed with the object.
struct TraceFile {
  TraceFile() {
    char name[] = "/tmp/kavor-sandbox-trace-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path = name;
  }
  ~TraceFile() { unlink(path.c_str()); }
  std::string variable() const { return "KAVOR_SANDBOX_SIM_TRACE=" + path; }
  std::string text() const {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
  // Whether the run called `name` at all.
  bool called(const std::string& name) const {
    return text().find(" " + name + " ") != std::string::npos;
  }
  std::string path;
};

// Handler processes of the world that are still alive: a process with a token file that is the
// suspended handler (a copy of the sandbox before it starts the application) or the handler
// application itself. The token files of ended ones are dropped.
std::string live_handlers(const RunWorld& r) {
  const fs::path tokens = fs::path(r.world.config.objects_directory) / "tokens";
  if (!fs::exists(tokens)) return "";
  const fs::path handler = fs::canonical(r.world.on_disk("tools\\h.exe"));
  const fs::path sandbox = fs::canonical(KAVOR_SANDBOX_PROGRAM);
  std::string found;
  for (const auto& entry : fs::directory_iterator(tokens)) {
    const std::string pid = entry.path().stem().string();
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/" + pid + "/exe", error);
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string content;
    std::getline(stat, content);
    const auto close = content.rfind(')');
    const bool zombie =
        close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
    if (!error && !zombie && (executable == handler || executable == sandbox)) {
      found += "handler " + pid + " alive\n";
    } else {
      fs::remove(entry.path());
    }
  }
  return found;
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!stat || !std::getline(stat, content)) return true;
    const auto close = content.rfind(')');
    if (close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SandboxRun, HandlerGetsExactlyItsDescriptorsEnvironmentArgumentsAndDirectory) {
  for (const bool diagnostic : {false, true}) {
    RunWorld r;
    RunPolicy policy;
    policy.args = {"exit=9", "a b", "q\"uote", "back\\slash\\", ""};
    policy.diagnostic = diagnostic;
    policy.env_keys = {"KAVOR_TEST_VALUE", "lower_key", "KAVOR_TEST_VALUE"};
    r.options.policy = policy.text();
    r.options.diagnostic_pipe = diagnostic;
    r.options.environment.push_back("KAVOR_TEST_VALUE=v 1=2");
    r.options.environment.push_back("lower_key=x");
    r.options.environment.push_back("NOT_LISTED=y");
    Started started = start_program(r.options);
    std::vector<std::string> identities = {identity(started.out), identity(started.err)};
    if (diagnostic) identities.push_back(identity(started.diagnostic));
    const Outcome outcome = finish_program(started);
    ASSERT_EQ(outcome.result, success(9)) << outcome.err;
    EXPECT_EQ(outcome.exit_status, 9);
    EXPECT_EQ(outcome.err, "");

    const std::string report = handler_report(r, "w");
    EXPECT_EQ(report_values(report, "arg"),
              (std::vector<std::string>{"C:\\tools\\h.exe", "exit=9", "a b", "q\"uote",
                                        "back\\slash\\", ""}));
    EXPECT_EQ(report_values(report, "cwd"),
              std::vector<std::string>{fs::canonical(r.world.on_disk("w")).string()});
    const auto environment = report_values(report, "env");
    ASSERT_EQ(environment.size(), 6U) << report;
    const std::string scratch = environment[1].substr(std::string("LOCALAPPDATA=").size());
    const std::string prefix = "C:\\local\\KavorSandbox\\";
    ASSERT_TRUE(scratch.starts_with(prefix) && scratch.ends_with("\\scratch")) << scratch;
    EXPECT_TRUE(is_profile_name(scratch.substr(prefix.size(), kProfileNameLength))) << scratch;
    EXPECT_EQ(environment, (std::vector<std::string>{
                               "KAVOR_TEST_VALUE=v 1=2", "LOCALAPPDATA=" + scratch, "LOWER_KEY=x",
                               "SYSTEMROOT=C:\\Windows", "TEMP=" + scratch, "TMP=" + scratch}));
    // Descriptor 0 is the sandbox's /dev/null, 1 and 2 (and 3) its pipes; nothing else.
    struct stat null_status {};
    stat("/dev/null", &null_status);
    identities.insert(identities.begin(), std::to_string(null_status.st_dev) + ":" +
                                              std::to_string(null_status.st_ino));
    std::vector<std::string> expected_fds;
    for (std::size_t i = 0; i < identities.size(); ++i) {
      expected_fds.push_back(std::to_string(i) + " " + identities[i]);
    }
    EXPECT_EQ(report_values(report, "fd"), expected_fds);
    EXPECT_EQ(r.leftovers(), "");
  }
}

TEST(SandboxRun, ConcurrentRunsOfOneUserDoNotTouchEachOther) {
  // Four handlers alive at once, two of them of elevated runs, each ended by its own signal:
  // 128 + the signal.
  const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};
  RunWorld r;
  std::vector<Started> started;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const std::string directory = "w" + std::to_string(i);
    r.world.make_directory(directory);
    Options options = r.options;
    if (i % 2 == 1) options.environment.push_back("KAVOR_SANDBOX_SIM_ELEVATED=1");
    RunPolicy policy;
    policy.args = {"sleep"};
    policy.cwd = "C:\\" + directory;
    options.policy = policy.text();
    started.push_back(start_program(options));
  }
  std::set<std::string> scratches;
  std::vector<pid_t> handlers;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const std::string report = handler_report(r, "w" + std::to_string(i));
    const auto pid = report_values(report, "pid");
    ASSERT_EQ(pid.size(), 1U) << report;
    handlers.push_back(std::stoi(pid[0]));
    for (const auto& entry : report_values(report, "env")) {
      if (entry.starts_with("TMP=")) scratches.insert(entry);
    }
  }
  EXPECT_EQ(scratches.size(), signals.size());
  for (std::size_t i = 0; i < signals.size(); ++i) ::kill(handlers[i], signals[i]);
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const Outcome outcome = finish_program(started[i]);
    EXPECT_EQ(outcome.result, success(128 + static_cast<std::uint32_t>(signals[i]))) << outcome.err;
  }
  EXPECT_EQ(r.leftovers(), "");
}

TEST(SandboxRun, HandlerKilledOrCrashingGivesItsExitCode) {
  {
    RunWorld r;
    RunPolicy policy;
    policy.args = {"sleep"};
    r.options.policy = policy.text();
    Started started = start_program(r.options);
    const auto pid = report_values(handler_report(r, "w"), "pid");
    ASSERT_EQ(pid.size(), 1U);
    ASSERT_EQ(::kill(std::stoi(pid[0]), SIGKILL), 0);
    const Outcome outcome = finish_program(started);
    EXPECT_EQ(outcome.result, success(137)) << outcome.err;
    EXPECT_EQ(outcome.exit_status, 137);
    EXPECT_EQ(r.leftovers(), "");
  }
  {
    // An access violation's NTSTATUS keeps all 32 bits in the result.
    RunWorld r;
    RunPolicy policy;
    policy.args = {"signal=11"};
    r.options.policy = policy.text();
    const Outcome outcome = run_program(r.options);
    EXPECT_EQ(outcome.result, success(3221225477U)) << outcome.err;
    EXPECT_EQ(outcome.exit_status, static_cast<int>(3221225477U & 0xFF));
    EXPECT_EQ(r.leftovers(), "");
  }
}

TEST(SandboxRun, HandlerLeavingAChildBehindStillGivesItsOwnExitCode) {
  for (const bool process : {false, true}) {
    RunWorld r;
    RunPolicy policy;
    policy.args = {"child=4"};
    policy.process = process;
    r.options.policy = policy.text();
    const Outcome outcome = run_program(r.options);
    EXPECT_EQ(outcome.result, success(4)) << outcome.err;
    const auto children = report_values(handler_report(r, "w"), "child");
    ASSERT_EQ(children.size(), 1U);
    EXPECT_TRUE(process_gone(std::stoi(children[0])));
    EXPECT_EQ(r.leftovers(), "");
  }
}

// What a handler leaves in its TEMP and in a write entry (a name that is not UTF-8, a read-only
// file, a link out, a tree 3000 deep, objects whose DACLs deny the user) neither fails its run
// nor blocks the next one.
TEST(SandboxRun, WhatTheHandlerLeavesBehindNeverBlocksARun) {
  RunWorld r;
  RunPolicy policy;
  policy.args = {"litter=" + *r.world.config.drives[2], kTestUserSid, "C:\\out"};
  r.options.policy = policy.text();
  const Outcome littered = run_program(r.options);
  EXPECT_EQ(littered.result, success(3)) << littered.err;
  EXPECT_EQ(r.leftovers(), "");
  // The write entry keeps what the handler wrote; the link was not followed.
  EXPECT_TRUE(fs::exists(r.world.on_disk("out") / "x\xff"));
  EXPECT_TRUE(fs::exists(r.world.on_disk("out\\read-only")));
  EXPECT_TRUE(fs::exists(r.world.on_disk("out\\denied\\inside")));
  EXPECT_TRUE(fs::exists(r.world.on_disk("data\\in.txt")));
  // The next run is not held up by anything of it (a new write entry: a tree with a link in it
  // is no longer grantable).
  r.world.make_directory("out2");
  policy.args = {"exit=3"};
  policy.write = {"C:\\out2"};
  r.options.policy = policy.text();
  const Outcome next = run_program(r.options);
  EXPECT_EQ(next.result, success(3)) << next.err;
  EXPECT_EQ(r.leftovers(), "");
}

// What a hostile handler leaves in its TEMP and in its write entries: directories whose DACLs
// deny the user and OWNER RIGHTS everything (which takes the owner's implicit right to re-DACL
// away), empty and with a file, a name that is not UTF-8 and a read-only file. None of it fails
// the run or any later one: the locked directory that is not empty leaves the run directory
// for the discard folder beside the state root, and a write entry holding only names and
// read-only files is granted again. A write entry holding the locked directories is refused
// on purpose (its DACLs cannot be read), while runs without it go on.
TEST(SandboxRun, WhatAHostileHandlerLeavesNeverBlocksALaterRun) {
  RunWorld r;
  r.world.make_directory("shut");
  RunPolicy policy;
  policy.args = {"leave=" + *r.world.config.drives[2], kTestUserSid, "names:C:\\out",
                 "locked:C:\\shut"};
  policy.write = {"C:\\out", "C:\\shut"};
  r.options.policy = policy.text();
  const Outcome left = run_program(r.options);
  EXPECT_EQ(left.result, success(3)) << left.err;
  EXPECT_EQ(r.leftovers(), "");
  EXPECT_TRUE(fs::exists(r.world.on_disk("out") / "x\xff"));
  EXPECT_TRUE(fs::exists(r.world.on_disk("shut\\owned-full\\inside")));
  // Only the directory that could be neither emptied nor removed went aside.
  const fs::path discard = r.world.on_disk("local\\KavorSandboxDiscarded");
  ASSERT_TRUE(fs::is_directory(discard));
  std::vector<std::string> discarded;
  for (const auto& entry : fs::directory_iterator(discard)) {
    discarded.push_back(entry.path().filename().string());
    EXPECT_TRUE(fs::exists(entry.path() / "inside"));
  }
  EXPECT_EQ(discarded.size(), 1U);

  policy.args = {"exit=3"};
  r.options.policy = policy.text();
  const Outcome refused = run_program(r.options);
  EXPECT_EQ(refused.result, failure("HandlerSandboxAclUnavailable")) << refused.err;
  EXPECT_EQ(r.leftovers(), "");
  policy.write = {"C:\\out"};
  r.options.policy = policy.text();
  for (int run = 0; run < 2; ++run) {
    const Outcome next = run_program(r.options);
    EXPECT_EQ(next.result, success(3)) << run << next.err;
    EXPECT_EQ(r.leftovers(), "") << run;
  }
  // Nothing leaves the discard folder, and it never fails a run.
  EXPECT_EQ(std::distance(fs::directory_iterator(discard), fs::directory_iterator()), 1);
}

// A handler's file that refuses its DELETE open (its DACL denies the user DELETE, its directory
// FILE_DELETE_CHILD) in its TEMP and in a write entry, at three places (see sim_handler.cpp),
// beside a locked directory the user cannot even list. No DACL is rewritten to get past it: the
// handler's directory at the top of each such branch leaves the run for the discard folder, as
// the locked directory does, each under a random name of its own, in a folder with the state
// directories' DACL. The write entry keeps all of it and is refused later, as its DACLs cannot be
// rewritten, while no run without it is held up. Nothing ever leaves the discard folder.
TEST(SandboxRun, AnObjectThatRefusesDeletionBelowAHandlersDirectoryNeverBlocksALaterRun) {
  RunWorld r;
  RunPolicy policy;
  policy.args = {"leave=" + *r.world.config.drives[2], kTestUserSid, "nested", "nested:C:\\out"};
  r.options.policy = policy.text();
  const Outcome left = run_program(r.options);
  EXPECT_EQ(left.result, success(3)) << left.err;
  EXPECT_EQ(r.leftovers(), "");
  for (const char* kept : {"out\\open\\f", "out\\top\\f", "out\\deep\\in\\f"}) {
    EXPECT_TRUE(fs::exists(r.world.on_disk(kept))) << kept;
  }
  // "open", "top", "deep" and the locked "owned-full" went aside whole, each under its own
  // random name ("open" and "top" both hold "f").
  const fs::path discard = r.world.on_disk("local\\KavorSandboxDiscarded");
  const auto discarded = [&] {
    std::multiset<std::string> found;
    if (!fs::is_directory(discard)) return found;
    for (const auto& entry : fs::directory_iterator(discard)) {
      EXPECT_TRUE(is_random_name(entry.path().filename().string())) << entry.path();
      found.insert(fs::exists(entry.path() / "in" / "f") ? "deep"
                   : fs::exists(entry.path() / "f")      ? "top"
                   : fs::exists(entry.path() / "inside") ? "owned-full"
                                                         : entry.path().filename().string());
    }
    return found;
  };
  EXPECT_EQ(discarded(), (std::multiset<std::string>{"deep", "owned-full", "top", "top"}));
  SimulationPlatform platform(r.world.config);
  const auto dacl = [&](const char* path) {
    return platform
        .get_named_security_info(to_wide_nul(path), kSeFileObject, kDaclSecurityInformation)
        .value_or(Bytes{});
  };
  EXPECT_EQ(dacl("C:\\local\\KavorSandboxDiscarded"), dacl("C:\\local\\KavorSandbox"))
      << "the discard folder has the state directories' DACL";

  policy.args = {"exit=3"};
  policy.write = {};
  r.options.policy = policy.text();
  for (int run = 0; run < 2; ++run) {
    const Outcome next = run_program(r.options);
    EXPECT_EQ(next.result, success(3)) << run << next.err;
    EXPECT_EQ(r.leftovers(), "") << run;
  }
  policy.write = {"C:\\out"};
  r.options.policy = policy.text();
  const Outcome refused = run_program(r.options);
  EXPECT_EQ(refused.result, failure("HandlerSandboxAclUnavailable")) << refused.err;
  EXPECT_EQ(r.leftovers(), "");

  // No run empties the discard folder: what lies there is kept for the user, also once someone
  // with the right to take ownership has reset the DACL that locked "deep".
  ASSERT_TRUE(fs::is_directory(discard));
  for (const auto& entry : fs::directory_iterator(discard)) {
    ::removexattr((entry.path() / "in").c_str(), kSecurityDescriptorAttribute);
  }
  policy.write = {};
  r.options.policy = policy.text();
  const Outcome later = run_program(r.options);
  EXPECT_EQ(later.result, success(3)) << later.err;
  EXPECT_EQ(discarded(), (std::multiset<std::string>{"deep", "owned-full", "top", "top"}));
}

// The user's "C:\out" is a write entry. In it "keep" denies the user FILE_DELETE_CHILD and holds
// "precious", which denies the user DELETE and writing its data: the handler can neither delete
// nor overwrite it, but it may move "keep" (through the entry's FILE_DELETE_CHILD) into its
// TEMP. The removal acts with the user's rights and rewrites no DACL to get past "precious":
// "keep" leaves the run whole, DACLs and bytes, for the discard folder, where the user finds it
// under a random name; that run and the next two succeed with nothing left in the state root.
TEST(SandboxRun, WhatTheUserProtectedIsNeverDeletedForTheHandler) {
  const auto descriptor = [](const fs::path& path) {
    std::string bytes(4096, '\0');
    const ssize_t size =
        ::getxattr(path.c_str(), kSecurityDescriptorAttribute, bytes.data(), bytes.size());
    bytes.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return bytes;
  };
  RunWorld r;
  r.world.make_file("out\\keep\\precious", "the user's bytes");
  deny_user(r.world, "out\\keep", kFileDeleteChild);
  deny_user(r.world, "out\\keep\\precious", kDelete | kFileWriteData | kFileAppendData);
  const std::string keep_dacl = descriptor(r.world.on_disk("out\\keep"));
  const std::string precious_dacl = descriptor(r.world.on_disk("out\\keep\\precious"));
  ASSERT_FALSE(keep_dacl.empty());
  ASSERT_FALSE(precious_dacl.empty());

  take_then_run_twice(r, {"C:\\out\\keep"}, [&](const std::string& when) {
    EXPECT_FALSE(fs::exists(r.world.on_disk("out\\keep"))) << when;
    const auto found = discarded_in(r.world);
    ASSERT_EQ(found.size(), 1U) << when;
    EXPECT_TRUE(is_random_name(found[0].filename().string())) << found[0];
    EXPECT_EQ(file_text(found[0] / "precious"), "the user's bytes") << when;
    EXPECT_EQ(descriptor(found[0]), keep_dacl) << when;
    EXPECT_EQ(descriptor(found[0] / "precious"), precious_dacl) << when;
  });
}

// The texts of the files below a directory, with their paths relative to it.
std::map<std::string, std::string> texts_below(const fs::path& directory) {
  std::map<std::string, std::string> texts;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) {
      texts[fs::relative(entry.path(), directory).string()] = file_text(entry.path());
    }
  }
  return texts;
}

// The removal deletes of what a handler left only what the handler itself could have deleted,
// judged from the descriptors as they stood when it ended: through the object's DACL (DELETE)
// or its directory's (FILE_DELETE_CHILD), each path one whole check whose user half and
// AppContainer half must both pass. The user's "C:\out" is a write entry; the handler moves the
// user's directories below it into its TEMP, and each shape's files are ones the handler could
// not have deleted. Each directory goes to the discard folder whole with its files' bytes; that
// run and the next two succeed with nothing left in the state root. The recovery after a crash
// right after the cleanup took the lock judges the same.
TEST(SandboxRun, TheRemovalDeletesOnlyWhatTheHandlerCouldHaveDeleted) {
  const Bytes restricted = *sid_from_string("S-1-15-2-2");
  const Bytes user = *sid_from_string(kTestUserSid);
  const Bytes everyone = *sid_from_string("S-1-1-0");
  const auto allow = [](std::span<const std::uint8_t> sid, std::uint32_t mask,
                        std::uint8_t flags = 0) {
    return make_ace(kAccessAllowedAceType, flags, mask, sid);
  };
  const auto deny = [](std::span<const std::uint8_t> sid, std::uint32_t mask) {
    return make_ace(kAccessDeniedAceType, 0, mask, sid);
  };
  constexpr std::uint8_t kInherits = kObjectInheritAce | kContainerInheritAce;
  // A DACL of an object below "out" ("D\\*": each file of D), protected or not.
  struct Dacl {
    std::string path;
    std::vector<Bytes> aces;
    bool is_protected = false;
  };
  // "X" takes the write grant's inheritable entry (with DELETE and FILE_DELETE_CHILD) and denies
  // the user FILE_DELETE_CHILD, guarding its contents: through X's DACL the AppContainer half
  // passes and the user half refuses.
  const Dacl guarded = {"X", {deny(user, kFileDeleteChild), allow(user, 0x1F01FF, kInherits)}};
  const Dacl protected_files = {"X\\*", {allow(user, 0x1F01FF)}, true};
  // Every AccessCheck of the removing run fails with `error`.
  const auto every_access_check_fails = [](const std::string& error) {
    std::string rules;
    for (int k = 1; k <= 200; ++k) {
      rules += (k == 1 ? "" : ",") + std::string("AccessCheck#") + std::to_string(k) + "=" + error;
    }
    return std::vector<std::string>{"KAVOR_SANDBOX_SIM_FAIL=" + rules};
  };
  const struct {
    const char* name;
    // The user's directories below "out", each holding the files "one" and "two".
    std::vector<std::string> directories;
    std::vector<Dacl> dacls;
    // Objects of its TEMP to which the handler gives descriptors that do not parse.
    std::vector<std::string> unreadable = {};
    // The environment of the run that removes what the handler left.
    std::vector<std::string> removing = {};
  } shapes[] = {
      // "P": a protected DACL that allows only the user, so the grant never reached into it.
      // "Q": denies ALL RESTRICTED APPLICATION PACKAGES FILE_DELETE_CHILD; its files deny it
      // DELETE.
      {"P and Q",
       {"P", "Q"},
       {{"P", {allow(user, 0x1F01FF, kInherits)}, true},
        {"Q", {deny(restricted, kFileDeleteChild)}},
        {"Q\\*", {deny(restricted, kDelete)}}}},
      // Through the files' own DACLs the user half passes and the AppContainer half refuses:
      // a protected DACL of the user's, or one that denies ALL RESTRICTED APPLICATION PACKAGES
      // DELETE and inherits the grant's entry.
      {"user guards X, protected file", {"X"}, {guarded, protected_files}},
      // The user half's failure refuses, whatever the error.
      {"user guards X, protected file, AccessCheck fails with 5",
       {"X"},
       {guarded, protected_files},
       {},
       every_access_check_fails("5")},
      {"user guards X, protected file, AccessCheck fails with 8",
       {"X"},
       {guarded, protected_files},
       {},
       every_access_check_fails("8")},
      {"user guards X, protected file, AccessCheck fails with 1338",
       {"X"},
       {guarded, protected_files},
       {},
       every_access_check_fails("1338")},
      // The user half counts the groups of every user's token and generic rights: Everyone
      // denied FILE_DELETE_CHILD on X, and, where the packages are denied it on X, each file
      // denying the user GENERIC_ALL (which maps to DELETE).
      {"Everyone guards X, protected file",
       {"X"},
       {{"X", {deny(everyone, kFileDeleteChild), allow(user, 0x1F01FF, kInherits)}},
        protected_files}},
      {"packages denied on X, file denies the user GENERIC_ALL",
       {"X"},
       {{"X", {deny(restricted, kFileDeleteChild)}}, {"X\\*", {deny(user, kGenericAll)}}}},
      {"user guards X, file denies packages",
       {"X"},
       {guarded, {"X\\*", {deny(restricted, kDelete), allow(user, 0x1F01FF)}}}},
      // Conditional denies of ALL RESTRICTED APPLICATION PACKAGES before the grant's inherited
      // entry: their conditions may hold, so they refuse.
      {"conditional denies",
       {"K"},
       {{"K",
         {conditional_ace(kAccessDeniedCallbackAceType, kFileDeleteChild, restricted),
          allow(user, 0x1F01FF, kInherits)}},
        {"K\\*",
         {conditional_ace(kAccessDeniedCallbackAceType, kDelete, restricted),
          allow(user, 0x1F01FF)}}}},
      // A directory whose descriptor does not parse grants nothing through it; its files' own
      // DACLs allow only the user.
      {"unreadable directory", {"U"}, {{"U\\*", {allow(user, 0x1F01FF)}, true}}, {"U"}},
      // Files whose descriptors do not parse, in a directory that denies the packages
      // FILE_DELETE_CHILD.
      {"unreadable files",
       {"V"},
       {{"V", {deny(restricted, kFileDeleteChild)}}},
       {"V\\one", "V\\two"}},
  };
  for (const auto& shape : shapes) {
    for (const std::string crash : {"", "CreateMutexW#2"}) {
      SCOPED_TRACE(std::string(shape.name) + (crash.empty() ? "" : ", crash after " + crash));
      RunWorld r;
      std::vector<std::string> taken;
      std::set<std::map<std::string, std::string>> expected;
      for (const std::string& directory : shape.directories) {
        for (const char* file : {"one", "two"}) {
          r.world.make_file("out\\" + directory + "\\" + file, directory + "'s " + file);
        }
        taken.push_back("C:\\out\\" + directory);
        expected.insert({{"one", directory + "'s one"}, {"two", directory + "'s two"}});
      }
      for (const auto& dacl : shape.dacls) {
        const std::string path = "out\\" + dacl.path;
        if (!path.ends_with("\\*")) {
          set_dacl(r.world, path, dacl.aces, dacl.is_protected);
          continue;
        }
        for (const char* file : {"one", "two"}) {
          set_dacl(r.world, path.substr(0, path.size() - 1) + file, dacl.aces, dacl.is_protected);
        }
      }
      for (const std::string& object : shape.unreadable) taken.push_back("bad-sd:" + object);
      take_then_run_twice(
          r, taken,
          [&](const std::string& when) {
            for (const std::string& directory : shape.directories) {
              EXPECT_FALSE(fs::exists(r.world.on_disk("out\\" + directory))) << when;
            }
            std::set<std::map<std::string, std::string>> kept;
            for (const auto& branch : discarded_in(r.world)) {
              EXPECT_TRUE(is_random_name(branch.filename().string())) << branch;
              kept.insert(texts_below(branch));
            }
            EXPECT_EQ(kept, expected) << when;
          },
          crash, shape.removing);
    }
  }
}

// What an ordinary handler writes in its TEMP (300 files in nested directories, some read-only,
// names that end in a dot or a space, one that is not UTF-8) goes without a trace, run after run,
// by the run's own cleanup or by the recovery after a crash right after the cleanup took the
// lock: nothing of it is left in the state root and nothing goes to the discard folder.
TEST(SandboxRun, OrdinaryHandlerOutputGoesWithoutATrace) {
  for (const std::optional<std::string>& crash :
       {std::optional<std::string>{}, {"CreateMutexW#2"}}) {
    const std::string row = crash ? "crash after " + *crash : "no crash";
    RunWorld r;
    RunPolicy policy;
    policy.args = {"output=" + *r.world.config.drives[2]};
    r.options.policy = policy.text();
    for (int run = 1; run <= 3; ++run) {
      Options options = r.options;
      if (crash && run == 1) options.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=" + *crash);
      const Outcome outcome = run_program(options);
      if (crash && run == 1) {
        EXPECT_EQ(outcome.signal, SIGKILL) << row;
        continue;
      }
      EXPECT_EQ(outcome.result, success(3)) << row << ", run " << run << ": " << outcome.err;
      EXPECT_EQ(r.leftovers(), "") << row << ", run " << run;
      EXPECT_TRUE(discarded_in(r.world).empty()) << row << ", run " << run;
    }
  }
}

// The platform calls of a run that touch files, counted by name.
std::map<std::string, int> file_calls(const fs::path& trace) {
  std::map<std::string, int> calls;
  std::ifstream lines(trace);
  for (std::string n, name, k, status; lines >> n >> name >> k >> status;) {
    if (status == "err") lines >> k;
    const bool io = name == "ReadFile" || name == "WriteFile" || name == "FlushFileBuffers";
    if (!io && (name.find("File") != std::string::npos || name.starts_with("Find") ||
                name.find("Directory") != std::string::npos)) {
      ++calls[name];
    }
  }
  return calls;
}

// A hostile run that leaves 20,000 branches in the discard folder costs later runs nothing: a
// plain run makes the same file calls as one in a world without them, and two runs started
// 0.3 s apart, with the lock's wait cut to 3 s, both succeed.
TEST(SandboxRun, TheDiscardFolderCostsLaterRunsNothing) {
  const auto plain_calls = [](RunWorld& world) {
    Options traced = world.options;
    const fs::path trace = world.world.root / "trace";
    fs::remove(trace);
    traced.environment.push_back(std::string("KAVOR_SANDBOX_SIM_TRACE=") + trace.string());
    const Outcome outcome = run_program(traced);
    EXPECT_EQ(outcome.result, success(3)) << outcome.err;
    return file_calls(trace);
  };
  RunWorld fresh;
  (void)plain_calls(fresh);
  const auto expected = plain_calls(fresh);
  ASSERT_FALSE(expected.empty());

  RunWorld r;
  RunPolicy policy;
  policy.args = {"pairs=" + *r.world.config.drives[2], kTestUserSid, "20000"};
  Options hostile = r.options;
  hostile.policy = policy.text();
  const Outcome left = run_program(hostile);
  EXPECT_EQ(left.result, success(3)) << left.err;
  EXPECT_EQ(r.leftovers(), "");
  ASSERT_EQ(discarded_in(r.world).size(), 20'000U);
  EXPECT_EQ(plain_calls(r), expected);

  Options quick = r.options;
  quick.environment.push_back("KAVOR_SANDBOX_SIM_TIME_SCALE=10");
  Started first = start_program(quick);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Started second = start_program(quick);
  const Outcome first_outcome = finish_program(first);
  const Outcome second_outcome = finish_program(second);
  EXPECT_EQ(first_outcome.result, success(3)) << first_outcome.err;
  EXPECT_EQ(second_outcome.result, success(3)) << second_outcome.err;
  EXPECT_EQ(r.leftovers(), "");
  EXPECT_EQ(discarded_in(r.world).size(), 20'000U);
}

// Discard names come from the random source, not from anything of the object: with the
// simulation's random seed fixed, the same hostile run in two fresh worlds gives the same name,
// and another seed another one.
TEST(SandboxRun, DiscardNamesComeFromTheRandomSource) {
  const auto discard_name = [](const char* seed) {
    RunWorld r;
    RunPolicy policy;
    policy.args = {"pairs=" + *r.world.config.drives[2], kTestUserSid, "1"};
    Options hostile = r.options;
    hostile.policy = policy.text();
    hostile.environment.push_back(std::string("KAVOR_SANDBOX_SIM_RANDOM_SEED=") + seed);
    const Outcome left = run_program(hostile);
    EXPECT_EQ(left.result, success(3)) << left.err;
    const auto found = discarded_in(r.world);
    EXPECT_EQ(found.size(), 1U);
    return found.empty() ? std::string() : found[0].filename().string();
  };
  const std::string first = discard_name("7");
  EXPECT_TRUE(is_random_name(first)) << first;
  EXPECT_EQ(discard_name("7"), first);
  EXPECT_NE(discard_name("8"), first);
}

// The discard folder is never reached through a link: with KavorSandboxDiscarded a link to a
// directory of the user's, a handler's locked directory lands nowhere and the run's cleanup
// fails, as does every later recovery of that run, while nothing lands in or leaves the
// directory the link names. Once the link is gone, the next run goes on.
TEST(SandboxRun, TheDiscardFolderIsNeverReachedThroughALink) {
  RunWorld r;
  r.world.make_file("mine\\kept.txt");
  fs::create_directory_symlink(r.world.on_disk("mine"),
                               r.world.on_disk("local\\KavorSandboxDiscarded"));
  const auto mine = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(r.world.on_disk("mine"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const Outcome left = run_program(leaving(r, r.options));
  EXPECT_EQ(left.result, failure("HandlerSandboxStateCleanupFailed")) << left.err;
  EXPECT_EQ(mine(), std::vector<std::string>{"kept.txt"});
  const Outcome next = run_program(r.options);
  EXPECT_EQ(next.result, failure("HandlerSandboxStateCleanupFailed")) << next.err;
  EXPECT_EQ(mine(), std::vector<std::string>{"kept.txt"});

  fs::remove(r.world.on_disk("local\\KavorSandboxDiscarded"));
  const Outcome repaired = run_program(r.options);
  EXPECT_EQ(repaired.result, success(3)) << repaired.err;
  EXPECT_EQ(r.leftovers(), "");
  EXPECT_EQ(mine(), std::vector<std::string>{"kept.txt"});
}

// A discard folder that inherits (no DACL of its own, as `icacls /reset` leaves it) or that
// allows one more SID stops every run before anything is granted, moved or run: a stale run
// whose handler left a locked directory stays as it is, and nothing in the folder changes. Given
// the state directories' DACL back, protected, the next run recovers the stale run.
TEST(SandboxRun, ADiscardFolderWithoutItsDaclStopsEveryRun) {
  const struct {
    const char* name;
    std::function<void(const RunWorld&)> damage;
  } rows[] = {
      {"no DACL of its own",
       [](const RunWorld& r) {
         ASSERT_EQ(::removexattr(r.world.on_disk("local\\KavorSandboxDiscarded").c_str(),
                                 kSecurityDescriptorAttribute),
                   0);
       }},
      {"one more allow entry, Everyone",
       [](const RunWorld& r) {
         set_dacl(r.world, "local\\KavorSandboxDiscarded",
                  {make_ace(kAccessAllowedAceType, 3, kFileAllAccess, r.world.config.user_sid),
                   make_ace(kAccessAllowedAceType, 3, kFileAllAccess, local_system_sid()),
                   make_ace(kAccessAllowedAceType, 3, 0x120089, *sid_from_string("S-1-1-0"))});
       }},
  };
  for (const auto& row : rows) {
    RunWorld r;
    make_discard_folder(r.world);
    r.world.make_file("local\\KavorSandboxDiscarded\\kept\\doc.txt");
    const fs::path doc = r.world.on_disk("local\\KavorSandboxDiscarded\\kept\\doc.txt");
    std::ofstream(doc) << "mine";
    Options crashing = leaving(r, r.options);
    crashing.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=CreateMutexW#2");
    ASSERT_EQ(run_program(crashing).signal, SIGKILL) << row.name;
    const auto stale = [&] {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(r.world.on_disk("local\\KavorSandbox"))) {
        found.push_back(entry.path());
      }
      return found;
    };
    const auto stale_before = stale();
    ASSERT_EQ(stale_before.size(), 1U) << row.name;
    const auto discarded_before = discarded_in(r.world);
    row.damage(r);
    const Bytes damaged = r.world.descriptor_attribute("local\\KavorSandboxDiscarded");

    fs::remove(r.world.on_disk("w\\report"));
    const TraceFile trace;
    Options options = r.options;
    options.environment.push_back(trace.variable());
    const Outcome refused = run_program(options);
    EXPECT_EQ(refused.result, failure("HandlerSandboxStateAclInvalid")) << row.name << refused.err;
    for (const char* call : {"CreateProcessW", "SetSecurityInfo", "SetKernelObjectSecurity",
                             "SetFileInformationByHandle", "CreateAppContainerProfile"}) {
      EXPECT_FALSE(trace.called(call)) << row.name << ": " << call;
    }
    EXPECT_FALSE(fs::exists(r.world.on_disk("w\\report"))) << row.name;
    EXPECT_EQ(stale(), stale_before) << row.name;
    EXPECT_TRUE(fs::exists(stale_before[0] / "journal.json")) << row.name;
    EXPECT_EQ(discarded_in(r.world), discarded_before) << row.name;
    EXPECT_EQ(file_text(doc), "mine") << row.name;
    EXPECT_EQ(r.world.descriptor_attribute("local\\KavorSandboxDiscarded"), damaged) << row.name;

    set_dacl(r.world, "local\\KavorSandboxDiscarded",
             {make_ace(kAccessAllowedAceType, 3, kFileAllAccess, r.world.config.user_sid),
              make_ace(kAccessAllowedAceType, 3, kFileAllAccess, local_system_sid())});
    const Outcome repaired = run_program(r.options);
    EXPECT_EQ(repaired.result, success(3)) << row.name << repaired.err;
    EXPECT_EQ(r.leftovers(), "") << row.name;
    EXPECT_EQ(discarded_in(r.world).size(), discarded_before.size() + 1) << row.name;
    EXPECT_EQ(file_text(doc), "mine") << row.name;
  }
}

// No policy entry reaches the discard folder or what is in it, whatever spelling names it: through
// X:, a substituted drive for LOCALAPPDATA, each is refused before the handler runs (it would
// write its report), as KavorSandbox is.
TEST(SandboxRun, NoPolicyEntryReachesTheDiscardFolder) {
  RunWorld r;
  make_discard_folder(r.world);
  r.world.make_file("local\\KavorSandboxDiscarded\\kept\\doc.txt");
  const fs::path doc = r.world.on_disk("local\\KavorSandboxDiscarded\\kept\\doc.txt");
  std::ofstream(doc) << "mine";
  Options options = r.options;
  options.environment[0] += ";X=" + r.world.on_disk("local").string();
  const struct {
    std::vector<std::string> read;
    std::vector<std::string> write;
  } rows[] = {
      {{}, {"X:\\KavorSandboxDiscarded"}},
      {{"X:\\KavorSandboxDiscarded"}, {}},
      {{}, {"X:\\KavorSandboxDiscarded\\kept\\doc.txt"}},
      {{"X:\\KavorSandboxDiscarded\\kept"}, {}},
      {{}, {"X:\\KavorSandbox"}},
  };
  for (const auto& row : rows) {
    RunPolicy policy;
    policy.read = row.read;
    policy.write = row.write;
    options.policy = policy.text();
    const Outcome outcome = run_program(options);
    const std::string entry = row.read.empty() ? row.write[0] : row.read[0];
    EXPECT_EQ(outcome.result, failure("HandlerSandboxStateScopeForbidden")) << entry;
    EXPECT_FALSE(fs::exists(r.world.on_disk("w\\report"))) << entry;
    EXPECT_EQ(r.leftovers(), "") << entry;
    fs::remove(r.world.on_disk("w\\report"));
  }
  EXPECT_EQ(file_text(doc), "mine");
}

// A handler that fills its TEMP with more objects than a grant may hold (100,050 empty files)
// blocks nothing: scratch is removed whole, by the run's own cleanup and by the recovery after a
// crash that came before it (right after the cleanup took the lock), and the next two runs
// succeed.
TEST(SandboxRun, ManyFilesInTempNeverBlockARun) {
  for (const std::optional<std::string>& crash :
       {std::optional<std::string>{}, {"CreateMutexW#2"}}) {
    const std::string row = crash ? "crash after " + *crash : "no crash";
    RunWorld r;
    RunPolicy policy;
    policy.args = {"files=" + *r.world.config.drives[2], "100050"};
    Options filling = r.options;
    filling.policy = policy.text();
    if (crash) filling.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=" + *crash);
    const Outcome filled = run_program(filling);
    if (crash) {
      ASSERT_EQ(filled.signal, SIGKILL) << row;
      const auto runs = fs::directory_iterator(r.world.on_disk("local\\KavorSandbox"));
      ASSERT_NE(runs, fs::directory_iterator()) << row;
      const fs::path scratch = runs->path() / "scratch";
      EXPECT_EQ(std::distance(fs::directory_iterator(scratch), fs::directory_iterator()), 100'050);
    } else {
      EXPECT_EQ(filled.result, success(3)) << filled.err;
      EXPECT_EQ(r.leftovers(), "");
    }
    for (int run = 0; run < 2; ++run) {
      const Outcome next = run_program(r.options);
      EXPECT_EQ(next.result, success(3)) << row << ", run " << run << ": " << next.err;
      EXPECT_EQ(r.leftovers(), "") << row << ", run " << run;
    }
  }
}

// Granted objects are held without delete sharing: the handler cannot move a write entry away
// (which would leave its grant where the cleanup cannot find it).
TEST(SandboxRun, HandlerCannotRenameAGrantedObject) {
  RunWorld r;
  RunPolicy policy;
  policy.args = {"rename=" + *r.world.config.drives[2], r.world.config.objects_directory,
                 "C:\\out"};
  r.options.policy = policy.text();
  const Outcome outcome = run_program(r.options);
  EXPECT_EQ(outcome.result, success(3)) << outcome.err;
  EXPECT_TRUE(fs::is_directory(r.world.on_disk("out")));
  EXPECT_EQ(r.leftovers(), "");
}

// Another user who may write a shared directory swaps an ancestor of a read entry for a link
// between the check of the ancestors and the open: the grant would land on the link's target.
// The run is refused before anything is journaled or granted, and leaves nothing. An ancestor
// that is a link already when it is checked is refused the same way.
TEST(SandboxRun, AnAncestorSwappedForALinkNeverMovesAGrant) {
  for (const bool racing : {true, false}) {
    RunWorld r;
    r.world.make_file("pub\\proj\\f.txt");
    r.world.make_file("secret\\f.txt");
    const auto descriptors = [&](const char* moved) {
      SimulationPlatform platform(r.world.config);
      std::vector<Bytes> all;
      for (const char* path : {"C:\\secret", "C:\\secret\\f.txt", moved}) {
        all.push_back(*platform.get_named_security_info(to_wide_nul(path), kSeFileObject,
                                                        kDaclSecurityInformation));
      }
      return all;
    };
    const auto before = descriptors("C:\\pub\\proj\\f.txt");
    RunPolicy policy;
    policy.read = {"C:\\pub\\proj\\f.txt"};
    r.options.policy = policy.text();
    if (racing) {
      r.options.environment.push_back(
          "KAVOR_SANDBOX_SIM_TAMPER=link-swap=C:\\pub\\proj|C:\\secret");
    } else {
      fs::rename(r.world.on_disk("pub\\proj"), r.world.on_disk("pub\\proj~"));
      fs::create_directory_symlink(r.world.on_disk("secret"), r.world.on_disk("pub\\proj"));
    }
    const TraceFile trace;
    r.options.environment.push_back(trace.variable());
    const Outcome outcome = run_program(r.options);
    const std::string what = racing ? "swapped during the run" : "a link beforehand";
    EXPECT_EQ(outcome.result, failure("HandlerSandboxPathInvalid")) << what << outcome.err;
    EXPECT_TRUE(fs::is_symlink(r.world.on_disk("pub\\proj"))) << what;
    const std::string text = trace.text();
    EXPECT_FALSE(trace.called("SetSecurityInfo") || trace.called("SetKernelObjectSecurity"))
        << what;
    EXPECT_FALSE(text.find(" MoveFileExW 2 ") != std::string::npos) << "only the empty journal";
    EXPECT_FALSE(trace.called("CreateProcessW")) << what;
    EXPECT_EQ(descriptors("C:\\pub\\proj~\\f.txt"), before) << what;
    EXPECT_EQ(r.leftovers(), "") << what;
  }
}

// The grants on the working directory and on the code's directory are not recursive: what lies
// below them keeps its DACL byte for byte through the run, also inherited entries that do not
// match the parent (as an object moved there keeps them).
TEST(SandboxRun, NothingBelowANonRecursiveGrantChanges) {
  RunWorld r;
  r.world.make_directory("w\\moved");
  r.world.make_file("tools\\lib.dll");
  const Bytes users = *sid_from_string("S-1-5-32-545");
  const Bytes own = make_ace(kAccessAllowedAceType, 0, 0x1F01FF, *sid_from_string(kTestUserSid));
  const auto below = [&] {
    SimulationPlatform platform(r.world.config);
    std::vector<Bytes> all;
    for (const char* path : {"C:\\w\\moved", "C:\\tools\\lib.dll"}) {
      all.push_back(*platform.get_named_security_info(to_wide_nul(path), kSeFileObject,
                                                      kDaclSecurityInformation));
    }
    return all;
  };
  {
    SimulationPlatform platform(r.world.config);
    for (const auto& [path, flags] :
         {std::pair{"C:\\w\\moved", 0x13}, {"C:\\tools\\lib.dll", 0x10}}) {
      const Bytes acl = make_acl(std::vector<Bytes>{
          own, make_ace(kAccessAllowedAceType, static_cast<std::uint8_t>(flags), 0x120089, users)});
      ASSERT_TRUE(platform.set_named_security_info(to_wide_nul(path), kSeFileObject,
                                                   kDaclSecurityInformation, acl));
    }
  }
  const auto before = below();
  const Outcome outcome = run_program(r.options);
  EXPECT_EQ(outcome.result, success(3)) << outcome.err;
  EXPECT_EQ(below(), before);
  EXPECT_EQ(r.leftovers(), "");
}

// Misbehaviour of the simulated system: each check ends the run with its code before the
// handler is resumed (or, for a job that never empties, after), and nothing is left behind but,
// for a job that may still run, the run's directory, which the next run removes.
TEST(SandboxRun, ChecksOfTheHandlerRefuseWhatTheSystemGotWrong) {
  struct Case {
    std::string tamper;
    bool network;
    std::string result;
    bool ran;
  };
  const std::vector<Case> cases = {
      {"", true, success(3), true},
      {"capability-sid-count=2", false, failure("HandlerSandboxCapabilityInvalid"), false},
      {"token-capability-attributes=6", false, failure("HandlerSandboxTokenMismatch"), false},
      {"token-integrity-rid=8192", false, failure("HandlerSandboxTokenMismatch"), false},
      {"token-extra-capability", true, failure("HandlerSandboxTokenMismatch"), false},
      {"token-not-lpac", false, failure("HandlerSandboxTokenInvalid"), false},
      {"mitigation-flip", false, failure("HandlerSandboxProcessPolicyMismatch"), false},
      {"job-never-empty", false, failure("HandlerSandboxJobTeardownFailed"), true},
  };
  for (const auto& c : cases) {
    RunWorld r;
    RunPolicy policy;
    policy.network = c.network;
    r.options.policy = policy.text();
    if (!c.tamper.empty()) r.options.environment.push_back("KAVOR_SANDBOX_SIM_TAMPER=" + c.tamper);
    // The drain and the teardown poll 500 times each: 10 seconds of simulated time, 1 of real.
    if (c.tamper == "job-never-empty")
      r.options.environment.push_back("KAVOR_SANDBOX_SIM_TIME_SCALE=10");
    const TraceFile trace;
    r.options.environment.push_back(trace.variable());
    const Outcome outcome = run_program(r.options);
    EXPECT_EQ(outcome.result, c.result) << c.tamper << outcome.err;
    EXPECT_EQ(fs::exists(r.world.on_disk("w\\report")), c.ran) << c.tamper;
    // Never resumed: the trace has no ResumeThread at all.
    EXPECT_EQ(trace.called("ResumeThread"), c.ran) << c.tamper;
    if (c.tamper == "job-never-empty") {
      // The handler's job may still run in scratch: the grants and the profile are gone, the run
      // directory stays with its journal and marker until a later run finds the job empty.
      const fs::path root = r.world.on_disk("local\\KavorSandbox");
      ASSERT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
      const fs::path run = fs::directory_iterator(root)->path();
      EXPECT_TRUE(fs::exists(run / "scratch") && fs::exists(run / "live") &&
                  fs::exists(run / "journal.json"));
      EXPECT_EQ(r.leftovers(), run.string() + "\n");
      Options plain = r.options;
      plain.environment = r.base;
      const Outcome next = run_program(plain);
      EXPECT_EQ(next.result, success(3)) << next.err;
    }
    EXPECT_EQ(r.leftovers(), "") << c.tamper;
    EXPECT_EQ(live_handlers(r), "") << c.tamper;
  }
}

// A job that would not drain, whose processes outlive the sandbox: once its last handle is gone
// its name is gone too (as on Windows), but the kept run directory records the job's processes,
// and the next run ends exactly those before it removes the directory they may still write.
TEST(SandboxRun, ProcessesOfAJobThatDidNotDrainAreEndedBeforeTheirRunIsRemoved) {
  RunWorld r;
  RunPolicy policy;
  policy.args = {"child=4"};
  r.options.policy = policy.text();
  // The child keeps the handler's descriptors: on /dev/null, so that the run's pipes end.
  r.options.null_handler_descriptors = true;
  r.options.block_hex = to_hex(quiet_handler_block());
  r.options.environment.push_back("KAVOR_SANDBOX_SIM_TAMPER=job-unkillable");
  r.options.environment.push_back("KAVOR_SANDBOX_SIM_TIME_SCALE=10");
  const Outcome kept = run_program(r.options);
  EXPECT_EQ(kept.result, failure("HandlerSandboxJobTeardownFailed")) << kept.err;
  const auto children = report_values(handler_report(r, "w"), "child");
  ASSERT_EQ(children.size(), 1U);
  const pid_t child = std::stoi(children[0]);
  EXPECT_FALSE(process_gone(child)) << "the job could not end it";
  const fs::path root = r.world.on_disk("local\\KavorSandbox");
  ASSERT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
  const fs::path run = fs::directory_iterator(root)->path();
  // No job of that name is left, only the run directory with its record.
  EXPECT_EQ(r.leftovers(), run.string() + "\n");
  EXPECT_TRUE(fs::exists(run / "processes"));
  // What the job's processes still write in scratch is the handler's: scratch keeps its grant
  // until the recovery has ended them and removed it, so nothing of it is discarded.
  std::ofstream(run / "scratch" / "written-later") << "x";

  policy.args = {"exit=3"};
  Options plain = r.options;
  plain.environment = r.base;
  plain.policy = policy.text();
  const Outcome next = run_program(plain);
  EXPECT_EQ(next.result, success(3)) << next.err;
  EXPECT_TRUE(process_gone(child));
  EXPECT_EQ(r.leftovers(), "");
  EXPECT_TRUE(discarded_in(r.world).empty());
  ::kill(child, SIGKILL);
}

// A record of the processes a run's job kept, written here by hand for an unrelated process:
// the next run ends a recorded process only when the user can open it and it still runs with
// the recorded creation time. Otherwise it is someone else's (its id reused since): it lives on,
// and that run and the later ones succeed with nothing left. An open that fails for another
// reason (here an invalid handle) fails that recovery, which the next run makes again.
TEST(SandboxRun, RecoveryEndsARecordedProcessOnlyWhenItOpensWithItsRecordedCreationTime) {
  struct Case {
    const char* what;
    std::uint64_t time_shift;
    std::vector<std::string> fail;
    std::string recovering;
    bool ended;        // by the recovering run
    bool ended_later;  // by then or by one of the two later runs
  };
  const Case cases[] = {
      {"its creation time", 0, {}, success(3), true, true},
      {"another creation time", 1, {}, success(3), false, false},
      {"a process the user cannot open",
       0,
       {"KAVOR_SANDBOX_SIM_FAIL=OpenProcess#1=5"},
       success(3),
       false,
       false},
      {"an open failing otherwise",
       0,
       {"KAVOR_SANDBOX_SIM_FAIL=OpenProcess#1=6"},
       failure("HandlerSandboxJobRecoveryFailed"),
       false,
       true},
  };
  for (const auto& c : cases) {
    RunWorld r;
    Stranger stranger;
    // A run that stops once its profile exists leaves its journal to the next one.
    Options crashing = r.options;
    crashing.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=CreateAppContainerProfile#1");
    ASSERT_EQ(run_program(crashing).signal, SIGKILL);
    const fs::path root = r.world.on_disk("local\\KavorSandbox");
    ASSERT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
    SimulationPlatform platform(r.world.config);
    const auto process = platform.open_process(kProcessQueryLimitedInformation,
                                               static_cast<std::uint32_t>(stranger.pid));
    ASSERT_TRUE(process);
    const auto created = platform.get_process_creation_time(*process);
    ASSERT_TRUE(created);
    (void)platform.close_handle(*process);
    std::ofstream(fs::directory_iterator(root)->path() / "processes")
        << stranger.pid << " " << *created + c.time_shift << "\n";

    Options next = r.options;
    next.environment.insert(next.environment.end(), c.fail.begin(), c.fail.end());
    const Outcome recovering = run_program(next);
    EXPECT_EQ(recovering.result, c.recovering) << c.what << ": " << recovering.err;
    // The run waited for what it ended.
    bool ended = stranger.ended();
    EXPECT_EQ(ended, c.ended) << c.what;
    for (int later = 0; later < 2; ++later) {
      EXPECT_EQ(run_program(r.options).result, success(3)) << c.what;
      ended = ended || stranger.ended();
    }
    EXPECT_EQ(ended, c.ended_later) << c.what;
    EXPECT_EQ(r.leftovers(), "") << c.what;
  }
}

// A job that already carries the run's name was made by someone else: the run never puts its
// handler there.
TEST(SandboxRun, AJobOfTheRunsNameMadeBeforehandIsNeverUsed) {
  RunWorld r;
  Options seeded = r.options;
  seeded.environment.push_back("KAVOR_SANDBOX_SIM_RANDOM_SEED=7");
  // The name the seed gives: a run that stops once its profile exists.
  Options crashing = seeded;
  crashing.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=CreateAppContainerProfile#1");
  ASSERT_EQ(run_program(crashing).signal, SIGKILL);
  const fs::path root = r.world.on_disk("local\\KavorSandbox");
  ASSERT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
  const std::string name = fs::directory_iterator(root)->path().filename().string();
  const fs::path objects = r.world.config.objects_directory;
  fs::remove_all(root / name);
  fs::remove(objects / "profiles" / name);
  // Another user's empty job of that name.
  fs::create_directories(objects / "jobs");
  { std::ofstream(objects / "jobs" / name) << "0 0\n"; }

  const TraceFile trace;
  seeded.environment.push_back(trace.variable());
  const Outcome outcome = run_program(seeded);
  EXPECT_EQ(outcome.result, failure("HandlerSandboxJobCreateFailed")) << outcome.err;
  EXPECT_FALSE(trace.called("CreateProcessW"));
  EXPECT_EQ(r.leftovers(), (objects / "jobs" / name).string() + "\n");
}

// --- Sweeps over every platform call of a run -------------------------------------------------

struct Call {
  std::string name;
  int ordinal = 0;
  std::string point() const { return name + "#" + std::to_string(ordinal); }
};

// The calls of one plain run, from its trace.
std::vector<Call> traced_calls(const Options& base) {
  char path[] = "/tmp/kavor-sandbox-trace-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  Options options = base;
  options.environment.push_back(std::string("KAVOR_SANDBOX_SIM_TRACE=") + path);
  const Outcome outcome = run_program(options);
  EXPECT_EQ(outcome.result, success(3)) << outcome.err;
  std::vector<Call> calls;
  std::ifstream trace(path);
  for (std::string line; std::getline(trace, line);) {
    std::istringstream fields(line);
    std::size_t n = 0;
    Call call;
    fields >> n >> call.name >> call.ordinal;
    calls.push_back(call);
  }
  unlink(path);
  return calls;
}

// The options of sweep runs: the handler's descriptors on /dev/null.
Options sweep_options(const RunWorld& r) {
  Options options = r.options;
  options.null_handler_descriptors = true;
  options.block_hex = to_hex(quiet_handler_block());
  return options;
}

// Workers of a sweep: two per core this process may run on (each run mostly waits for its
// processes), at least two.
unsigned sweep_workers() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int count = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 1;
  return std::max(2U, 2 * static_cast<unsigned>(count));
}

// Runs `check` for every item on a few threads, each with its own world; returns the failures.
template <typename Item>
std::vector<std::string> sweep(const std::vector<Item>& items,
                               const std::function<std::string(RunWorld&, const Item&)>& check) {
  const unsigned kWorkers = sweep_workers();
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      auto world = std::make_unique<RunWorld>();
      for (std::size_t i = next++; i < items.size(); i = next++) {
        const std::string failed = check(*world, items[i]);
        // Every item meets the world the traced run met: no state root and no discard folder
        // yet, so that a call's name and ordinal address the same step.
        fs::remove_all(world->world.on_disk("local\\KavorSandbox"));
        fs::remove_all(world->world.on_disk("local\\KavorSandboxDiscarded"));
        if (failed.empty()) continue;
        const std::lock_guard guard(lock);
        failures.push_back(failed);
        // A broken world would fail every later item too.
        world = std::make_unique<RunWorld>();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return failures;
}

// After a run whose CloseHandle failed: a handle whose closing failed stays open until the
// process ends; a job of the simulation outlives its creator by design, so a job left with no
// process is dropped here (Windows ends it when the process's handles go).
void drop_jobs(const RunWorld& r) {
  const fs::path jobs = fs::path(r.world.config.objects_directory) / "jobs";
  if (!fs::exists(jobs)) return;
  for (const auto& job : fs::directory_iterator(jobs)) fs::remove(job.path());
}

// After whatever happened, a plain run succeeds and leaves nothing behind.
std::string plain_run_recovers(RunWorld& r, const std::string& what) {
  const Outcome plain = run_program(sweep_options(r));
  if (plain.result != success(3)) return what + ": next run gave " + plain.result + plain.err;
  const std::string left = r.leftovers() + live_handlers(r);
  if (!left.empty()) return what + ": left " + left;
  return "";
}

// Under AddressSanitizer a run starts several times slower: the sweeps then take every
// kSweepStride-th point of the run (the failure sweep keeps every point of the launch).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSweepStride = 8;
#else
constexpr std::size_t kSweepStride = 1;
#endif

TEST(SandboxRun, CrashAfterEveryCallIsRecoveredByTheNextRun) {
  RunWorld probe;
  const std::vector<Call> traced = traced_calls(sweep_options(probe));
  ASSERT_GT(traced.size(), 150U);
  std::vector<Call> calls;
  for (std::size_t i = 0; i < traced.size(); i += kSweepStride) calls.push_back(traced[i]);
  std::atomic<int> crashed{0};
  const auto failures = sweep<Call>(calls, [&](RunWorld& r, const Call& call) -> std::string {
    Options crashing = sweep_options(r);
    crashing.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=" + call.point());
    const Outcome outcome = run_program(crashing);
    if (outcome.signal == SIGKILL) ++crashed;
    return plain_run_recovers(r, "crash after " + call.point());
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Polling calls may come out differently; nearly every point is reached.
  EXPECT_GT(crashed, static_cast<int>(calls.size()) * 9 / 10);
  RecordProperty("crash_points", crashed.load());
  std::cout << "crash points tried: " << calls.size() << ", crashed: " << crashed << "\n";
}

// The calls of one run in `options`, whatever its outcome.
std::vector<Call> calls_of(const Options& options) {
  const TraceFile trace;
  Options traced = options;
  traced.environment.push_back(trace.variable());
  (void)run_program(traced);
  std::vector<Call> calls;
  std::istringstream lines(trace.text());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::size_t n = 0;
    Call call;
    fields >> n >> call.name >> call.ordinal;
    calls.push_back(call);
  }
  return calls;
}

// The calls after the handler was resumed whose names are among `names`.
std::vector<Call> after_resume(const std::vector<Call>& calls, const std::set<std::string>& names) {
  std::vector<Call> picked;
  bool resumed = false;
  for (const auto& call : calls) {
    resumed = resumed || call.name == "ResumeThread";
    if (resumed && names.contains(call.name)) picked.push_back(call);
  }
  return picked;
}

// A crash at every call of the steps that a hostile handler's leftovers and a job that did not
// drain add (giving a directory back to the user, naming and moving a locked directory or branch
// aside, recording the job's processes, ending them in the recovery) is recovered by the next
// run, which also ends the processes the job kept.
TEST(SandboxRun, CrashInTheStepsForLeftoversAndKeptProcessesIsRecoveredByTheNextRun) {
  const auto hostile = [](const RunWorld& r) {
    Options options = sweep_options(r);
    RunPolicy policy;
    policy.args = {"leave=" + *r.world.config.drives[2], kTestUserSid, "nested"};
    options.policy = policy.text();
    return options;
  };
  const auto keeping = [](const RunWorld& r) {
    Options options = sweep_options(r);
    RunPolicy policy;
    policy.args = {"child=4"};
    options.policy = policy.text();
    options.environment.push_back("KAVOR_SANDBOX_SIM_TAMPER=job-unkillable");
    options.environment.push_back("KAVOR_SANDBOX_SIM_TIME_SCALE=10");
    return options;
  };
  struct Point {
    bool keeps = false;
    Call call;
    // Set for a crash in the recovery of a run that kept its processes.
    bool in_recovery = false;
  };
  std::vector<Point> points;
  RunWorld probe;
  for (const auto& call :
       after_resume(calls_of(hostile(probe)),
                    {"SetFileInformationByHandle", "NtCreateFile", "ReOpenFile", "CreateDirectoryW",
                     "SetNamedSecurityInfoW", "SetKernelObjectSecurity", "BCryptGenRandom"})) {
    points.push_back({false, call, false});
  }
  RunWorld kept;
  for (const auto& call :
       after_resume(calls_of(keeping(kept)),
                    {"GetSystemTimeAsFileTime", "OpenProcess", "IsProcessInJob", "GetProcessTimes",
                     "CreateFileW", "WriteFile", "FlushFileBuffers"})) {
    points.push_back({true, call, false});
  }
  for (const auto& call : calls_of(sweep_options(kept))) {
    if (call.name == "OpenProcess" || call.name == "GetProcessTimes" ||
        call.name == "TerminateProcess") {
      points.push_back({true, call, true});
    }
  }
  EXPECT_GT(points.size(), 20U);
  const auto failures = sweep<Point>(points, [&](RunWorld& r, const Point& point) -> std::string {
    const std::string what = std::string(point.keeps ? "kept processes" : "leftovers") +
                             (point.in_recovery ? ", recovery" : "") + ": crash after " +
                             point.call.point();
    // The report of the world's last run (the previous item's plain run) goes first, so that
    // only this item's handler can be read.
    fs::remove(r.world.on_disk("w\\report"));
    Options first = point.keeps ? keeping(r) : hostile(r);
    if (!point.in_recovery)
      first.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=" + point.call.point());
    (void)run_program(first);
    pid_t child = 0;
    if (point.keeps) {
      // The handler was resumed in every such run: it reports its child.
      const auto children = report_values(handler_report(r, "w"), "child");
      if (children.size() != 1) return what + ": the handler reported no child";
      child = std::stoi(children[0]);
    }
    if (point.in_recovery) {
      Options crashing = sweep_options(r);
      crashing.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=" + point.call.point());
      (void)run_program(crashing);
    }
    std::string failed = plain_run_recovers(r, what);
    if (child > 0 && !process_gone(child))
      failed += what + ": the job's process " + std::to_string(child) + " lives";
    if (child > 0) ::kill(child, SIGKILL);
    return failed;
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::cout << "points tried: " << points.size() << "\n";
}

// A failure, and a crash, at any call of a run that makes the state root and the discard folder
// (its handler leaves a directory locked against itself in its TEMP) never leaves either folder
// without its DACL: the next such run succeeds, and each folder then holds a descriptor of its
// own, exactly the protected one a run makes it with.
TEST(SandboxRun, TheStateFoldersNeverStandWithoutTheirDacl) {
  RunWorld probe;
  const std::vector<Call> traced = traced_calls(leaving(probe, sweep_options(probe)));
  ASSERT_TRUE(probe.world.descriptor_attribute("local\\KavorSandboxDiscarded").size() > 0);
  struct Point {
    Call call;
    bool crash = false;
  };
  std::vector<Point> points;
  for (std::size_t i = 0; i < traced.size(); i += kSweepStride) {
    points.push_back({traced[i], false});
    points.push_back({traced[i], true});
  }
  const auto failures = sweep<Point>(points, [&](RunWorld& r, const Point& point) -> std::string {
    const std::string what = (point.crash ? "crash after " : "failure of ") + point.call.point();
    Options first = leaving(r, sweep_options(r));
    first.environment.push_back(
        (point.crash ? "KAVOR_SANDBOX_SIM_CRASH=" : "KAVOR_SANDBOX_SIM_FAIL=") +
        point.call.point());
    (void)run_program(first);
    if (!point.crash && point.call.name == "CloseHandle") drop_jobs(r);
    const Outcome next = run_program(leaving(r, sweep_options(r)));
    if (next.result != success(3)) return what + ": next run gave " + next.result + next.err;
    const std::string left = r.leftovers() + live_handlers(r);
    if (!left.empty()) return what + ": left " + left;
    for (const char* folder : {"local\\KavorSandbox", "local\\KavorSandboxDiscarded"}) {
      if (!has_own_state_dacl(r.world, folder)) {
        return what + ": " + folder + " lacks its own protected DACL";
      }
    }
    return "";
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::cout << "points tried: " << points.size() << "\n";
}

// The outcome of a run whose `ordinal`-th launch call of its name fails: the launch's code for
// that step, or success where the launch does not look at the call's result.
std::string launch_failure_result(const std::string& name, int ordinal) {
  static const std::map<std::string, std::string> kCodes = {
      {"DeriveCapabilitySidsFromName", "HandlerSandboxCapabilityFailed"},
      {"DuplicateHandle", "HandlerSandboxProtocolDuplicateFailed"},
      {"UpdateProcThreadAttribute", "HandlerSandboxAttributesFailed"},
      {"CreateJobObjectW", "HandlerSandboxJobCreateFailed"},
      {"SetInformationJobObject", "HandlerSandboxJobLimitFailed"},
      {"GetEnvironmentVariableW", "HandlerSandboxEnvironmentInvalid"},
      {"GetWindowsDirectoryW", "HandlerSandboxEnvironmentInvalid"},
      {"CreateProcessW", "HandlerSandboxProcessCreateFailed"},
      {"IsProcessInJob", "HandlerSandboxJobAssignFailed"},
      {"OpenProcessToken", "HandlerSandboxTokenOpenFailed"},
      {"GetProcessMitigationPolicy", "HandlerSandboxProcessPolicyQueryFailed"},
      {"ResumeThread", "HandlerSandboxProcessResumeFailed"},
      {"WaitForSingleObject", "HandlerSandboxProcessWaitFailed"},
      {"GetExitCodeProcess", "HandlerSandboxProcessExitFailed"},
  };
  if (name == "InitializeProcThreadAttributeList") {
    // The first call only asks for the size: failing it leaves the size 0.
    return failure(ordinal == 1 ? "HandlerSandboxAttributesInvalid"
                                : "HandlerSandboxAttributesFailed");
  }
  if (name == "GetTokenInformation") {
    // Odd calls ask for the size, even ones read the information.
    return failure(ordinal % 2 == 1 ? "HandlerSandboxTokenInvalid"
                                    : "HandlerSandboxTokenQueryFailed");
  }
  // The drain's calls count; the teardown's do not.
  if (name == "TerminateJobObject" || name == "QueryInformationJobObject") {
    if (ordinal > 1) return success(3);
    return failure(name == "TerminateJobObject" ? "HandlerSandboxJobTeardownFailed"
                                                : "HandlerSandboxJobQueryFailed");
  }
  const auto found = kCodes.find(name);
  return found == kCodes.end() ? success(3) : failure(found->second);
}

TEST(SandboxRun, FailureAtEveryCallGivesItsCodeAndARecoverableState) {
  RunWorld probe;
  const std::vector<Call> calls = traced_calls(sweep_options(probe));
  // The launch: from the first capability to the cleanup's lock (its user SID query first).
  const auto first = std::find_if(calls.begin(), calls.end(), [](const Call& c) {
    return c.name == "DeriveCapabilitySidsFromName";
  });
  ASSERT_NE(first, calls.end());
  auto end =
      std::find_if(first, calls.end(), [](const Call& c) { return c.name == "CreateMutexW"; });
  ASSERT_NE(end, calls.end());
  while (end->name != "OpenProcessToken") --end;
  std::map<std::string, int> before;
  for (auto c = calls.begin(); c != first; ++c) before[c->name] = c->ordinal;

  const auto resume =
      std::find_if(first, end, [](const Call& c) { return c.name == "ResumeThread"; });
  ASSERT_NE(resume, end);

  struct Point {
    Call call;
    std::optional<std::string> expected;  // set for the launch's calls
    bool before_resume = false;
  };
  std::vector<Point> points;
  for (auto c = calls.begin(); c != calls.end(); ++c) {
    Point point{*c, std::nullopt, c < resume};
    if (c >= first && c < end) {
      point.expected = launch_failure_result(c->name, c->ordinal - before[c->name]);
    } else if ((c - calls.begin()) % kSweepStride != 0) {
      continue;
    }
    points.push_back(point);
  }
  int launch_points = 0;
  for (const auto& point : points) launch_points += point.expected ? 1 : 0;
  EXPECT_GT(launch_points, 30);

  const auto failures = sweep<Point>(points, [](RunWorld& r, const Point& point) -> std::string {
    Options failing = sweep_options(r);
    failing.environment.push_back("KAVOR_SANDBOX_SIM_FAIL=" + point.call.point());
    const TraceFile trace;
    failing.environment.push_back(trace.variable());
    const Outcome outcome = run_program(failing);
    const std::string what = "failure of " + point.call.point();
    if (outcome.signal != 0) return what + ": signal " + std::to_string(outcome.signal);
    // A run that fails before the handler is resumed never resumes it.
    if (point.before_resume && outcome.result != success(3) && trace.called("ResumeThread")) {
      return what + ": resumed the handler, which gave " + outcome.result;
    }
    if (point.expected && outcome.result != *point.expected) {
      return what + ": gave " + outcome.result + ", not " + *point.expected;
    }
    // Elsewhere: a failure result or none (before the result channel exists), or success when
    // the failure is not looked at.
    if (!point.expected && outcome.result != success(3) && !outcome.result.empty() &&
        !outcome.result.starts_with("{\"code\":\"HandlerSandbox")) {
      return what + ": gave " + outcome.result;
    }
    if (point.call.name == "CloseHandle") drop_jobs(r);
    return plain_run_recovers(r, what);
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::cout << "failure points tried: " << points.size() << ", in the launch: " << launch_points
            << "\n";
}

// A crash during the recovery of a crashed run: the third run still finds a recoverable state.
// Sampled: every 10th crash point of a plain run (every 80th under AddressSanitizer), then each
// of a fixed list of the recovery's calls.
TEST(SandboxRun, CrashDuringRecoveryOfACrashedRunIsRecoveredToo) {
  RunWorld probe;
  const std::vector<Call> calls = traced_calls(sweep_options(probe));
  const std::vector<std::string> recovery_points = {"FindNextFileW#1",
                                                    "CreateFileW#3",
                                                    "OpenJobObjectW#1",
                                                    "TerminateJobObject#1",
                                                    "QueryInformationJobObject#1",
                                                    "DeriveAppContainerSidFromAppContainerName#1",
                                                    "SetSecurityInfo#1",
                                                    "SetSecurityInfo#3",
                                                    "SetKernelObjectSecurity#2",
                                                    "DeleteAppContainerProfile#1",
                                                    "DeleteFileW#1",
                                                    "RemoveDirectoryW#1"};
  std::vector<std::pair<Call, std::string>> pairs;
  for (std::size_t i = 0; i < calls.size(); i += 10 * kSweepStride) {
    for (const auto& second : recovery_points) pairs.push_back({calls[i], second});
  }
  std::atomic<int> crashed{0};
  const auto failures = sweep<std::pair<Call, std::string>>(
      pairs, [&](RunWorld& r, const std::pair<Call, std::string>& pair) -> std::string {
        Options first = sweep_options(r);
        first.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=" + pair.first.point());
        (void)run_program(first);
        Options second = sweep_options(r);
        second.environment.push_back("KAVOR_SANDBOX_SIM_CRASH=" + pair.second);
        if (run_program(second).signal == SIGKILL) ++crashed;
        return plain_run_recovers(
            r, "crash after " + pair.first.point() + ", then after " + pair.second);
      });
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::cout << "two-level points tried: " << pairs.size() << ", second crashes: " << crashed
            << "\n";
}

}  // namespace
}  // namespace kavor::sandbox
