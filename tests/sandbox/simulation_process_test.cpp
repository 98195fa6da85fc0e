// The simulation's processes and jobs, driven through the Platform interface with a real
// handler program (sim_handler.cpp).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/byte_order.hpp"
#include "core/descriptor_block.hpp"
#include "core/launch.hpp"
#include "core/policy.hpp"
#include "core/security.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"
#include "platform/fault_injection.hpp"
#include "sim_world.hpp"

namespace kavor::sandbox {
namespace {

// Drives SimulationPlatform's process, job and token calls the way the sandbox launch does,
// against a real handler program that writes a report into its working directory. Each fixture
// test gets its own SimWorld and a platform built from world.config. create_on assembles the
// AppContainer capabilities, descriptor block and handle list and creates the process suspended;
// run then resumes it, waits for it and reads its exit code. Tests check the handler's report, the
// job and token files under the world's objects directory, and /proc. Some tests change
// world.config or a signal disposition and re-emplace the platform so that it is constructed under
// the new state.
constexpr std::uint32_t kCreationFlags =
    kExtendedStartupInfoPresent | kCreateUnicodeEnvironment | kDetachedProcess | kCreateSuspended;

// Reads the whole file into a string. A file that cannot be opened yields no characters, so the
// result is empty rather than an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The lines of a handler's report, by their first word.
std::multimap<std::string, std::string> read_report(const std::filesystem::path& path) {
  std::multimap<std::string, std::string> lines;
  std::istringstream text(read_text(path));
  for (std::string line; std::getline(text, line);) {
    const auto space = line.find(' ');
    lines.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return lines;
}

// Collects every value for one key in the order the report wrote them. An absent key gives an
// empty vector, which the tests compare against their expected lists.
std::vector<std::string> values(const std::multimap<std::string, std::string>& report,
                                const std::string& key) {
  std::vector<std::string> found;
  const auto [begin, end] = report.equal_range(key);
  for (auto it = begin; it != end; ++it) found.push_back(it->second);
  return found;
}

// Names the open file behind a descriptor as device:inode. This lets a descriptor the child
// reports under a new number be matched to the one the test opened. If fstat fails, the
// zero-filled stat yields "0:0".
std::string identity(int descriptor) {
  struct stat status {};
  fstat(descriptor, &status);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// A launch as the sandbox makes it: an AppContainer with registryRead, a descriptor block and
// a handle list of inheritable duplicates, the child-process restriction when asked.
struct Launch {
  std::u16string arguments = u"exit=0";
  // Deliberately not in sorted order, so the report shows that the child gets the entries exactly
  // as listed.
  std::vector<std::u16string> environment = {u"Z=1", u"A=2", u"M=3"};
  // Host descriptors. create_on lists them in this order, and the child receives them renumbered
  // from 0: the first becomes 0, the second 1, and so on.
  std::vector<int> descriptors;
  // When set, adds the child-process policy attribute. The token test reads the resulting
  // mitigation policy as 1, or as 0 when it is unset.
  bool restricted = true;
  // The simulation resolves C:\run to the world's "run" directory, which the first test sees as
  // the child's cwd.
  std::u16string directory = u"C:\\run";
  std::u16string application = u"C:\\handler";
};

class SimulationProcessTest : public testing::Test {
 protected:
  // "run" is the default working directory. The "handler" symlink is what C:\handler resolves to,
  // so both must exist before any launch. The platform is constructed last, from the finished
  // config.
  SimulationProcessTest() {
    world.make_directory("run");
    std::filesystem::create_symlink(KAVOR_SANDBOX_SIM_HANDLER, world.on_disk("handler"));
    platform.emplace(world.config);
  }

  WinResult<ProcessInformation> create(const Launch& launch) {
    return create_on(*platform, launch);
  }

  // Static and taking a platform, so it can launch from a platform other than the fixture's own,
  // such as the creator that the orphan test lets go out of scope.
  static WinResult<ProcessInformation> create_on(SimulationPlatform& on, const Launch& launch) {
    SimulationPlatform* platform = &on;
    const Handle self = platform->get_current_process();
    std::vector<Handle> duplicates;
    std::vector<DescriptorEntry> entries;
    // Each descriptor becomes an inheritable duplicate of its simulated handle, paired with flag
    // 0x09 in the descriptor block. The token file later reports these flags as 9.
    for (const int descriptor : launch.descriptors) {
      const auto duplicate = platform->duplicate_handle(
          self, simulated_handle_for_descriptor(descriptor), self, 0, true, kDuplicateSameAccess);
      EXPECT_TRUE(duplicate);
      duplicates.push_back(*duplicate);
      entries.push_back({0x09, *duplicate});
    }
    // Entries keep the order of launch.descriptors, and that order sets the child's descriptor
    // numbers.
    const auto block = build_descriptor_block(entries);
    // A fixed container name. The token test derives the same name to compute the SID it expects
    // in the token.
    const auto app_container = platform->derive_app_container_sid_from_app_container_name(
        u"kavor-0123456789abcdef0123456789abcdef");
    const auto registry_read = platform->derive_capability_sids_from_name(u"registryRead");
    // The capability carries attributes 4, which the token file and TokenCapabilities echo back.
    // capability and security hold raw pointers into registry_read and app_container, which stay
    // alive until create_process returns.
    const RawSidAndAttributes capability{registry_read->capability_sids[0].data(), 4};
    const RawSecurityCapabilities security{app_container->data(), &capability, 1, 0};
    const std::uint32_t one = 1;

    // The first call gets the size through a deliberately empty buffer: it must fail with
    // insufficient buffer and set size for 4 attributes. That count covers security capabilities,
    // the all-packages policy, the handle list and the child policy.
    std::size_t size = 0;
    EXPECT_EQ(platform->initialize_proc_thread_attribute_list({}, 4, size),
              std::unexpected(kErrorInsufficientBuffer));
    // Rounds the byte size up to 8-byte words; for example, 100 bytes become 13 words.
    std::vector<std::uint64_t> words((size + 7) / 8);
    EXPECT_TRUE(platform->initialize_proc_thread_attribute_list(words, 4, size));
    EXPECT_TRUE(platform->update_proc_thread_attribute(
        words, kProcThreadAttributeSecurityCapabilities, &security, sizeof(security)));
    EXPECT_TRUE(platform->update_proc_thread_attribute(
        words, kProcThreadAttributeAllApplicationPackagesPolicy, &one, sizeof(one)));
    // The handle list is added only when there is something to list. Its size is 8 bytes per
    // handle, so three descriptors give 24 bytes.
    if (!duplicates.empty()) {
      EXPECT_TRUE(platform->update_proc_thread_attribute(words, kProcThreadAttributeHandleList,
                                                         duplicates.data(), 8 * duplicates.size()));
    }
    // Unrestricted launches leave the child-process policy out entirely, rather than setting it to
    // zero.
    if (launch.restricted) {
      EXPECT_TRUE(platform->update_proc_thread_attribute(
          words, kProcThreadAttributeChildProcessPolicy, &one, sizeof(one)));
    }
    StartupInfoEx startup;
    startup.flags = kStartfUseStdHandles;
    // The descriptor block travels in reserved2, beside the attribute list.
    startup.reserved2 = block;
    startup.attribute_list = words;

    // Builds a double-terminated block: each entry ends in NUL and one more NUL ends the block, as
    // in "Z=1\0A=2\0M=3\0\0".
    std::u16string environment;
    for (const auto& entry : launch.environment) environment += entry + u'\0';
    environment += u'\0';
    // The application name is quoted ahead of the arguments. The command line, application and
    // directory are all passed NUL-terminated.
    std::u16string command_line = u"\"" + launch.application + u"\" " + launch.arguments + u'\0';
    auto created =
        platform->create_process(launch.application + u'\0', command_line, true, kCreationFlags,
                                 environment, launch.directory + u'\0', startup);
    // The list is deleted and the creator's duplicates are closed whether or not creation
    // succeeded. The second test checks that by the time create_process returns, the child holds
    // only what it was given.
    platform->delete_proc_thread_attribute_list(words);
    for (const Handle duplicate : duplicates) EXPECT_TRUE(platform->close_handle(duplicate));
    return created;
  }

  // Runs a handler to its end and returns its exit code.
  std::uint32_t run(const Launch& launch) {
    // If creation or the exit-code query fails, run returns 0xDEAD, which none of the ExitCodes
    // cases expect.
    const auto created = create(launch);
    EXPECT_TRUE(created);
    if (!created) return 0xDEAD;
    // The process was created suspended, so without this resume the infinite wait would never end.
    EXPECT_TRUE(platform->resume_thread(created->thread));
    EXPECT_EQ(platform->wait_for_single_object(created->process, kInfinite), kWaitObject0);
    const auto code = platform->get_exit_code_process(created->process);
    close(*created);
    return code.value_or(0xDEAD);
  }

  // Closes the thread handle, then the process handle. process_id stays readable in the struct
  // afterwards, and the first test relies on that.
  void close(const ProcessInformation& process) {
    EXPECT_TRUE(platform->close_handle(process.thread));
    EXPECT_TRUE(platform->close_handle(process.process));
  }

  // Waits for the report a handler writes when it starts.
  std::multimap<std::string, std::string> report_when_written() {
    // Polls up to 1000 times at 5 ms, about five seconds. If the file never appears, read_report
    // returns an empty map.
    const auto path = world.on_disk("run/report");
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read_report(path);
  }

  std::uint32_t active(Handle job) {
    // The active process count as the platform's job query reports it. Polling and the recovery
    // checks build on this.
    return platform->query_information_job_object(job)->active_processes;
  }

  // Polls until the job has no active process, as the launch does.
  bool drained(Handle job) {
    // Tries 500 times at 10 ms, about five seconds, before giving up.
    for (int i = 0; i < 500; ++i) {
      if (active(job) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Owns the on-disk tree and the config that every platform here is built from.
  SimWorld world;
  // Optional so a test can re-emplace it after changing config or signal state. As the later
  // member, it is destroyed before world.
  std::optional<SimulationPlatform> platform;
};

TEST_F(SimulationProcessTest, SuspendedUntilResumedWithOnlyItsDescriptorsEnvironmentAndDirectory) {
  int pipe_descriptors[2];
  ASSERT_EQ(pipe(pipe_descriptors), 0);
  // Opened but never listed, unlike the pipe ends; only listed descriptors may reach the child.
  const int file = open(world.on_disk("data").c_str(), O_RDWR | O_CREAT, 0644);
  // Inheritable, but not listed: the handler must not get it.
  const int stray = open("/dev/null", O_RDONLY);
  // Ignored and blocked signals of the creator do not reach the handler.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // SIGTERM is ignored and SIGUSR1 blocked only around create, then restored right after. The
  // child's all-zero sigign and sigblk masks show it started with default dispositions and an
  // empty mask anyway.
  sigaction(SIGTERM, &ignore, &previous);
  sigset_t blocked;
  sigset_t previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &previous_mask);

  Launch launch;
  // Exercises command-line quoting. The text c\"d gives c"d. In e\\\\"f g", four backslashes
  // before a quote give two backslashes and open quoting, so the last argument is e\\f g.
  launch.arguments = u"exit=0 \"a b\" c\\\"d e\\\\\\\\\"f g\"";
  launch.descriptors = {pipe_descriptors[0], pipe_descriptors[1], file};
  const auto created = create(launch);
  sigaction(SIGTERM, &previous, nullptr);
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(created);

  // Before it is resumed, the child neither runs nor ends: a 50 ms wait times out, no report
  // exists yet, and the exit-code query gives 259 rather than a final code.
  EXPECT_EQ(platform->wait_for_single_object(created->process, 50), kWaitTimeout);
  EXPECT_FALSE(std::filesystem::exists(world.on_disk("run/report"))) << "ran before resume";
  EXPECT_EQ(platform->get_exit_code_process(created->process), 259U);
  // Resume returns the prior suspend count: 1 the first time, then 0 once the thread is already
  // running.
  EXPECT_EQ(platform->resume_thread(created->thread), 1U);
  EXPECT_EQ(platform->resume_thread(created->thread), 0U);
  EXPECT_EQ(platform->wait_for_single_object(created->process, kInfinite), kWaitObject0);
  EXPECT_EQ(platform->get_exit_code_process(created->process), 0U);
  close(*created);

  const auto report = read_report(world.on_disk("run/report"));
  const auto pid = std::to_string(created->process_id);
  // Holds "pid pid", the handler's id twice, which the message reads as the handler leading its
  // own group.
  EXPECT_EQ(values(report, "pid"), std::vector<std::string>{pid + " " + pid}) << "own group";
  EXPECT_EQ(values(report, "arg"),
            (std::vector<std::string>{"C:\\handler", "exit=0", "a b", "c\"d", "e\\\\f g"}));
  EXPECT_EQ(values(report, "env"), (std::vector<std::string>{"Z=1", "A=2", "M=3"}));
  EXPECT_EQ(values(report, "cwd"), std::vector<std::string>{world.on_disk("run").string()});
  // The three listed descriptors arrive as 0, 1 and 2 and match by device:inode. stray does not
  // appear.
  EXPECT_EQ(values(report, "fd"), (std::vector<std::string>{"0 " + identity(pipe_descriptors[0]),
                                                            "1 " + identity(pipe_descriptors[1]),
                                                            "2 " + identity(file)}));
  EXPECT_EQ(values(report, "sigign"), std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(values(report, "sigblk"), std::vector<std::string>{"0000000000000000"});
  for (const int descriptor : {pipe_descriptors[0], pipe_descriptors[1], file, stray}) {
    ::close(descriptor);
  }
}

// CreateProcessW returns only once the new process holds nothing of its creator's but what it
// was given: a run started at that moment must not find a crashed run's "live" marker held by
// a handler that has not yet closed its creator's descriptors. Right after each return the
// suspended child holds its one descriptor and its resume pipe, nothing else.
TEST_F(SimulationProcessTest, CreationReturnsOnceTheChildHoldsOnlyItsOwnDescriptors) {
  // The test holds an exclusive flock on "live" throughout. It is O_CLOEXEC and never listed, so
  // any child fd count above 2 would mean creation returned before the child had dropped its
  // creator's descriptors.
  const int live = open(world.on_disk("live").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  const int given = open("/dev/null", O_RDONLY);
  Launch launch;
  launch.descriptors = {given};
  // Twenty rounds give any race between creation returning and the child closing inherited
  // descriptors repeated chances to show.
  for (int round = 0; round < 20; ++round) {
    const auto created = create(launch);
    ASSERT_TRUE(created);
    std::size_t held = 0;
    // Counts the entries in the child's /proc fd directory straight after creation, while the
    // child is still suspended.
    for (const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(created->process_id) + "/fd")) {
      (void)entry;
      ++held;
    }
    EXPECT_EQ(held, 2U) << "round " << round;
    (void)platform->terminate_process(created->process, 1);
    (void)platform->wait_for_single_object(created->process, kInfinite);
    // Terminate, wait and close the handles before the next round, so each round starts with no
    // child left over.
    close(*created);
  }
  ::close(given);
  ::close(live);
}

TEST(SandboxSimulationCommandLine, SplitsAsTheWindowsCRuntime) {
  struct Case {
    std::u16string_view line;
    std::vector<std::string> argv;
  };
  // Backslashes are literal unless they precede a quote. Before a quote, 2n backslashes give n
  // backslashes and the quote toggles quoting; 2n+1 give n backslashes and a literal quote. For
  // example, a\\"b c" gives a\b c. An empty line yields one empty argument.
  const Case cases[] = {
      {u"p a  b\t c ", {"p", "a", "b", "c"}},
      {u"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {u"\"p q\"r s", {"p qr", "s"}},
      {u"C:\\a\\\"b c", {"C:\\a\\b c"}},  // the program name escapes nothing
      {u"p \"a b\" c", {"p", "a b", "c"}},
      {u"p a\\\\b", {"p", "a\\\\b"}},  // backslashes before no quote stay
      {u"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {u"p a\\\"b", {"p", "a\"b"}},
      {u"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {u"p \"a\"\"b\"", {"p", "a\"b"}},  // a doubled quote inside quotes
      {u"p \"\" x", {"p", "", "x"}},
      {u"p \"a\\\\\" b", {"p", "a\\", "b"}},
      {u"p \"open end", {"p", "open end"}},
      {u"", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.argv) << from_wide(c.line);
  }
  // The sandbox's own quoting comes back unchanged.
  const std::vector<std::string> args = {"",      "a b",        "tab\there", "q\"uote",
                                         "end\\", "x\\\\\"y\\", "plain"};
  // split_command_line also returns the program name, so it is prepended to the expected list.
  auto expected = args;
  expected.insert(expected.begin(), "C:\\tools\\h.exe");
  EXPECT_EQ(split_command_line(to_wide(build_command_line("C:\\tools\\h.exe", args))), expected);
}

TEST_F(SimulationProcessTest, ExitCodes) {
  // A starter that ignores SIGCHLD must not cost the exit codes.
  signal(SIGCHLD, SIG_IGN);
  platform.emplace(world.config);
  struct Case {
    std::u16string arguments;
    std::uint32_t code;
  };
  // Normal exits pass their code through. Signals 15 and 10 give 128 plus the signal number, while
  // signal 11 is expected to give its own fixed code.
  const Case cases[] = {
      {u"exit=0", 0},           {u"exit=7", 7},
      {u"exit=255", 255},       {u"signal=11", 3221225477U},
      {u"signal=15", 128 + 15}, {u"signal=10", 128 + 10},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.arguments = c.arguments;
    EXPECT_EQ(run(launch), c.code) << from_wide(c.arguments);
  }

  // Terminated suspended or running: the code passed; an ended process cannot be terminated.
  for (const bool resumed : {false, true}) {
    Launch launch;
    launch.arguments = u"sleep";
    const auto created = create(launch);
    ASSERT_TRUE(created);
    if (resumed) {
      ASSERT_TRUE(platform->resume_thread(created->thread));
      report_when_written();
    }
    EXPECT_TRUE(platform->terminate_process(created->process, 42));
    EXPECT_EQ(platform->wait_for_single_object(created->process, 5000), kWaitObject0);
    EXPECT_EQ(platform->get_exit_code_process(created->process), 42U);
    // After the process has ended, a second terminate fails with access denied and leaves the
    // first code, 42, in place.
    EXPECT_EQ(platform->terminate_process(created->process, 1),
              std::unexpected(kErrorAccessDenied));
    close(*created);
  }
}

TEST_F(SimulationProcessTest, MissingOrUnusableApplicationsAndBadArguments) {
  world.make_file("plain.txt");
  struct Case {
    std::u16string application;
    std::u16string directory;
    std::uint32_t error;
  };
  // A missing, directory, non-executable or unmapped-drive application fails as not found. A
  // working directory that is missing or is a file fails with 267 instead.
  const Case cases[] = {
      {u"C:\\missing", u"C:\\run", kErrorFileNotFound},
      {u"C:\\run", u"C:\\run", kErrorFileNotFound},        // a directory
      {u"C:\\plain.txt", u"C:\\run", kErrorFileNotFound},  // not executable
      {u"Q:\\handler", u"C:\\run", kErrorFileNotFound},    // unmapped drive
      {u"C:\\handler", u"C:\\nowhere", 267},
      {u"C:\\handler", u"C:\\plain.txt", 267},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.application = c.application;
    launch.directory = c.directory;
    EXPECT_EQ(create(launch), std::unexpected(c.error)) << from_wide(c.application);
  }

  // A listed handle must be inheritable.
  std::vector<std::uint64_t> words(16);
  std::size_t size = 0;
  ASSERT_TRUE(platform->initialize_proc_thread_attribute_list(words, 2, size));
  // O_CLOEXEC is what keeps this descriptor's handle non-inheritable, so listing it makes
  // create_process fail with invalid parameter.
  const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const Handle listed[] = {simulated_handle_for_descriptor(descriptor)};
  const std::uint32_t one = 1;
  ASSERT_TRUE(platform->update_proc_thread_attribute(words, kProcThreadAttributeHandleList, listed,
                                                     sizeof(listed)));
  StartupInfoEx startup;
  startup.attribute_list = words;
  std::u16string command_line = u"h";
  command_line += u'\0';
  EXPECT_EQ(platform->create_process(u"C:\\handler\0", command_line, true, kCreationFlags, {},
                                     u"C:\\run\0", startup),
            std::unexpected(kErrorInvalidParameter));
  ::close(descriptor);

  // Attribute values are checked by size, known attributes only, each once, within the count.
  EXPECT_EQ(platform->update_proc_thread_attribute(words, kProcThreadAttributeChildProcessPolicy,
                                                   &one, 8),
            std::unexpected(24U));
  // After the wrong size for a known attribute fails with 24, an attribute the simulation does not
  // know fails with 50.
  EXPECT_EQ(platform->update_proc_thread_attribute(words, 0x20003, &one, 4), std::unexpected(50U));
  // The handle list was already set above, so a second update of it is rejected.
  EXPECT_EQ(platform->update_proc_thread_attribute(words, kProcThreadAttributeHandleList, listed,
                                                   sizeof(listed)),
            std::unexpected(kErrorInvalidParameter));
  ASSERT_TRUE(platform->update_proc_thread_attribute(words, kProcThreadAttributeChildProcessPolicy,
                                                     &one, 4));
  // The list now holds two attributes, its declared count, so a third is rejected. After delete,
  // every update is rejected.
  EXPECT_EQ(platform->update_proc_thread_attribute(
                words, kProcThreadAttributeAllApplicationPackagesPolicy, &one, 4),
            std::unexpected(kErrorInvalidParameter));
  platform->delete_proc_thread_attribute_list(words);
  EXPECT_EQ(platform->update_proc_thread_attribute(
                words, kProcThreadAttributeAllApplicationPackagesPolicy, &one, 4),
            std::unexpected(kErrorInvalidParameter));
}

TEST_F(SimulationProcessTest, JobsEndWhatTheHandlerLeftBehind) {
  const auto job_file = world.root / "objects/jobs/kavor-job";
  const auto job = platform->create_job_object(u"Global\\kavor-job\0");
  ASSERT_TRUE(job);
  // A freshly created job's file reads "0 0\n". After an assign, it starts with the member's pid.
  EXPECT_EQ(read_text(job_file), "0 0\n");
  std::array<std::uint8_t, kJobExtendedLimitInformationSize> limits{};
  // Writes the kill-on-close flag little-endian at the flags offset of an otherwise zeroed
  // extended-limit block.
  store_le32(limits.data() + kJobLimitFlagsOffset, kJobObjectLimitKillOnJobClose);
  ASSERT_TRUE(
      platform->set_information_job_object(*job, kJobObjectExtendedLimitInformation, limits));
  EXPECT_EQ(active(*job), 0U);

  Launch launch;
  // The handler exits with code 5 and leaves a child of its own in the job, whose pid it reports
  // under "child".
  launch.arguments = u"child=5";
  const auto created = create(launch);
  ASSERT_TRUE(created);
  ASSERT_TRUE(platform->assign_process_to_job_object(*job, created->process));
  EXPECT_TRUE(read_text(job_file).starts_with(std::to_string(created->process_id) + " "));
  EXPECT_EQ(active(*job), 1U) << "a suspended process is active";
  ASSERT_TRUE(platform->resume_thread(created->thread));
  ASSERT_EQ(platform->wait_for_single_object(created->process, kInfinite), kWaitObject0);
  EXPECT_EQ(platform->get_exit_code_process(created->process), 5U);
  close(*created);

  const auto report = read_report(world.on_disk("run/report"));
  const int left_behind = std::stoi(values(report, "child").at(0));
  // The handler has ended but its child remains, so the count stays 1.
  EXPECT_EQ(active(*job), 1U) << "the handler's child is still in the job";
  // Recovery in another process meets the same job through its name.
  SimulationPlatform other(world.config);
  // A second platform, standing in for a recovering process, finds the job by name alone.
  const auto opened = other.open_job_object(0xC, false, u"Global\\kavor-job\0");
  ASSERT_TRUE(opened);
  EXPECT_EQ(other.query_information_job_object(*opened)->active_processes, 1U);
  EXPECT_TRUE(other.close_handle(*opened));
  EXPECT_TRUE(std::filesystem::exists(job_file)) << "not empty";
  EXPECT_EQ(active(*job), 1U) << "closing a handle without kill-on-close ends nothing";
  // Terminating the job ends the left-behind child; drained then waits for the count to reach 0.
  ASSERT_TRUE(platform->terminate_job_object(*job, 125));
  EXPECT_TRUE(drained(*job));
  EXPECT_GT(left_behind, 0);
  EXPECT_TRUE(platform->terminate_job_object(*job, 125)) << "an empty job ends quietly";
  EXPECT_TRUE(platform->close_handle(*job));
  // Closing the last handle of an emptied job removes its file, after which the name no longer
  // opens.
  EXPECT_FALSE(std::filesystem::exists(job_file));
  EXPECT_EQ(platform->open_job_object(0xC, false, u"Global\\kavor-job\0"),
            std::unexpected(kErrorFileNotFound));

  // Kill-on-close: closing the last handle ends the job's processes and the job.
  const auto closing = platform->create_job_object(u"Global\\kavor-closing\0");
  ASSERT_TRUE(closing);
  ASSERT_TRUE(
      platform->set_information_job_object(*closing, kJobObjectExtendedLimitInformation, limits));
  launch.arguments = u"sleep";
  const auto sleeper = create(launch);
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(platform->assign_process_to_job_object(*closing, sleeper->process));
  ASSERT_TRUE(platform->resume_thread(sleeper->thread));
  // Closing the only handle of a kill-on-close job removes its file at once and ends the sleeper
  // within five seconds.
  EXPECT_TRUE(platform->close_handle(*closing));
  EXPECT_FALSE(std::filesystem::exists(world.root / "objects/jobs/kavor-closing"));
  EXPECT_EQ(platform->wait_for_single_object(sleeper->process, 5000), kWaitObject0);
  close(*sleeper);
}

TEST_F(SimulationProcessTest, AJobOutlivesItsCreatorUntilRecoveryEndsIt) {
  const auto job_file = world.root / "objects/jobs/kavor-orphan";
  std::uint32_t pid = 0;
  std::uint32_t unassigned_pid = 0;
  {
    // The creator goes away without closing anything, its handler suspended in the job.
    SimulationPlatform creator(world.config);
    const auto job = creator.create_job_object(u"Global\\kavor-orphan\0");
    ASSERT_TRUE(job);
    const auto created = create_on(creator, Launch{});
    const auto unassigned = create_on(creator, Launch{});
    ASSERT_TRUE(created && unassigned);
    ASSERT_TRUE(creator.assign_process_to_job_object(*job, created->process));
    pid = created->process_id;
    unassigned_pid = unassigned->process_id;
  }
  // A handler that never joined a job stays suspended for good, as on Windows: nothing but its
  // pid can reach it.
  int status = 0;
  // WNOHANG returns 0, so the unassigned handler is still alive. This process can reap it, so it
  // is killed and reaped here by pid.
  EXPECT_EQ(waitpid(static_cast<pid_t>(unassigned_pid), &status, WNOHANG), 0);
  ::kill(static_cast<pid_t>(unassigned_pid), SIGKILL);
  ASSERT_EQ(waitpid(static_cast<pid_t>(unassigned_pid), &status, 0),
            static_cast<pid_t>(unassigned_pid));
  ASSERT_TRUE(std::filesystem::exists(job_file));
  // Recovery through the fixture's platform: open by name, find the one suspended member,
  // terminate and drain. Closing the handle then removes the job file.
  const auto job = platform->open_job_object(0xC, false, u"Global\\kavor-orphan\0");
  ASSERT_TRUE(job);
  EXPECT_EQ(active(*job), 1U);
  EXPECT_TRUE(platform->terminate_job_object(*job, 125));
  EXPECT_TRUE(drained(*job));
  EXPECT_TRUE(platform->close_handle(*job));
  EXPECT_FALSE(std::filesystem::exists(job_file));
  // The assigned handler is reaped here too; its status shows it ended by a signal.
  ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
  EXPECT_TRUE(WIFSIGNALED(status));
}

// The listing of a job that did not drain may name an id freed and reused since: of the listed
// processes only one still in the job is recorded. IsProcessInJob answers for a process opened
// by its id from the job's process group. When it cannot answer, only a process created before
// the time taken before the listing is recorded (a reused id names one created after it), and
// none when that time could not be taken.
TEST_F(SimulationProcessTest, OnlyAProcessStillInTheJobIsRecorded) {
  const auto job = platform->create_job_object(u"Global\\kavor-record\0");
  ASSERT_TRUE(job);
  Launch launch;
  launch.arguments = u"sleep";
  const auto member = create(launch);
  ASSERT_TRUE(member);
  ASSERT_TRUE(platform->assign_process_to_job_object(*job, member->process));
  // stranger is started before the clock reading below and later after it. Neither is assigned to
  // the job.
  const Stranger stranger;
  // Opens a process by pid with limited query access and returns its creation time, or 0 when the
  // open or query fails.
  const auto creation_time = [&](pid_t pid) -> std::uint64_t {
    const auto opened =
        platform->open_process(kProcessQueryLimitedInformation, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(opened);
    if (!opened) return 0;
    const auto created = platform->get_process_creation_time(*opened);
    EXPECT_TRUE(created);
    EXPECT_TRUE(platform->close_handle(*opened));
    return created.value_or(0);
  };
  const std::uint64_t created = creation_time(static_cast<pid_t>(member->process_id));
  // The clock is polled until it has left the member's creation tick: the member was created
  // before this time, and `later` after it.
  std::uint64_t listed_at = 0;
  // Polls every 1 ms until the system time passes the member's creation time. That gives a strict
  // before-and-after split around listed_at.
  while (true) {
    const auto now = platform->get_system_time_as_file_time();
    ASSERT_TRUE(now);
    listed_at = *now;
    if (listed_at > created) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Stranger later;
  EXPECT_GE(creation_time(later.pid), listed_at) << "the clock of the creation time";

  world.make_directory("state");
  const auto id = [](pid_t pid) { return static_cast<std::uint32_t>(pid); };
  // A record line holds the pid and the creation time, separated by a space.
  const std::string member_line =
      std::to_string(member->process_id) + " " + std::to_string(created) + "\n";
  struct Case {
    const char* what;
    const char* fail;
    std::optional<std::uint64_t> listed_at;
    std::vector<std::uint32_t> ids;
    std::string record;
  };
  // When IsProcessInJob answers, only the member is kept, with or without a time. When it does not
  // answer, the member created before listed_at is kept and later, created after it, is dropped.
  // With no answer and no time, nothing is written.
  const Case cases[] = {
      {"asked", "", listed_at, {id(stranger.pid), member->process_id}, member_line},
      {"asked, no time", "", std::nullopt, {id(stranger.pid), member->process_id}, member_line},
      {"not answered",
       "IsProcessInJob#1,IsProcessInJob#2",
       listed_at,
       {member->process_id, id(later.pid)},
       member_line},
      {"not answered, no time", "IsProcessInJob#1", std::nullopt, {member->process_id}, ""},
  };
  for (const auto& c : cases) {
    // Each case wraps the real platform in a fresh FaultInjectingPlatform and a fresh lease aimed
    // at the state directory. The processes file is compared whole after each case, so each case
    // must leave exactly its own record.
    FaultPlan plan;
    plan.failures = *parse_fail_rules(c.fail);
    FaultInjectingPlatform faulty(*platform, plan, [] {});
    SandboxLease lease;
    lease.run_directory = SimWorld::drive("state");
    record_left_processes(faulty, *job, c.ids, c.listed_at, lease);
    EXPECT_TRUE(lease.left_recorded) << c.what;
    EXPECT_EQ(read_text(world.on_disk("state/processes")), c.record) << c.what;
  }

  ASSERT_TRUE(platform->terminate_job_object(*job, 125));
  EXPECT_EQ(platform->wait_for_single_object(member->process, 5000), kWaitObject0);
  close(*member);
  EXPECT_TRUE(platform->close_handle(*job));
}

TEST_F(SimulationProcessTest, TokenFileAndTokenInformation) {
  const auto job = platform->create_job_object(u"Global\\kavor-token\0");
  ASSERT_TRUE(job);
  Launch launch;
  // Lists the standard descriptors, so the token file reports a count of 3 with flags [9,9,9].
  launch.descriptors = {0, 1, 2};
  const auto created = create(launch);
  ASSERT_TRUE(created);
  const auto token_file =
      world.root / "objects/tokens" / (std::to_string(created->process_id) + ".json");
  const auto app_container =
      sid_to_string(*platform->derive_app_container_sid_from_app_container_name(
          u"kavor-0123456789abcdef0123456789abcdef"));
  const auto capability = sid_to_string(
      platform->derive_capability_sids_from_name(u"registryRead")->capability_sids[0]);
  // The token file's JSON differs only in its job field: null before assignment, and the job's
  // name in quotes after.
  const auto expected = [&](const std::string& job_text) {
    return "{\"app_container_sid\":\"" + app_container +
           "\",\"is_app_container\":1,\"lpac\":true,\"capabilities\":[{\"name\":\"registryRead\","
           "\"sid\":\"" +
           capability +
           "\",\"attributes\":4}],\"integrity_sid\":\"S-1-16-4096\",\"child_process_restricted\":"
           "true,\"job\":" +
           job_text + ",\"descriptor_count\":3,\"descriptor_flags\":[9,9,9]}\n";
  };
  EXPECT_EQ(read_text(token_file), expected("null"));
  ASSERT_TRUE(platform->assign_process_to_job_object(*job, created->process));
  EXPECT_EQ(read_text(token_file), expected("\"kavor-token\""));

  const auto token = platform->open_process_token(created->process, kTokenQuery);
  ASSERT_TRUE(token);
  // Reads a 64-bit little-endian pointer at the given offset and requires it to point inside the
  // returned buffer. It then parses the SID found there, using the SID's own length.
  const auto sid_behind = [](std::span<const std::uint8_t> bytes, std::size_t at) {
    const std::uint64_t pointer = load_le64(bytes.data() + at);
    const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
    EXPECT_GE(pointer, base);
    EXPECT_LT(pointer, base + bytes.size());
    const auto rest = bytes.subspan(pointer - base);
    return sid_to_string(rest.first(*sid_length(rest)));
  };
  const auto integrity = query_token_information(*platform, *token, kTokenIntegrityLevel);
  ASSERT_TRUE(integrity);
  EXPECT_EQ(sid_behind(integrity->bytes(), 0), "S-1-16-4096");
  const auto is_app_container = query_token_information(*platform, *token, kTokenIsAppContainer);
  ASSERT_TRUE(is_app_container);
  EXPECT_EQ(is_app_container->size, 4U);
  EXPECT_EQ(load_le32(is_app_container->bytes().data()), 1U);
  const auto capabilities = query_token_information(*platform, *token, kTokenCapabilities);
  ASSERT_TRUE(capabilities);
  // The capabilities buffer holds a count at byte 0, then one entry per capability with a SID
  // pointer at byte 8 and attributes at byte 16.
  EXPECT_EQ(load_le32(capabilities->bytes().data()), 1U);
  EXPECT_EQ(sid_behind(capabilities->bytes(), 8), capability);
  EXPECT_EQ(load_le32(capabilities->bytes().data() + 16), 4U);
  const auto container_sid = query_token_information(*platform, *token, kTokenAppContainerSid);
  ASSERT_TRUE(container_sid);
  EXPECT_EQ(sid_behind(container_sid->bytes(), 0), app_container);
  EXPECT_TRUE(platform->close_handle(*token));
  EXPECT_EQ(platform->get_process_mitigation_policy(created->process, kProcessChildProcessPolicy),
            1U);

  // The token goes with the process.
  EXPECT_TRUE(platform->terminate_process(created->process, 125));
  close(*created);
  EXPECT_FALSE(std::filesystem::exists(token_file));
  EXPECT_TRUE(platform->close_handle(*job));

  // The same launch without the restriction attribute reads back policy 0.
  Launch unrestricted;
  unrestricted.restricted = false;
  const auto free_process = create(unrestricted);
  ASSERT_TRUE(free_process);
  EXPECT_EQ(
      platform->get_process_mitigation_policy(free_process->process, kProcessChildProcessPolicy),
      0U);
  EXPECT_TRUE(platform->terminate_process(free_process->process, 125));
  close(*free_process);
}

TEST(SandboxSimulationTamper, ParsesItsKeys) {
  // Keys are comma-separated, and flag keys take no value. link-swap splits its value at '|', and
  // '=' may appear in the first part: "C:\a=b|C:\c" gives the pair ("C:\a=b", "C:\c").
  const auto tamper = SimulationTamper::parse(
      "capability-sid-count=2,token-capability-attributes=0x60,token-integrity-rid=8192,"
      "token-extra-capability,mitigation-flip,job-never-empty,token-not-lpac,"
      "link-swap=C:\\a=b|C:\\c");
  ASSERT_TRUE(tamper);
  const std::pair<std::string, std::string> swap{"C:\\a=b", "C:\\c"};
  EXPECT_EQ(tamper->link_swap, swap);
  EXPECT_EQ(tamper->capability_sid_count, 2U);
  EXPECT_EQ(tamper->token_capability_attributes, 0x60U);
  EXPECT_EQ(tamper->token_integrity_rid, 8192U);
  EXPECT_TRUE(tamper->token_extra_capability && tamper->mitigation_flip &&
              tamper->job_never_empty && tamper->token_not_lpac);
  EXPECT_TRUE(SimulationTamper::parse(""));
  // Rejected inputs: an unknown key, a numeric key with no value or a non-number, a flag given a
  // value, a negative number, and link-swap missing either side of '|'.
  for (const char* bad : {"unknown", "capability-sid-count", "capability-sid-count=x",
                          "mitigation-flip=1", "token-integrity-rid=-1", "link-swap",
                          "link-swap=C:\\a", "link-swap=|C:\\c", "link-swap=C:\\a|"}) {
    EXPECT_FALSE(SimulationTamper::parse(bad)) << bad;
  }
}

TEST_F(SimulationProcessTest, TamperedTokensMitigationAndJobs) {
  // The tamper settings live in the config, so the platform is re-emplaced to take them up.
  world.config.tamper = *SimulationTamper::parse(
      "capability-sid-count=2,token-capability-attributes=0x60,token-integrity-rid=8192,"
      "token-extra-capability,mitigation-flip,job-never-empty");
  platform.emplace(world.config);
  EXPECT_EQ(platform->derive_capability_sids_from_name(u"registryRead\0")->capability_sids.size(),
            2U);
  const auto created = create(Launch{});
  ASSERT_TRUE(created);
  const auto token = platform->open_process_token(created->process, kTokenQuery);
  const auto capabilities = query_token_information(*platform, *token, kTokenCapabilities);
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(load_le32(capabilities->bytes().data()), 2U) << "one extra";
  // The second capability entry starts 16 bytes after the first, so its attributes sit at byte 8 +
  // 16 + 8 = 32. Both entries carry the tampered 0x60.
  EXPECT_EQ(load_le32(capabilities->bytes().data() + 16), 0x60U);
  EXPECT_EQ(load_le32(capabilities->bytes().data() + 32), 0x60U);
  const auto integrity = query_token_information(*platform, *token, kTokenIntegrityLevel);
  // Reads the SID bytes directly at byte 16 of the integrity buffer rather than following the
  // pointer at byte 0.
  const auto rest = integrity->bytes().subspan(16);
  EXPECT_EQ(sid_to_string(rest.first(*sid_length(rest))), "S-1-16-8192");
  EXPECT_TRUE(platform->close_handle(*token));
  // mitigation-flip makes a restricted launch report policy 0.
  EXPECT_EQ(platform->get_process_mitigation_policy(created->process, kProcessChildProcessPolicy),
            0U);
  EXPECT_TRUE(platform->terminate_process(created->process, 125));
  close(*created);
  const auto job = platform->create_job_object(u"Global\\kavor-never-empty\0");
  // job-never-empty makes a brand-new job report one active process.
  EXPECT_EQ(active(*job), 1U);
  EXPECT_TRUE(platform->close_handle(*job));

  world.config.tamper = *SimulationTamper::parse("capability-sid-count=0");
  // A separate platform built from the changed config: a count of 0 yields no capability SIDs at
  // all.
  SimulationPlatform none(world.config);
  EXPECT_TRUE(none.derive_capability_sids_from_name(u"registryRead\0")->capability_sids.empty());
}

}  // namespace
}  // namespace kavor::sandbox
