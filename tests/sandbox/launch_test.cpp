// The handler launch against a scripted platform: every call succeeds unless a test makes it
// fail, and every handle the platform hands out must be closed exactly once.

#include "core/launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/byte_order.hpp"
#include "core/descriptor_block.hpp"
#include "core/security.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"
#include "fake_platform.hpp"

namespace kavor::sandbox {
namespace {

// The current-process handle the fake hands out. DuplicateHandle requires it as both source and
// target process, and teardown_job must never close it.
constexpr Handle kSelf = kInvalidHandleValue;
const std::string kProfile = "kavor-0123456789abcdef0123456789abcdef";
// The scratch directory that the expected environment blocks use for LOCALAPPDATA, TEMP and TMP.
const std::string kScratch = "C:\\local\\KavorSandbox\\" + kProfile + "\\scratch";
const std::uint32_t kAppContainerSubAuthorities[] = {2, 11, 22, 33, 44, 55, 66, 77};
// Serves both as the lease's profile SID and as the fake token's default AppContainer SID, so a
// plain run's token matches.
const Bytes kAppContainerSid = make_sid(15, kAppContainerSubAuthorities);

// A distinct SID per n. The fake's derive call returns capability_sid(k) for the k-th name it is
// asked about, so a run with network gets SIDs 1 to 4.
Bytes capability_sid(std::uint32_t n) {
  const std::uint32_t sub[] = {3, n};
  return make_sid(15, sub);
}

Bytes integrity_sid(std::span<const std::uint32_t> sub) {
  return make_sid(16, sub);
}

// What the handler's token reports; tests change it before the launch reads it.
struct TokenSpec {
  std::uint32_t is_app_container = 1;
  std::optional<Bytes> app_container_sid = kAppContainerSid;  // nullopt: a null pointer
  // When left empty, get_token_information fills this from the SIDs the fake derived, each marked
  // kSeGroupEnabled, so a plain run matches.
  std::vector<SidAndAttributes> capabilities;                 // filled from the derived SIDs
  // Lets the count written into the capabilities buffer exceed the entries actually laid out.
  std::optional<std::uint32_t> claimed_count;                 // a count the buffer does not hold
  Bytes integrity = integrity_sid(std::vector<std::uint32_t>{kSecurityMandatoryLowRid});
  std::uint32_t less_privileged = 1;
  // Overrides only the length reported back; the bytes copied still follow the real image.
  std::map<std::uint32_t, std::uint32_t> reported_size;  // class -> size reported instead
};

// A token information buffer: bytes, and the offsets of pointers into the buffer (stored as
// offsets from its start, 0 for a null pointer).
struct TokenImage {
  Bytes bytes;
  // Each listed slot holds an 8-byte offset into the buffer. get_token_information turns these
  // offsets into real addresses once the bytes are copied.
  std::vector<std::size_t> pointer_slots;
};

// Lays out each token class as fixed fields followed by appended SIDs. For capabilities, the count
// sits at 0 and each 16-byte entry starts at 8 + 16i, with its pointer first and its attributes 8
// bytes later. With two capabilities the fixed part is 40 bytes, so the first SID is appended at
// offset 40.
TokenImage token_image(const TokenSpec& spec, std::uint32_t information_class) {
  TokenImage image;
  auto pointer_to_sid = [&](std::size_t slot, const Bytes& sid) {
    // The offset is stored before the SID is appended, so it points at the SID's first byte.
    store_le64(image.bytes.data() + slot, image.bytes.size());
    image.pointer_slots.push_back(slot);
    image.bytes.insert(image.bytes.end(), sid.begin(), sid.end());
  };
  switch (information_class) {
    case kTokenIsAppContainer:
      image.bytes.assign(4, 0);
      store_le32(image.bytes.data(), spec.is_app_container);
      break;
    case kTokenAppContainerSid:
      image.bytes.assign(8, 0);
      if (spec.app_container_sid) {
        pointer_to_sid(0, *spec.app_container_sid);
      } else {
        // A null pointer is a slot left at 0, which the rewrite in get_token_information keeps as
        // 0.
        image.pointer_slots.push_back(0);
      }
      break;
    case kTokenCapabilities: {
      const std::size_t count = spec.capabilities.size();
      image.bytes.assign(8 + 16 * count, 0);
      store_le32(image.bytes.data(),
                 spec.claimed_count.value_or(static_cast<std::uint32_t>(count)));
      for (std::size_t i = 0; i < count; ++i) {
        store_le32(image.bytes.data() + 8 + 16 * i + 8, spec.capabilities[i].attributes);
        pointer_to_sid(8 + 16 * i, spec.capabilities[i].sid);
      }
      break;
    }
    case kTokenIsLessPrivilegedAppContainer:
      image.bytes.assign(4, 0);
      store_le32(image.bytes.data(), spec.less_privileged);
      break;
    case kTokenIntegrityLevel:
      image.bytes.assign(16, 0);
      store_le32(image.bytes.data() + 8, 0x20);
      pointer_to_sid(0, spec.integrity);
      break;
    default:
      // Asking for any other class fails the test.
      ADD_FAILURE() << "token class " << information_class;
  }
  return image;
}

// Decimal text used in the handle labels, so descriptor 0x100 shows in the log as "duplicate of
// 256".
std::string number(Handle h) {
  return std::to_string(h);
}

// A fake platform that logs every call in order, counts calls per name, fails the one call a test
// scripts, and tracks every handle it makes until it is closed.
class LaunchPlatform final : public UnimplementedPlatform {
 public:
  // Six inherited descriptors by default, more than either a plain or a diagnostic run needs.
  LaunchPlatform() { give_descriptors(6); }

  void give_descriptors(std::uint32_t count) {
    std::vector<DescriptorEntry> entries;
    // The descriptor handles are 0x100, 0x104, 0x108 and so on, inside the range
    // expect_all_released forbids closing.
    for (std::uint32_t i = 0; i < count; ++i) entries.push_back({0x09, 0x100 + 4 * Handle{i}});
    block = build_descriptor_block(entries);
  }

  // Name#k: the k-th call of that operation fails with `error`.
  void fail(const std::string& name, int k = 1, std::uint32_t error = kErrorAccessDenied) {
    // Only the k-th call of that name fails; earlier and later calls succeed.
    failures[name] = {k, error};
  }

  // --- The calls of the launch ----------------------------------------------------------------
  StartupReserved get_startup_info() override {
    // The size is narrowed to 16 bits, matching the field that carries the reserved block.
    return {static_cast<std::uint16_t>(block.size()), block};
  }
  Handle get_current_process() override { return kSelf; }
  void delete_proc_thread_attribute_list(AttributeList list) override {
    log.push_back("DeleteProcThreadAttributeList");
    // The list deleted must be the one initialised, and plain runs delete it exactly once.
    EXPECT_EQ(list.data(), attribute_list.data());
    ++deleted_lists;
  }
  WinResult<Handle> duplicate_handle(Handle source_process, Handle source, Handle target_process,
                                     std::uint32_t access, bool inherit,
                                     std::uint32_t options) override {
    if (auto e = call("DuplicateHandle")) return *e;
    EXPECT_EQ(source_process, kSelf);
    EXPECT_EQ(target_process, kSelf);
    EXPECT_EQ(access, 0U);
    EXPECT_TRUE(inherit);
    EXPECT_EQ(options, kDuplicateSameAccess);
    // Each duplicate is a fresh handle that must later be closed. Its label ties it to its source
    // descriptor in the log.
    const Handle duplicate = make("duplicate of " + number(source));
    duplicated_from.push_back(source);
    duplicates.push_back(duplicate);
    return duplicate;
  }
  WinStatus close_handle(Handle handle) override {
    log.push_back("CloseHandle " + kinds[handle]);
    // Closing a handle the fake never made, or one already closed, is recorded as a bad close and
    // fails.
    if (open.erase(handle) != 1) {
      bad_closes.push_back(handle);
      return std::unexpected(kErrorInvalidHandle);
    }
    closed.push_back(handle);
    return {};
  }
  WinStatus initialize_proc_thread_attribute_list(AttributeList list, std::uint32_t count,
                                                  std::size_t& size) override {
    // The size probe is logged under its own name but still counted. So
    // fail("InitializeProcThreadAttributeList", 2) hits the real initialisation, not the probe.
    if (list.empty()) {
      log.push_back("InitializeProcThreadAttributeList(size)");
      ++counts["InitializeProcThreadAttributeList"];
      size = attribute_list_size;
      return std::unexpected(kErrorInsufficientBuffer);
    }
    if (auto e = call("InitializeProcThreadAttributeList")) return *e;
    // The list must cover the reported size in whole 8-byte units. The default 72 bytes means 9
    // units, and 73 bytes would need 10.
    EXPECT_EQ(list.size() * 8, (attribute_list_size + 7) / 8 * 8);
    attribute_count = count;
    attribute_list = list;
    return {};
  }
  WinStatus update_proc_thread_attribute(AttributeList list, std::uint64_t attribute,
                                         const void* value, std::size_t size) override {
    if (auto e = call("UpdateProcThreadAttribute")) return *e;
    EXPECT_EQ(list.data(), attribute_list.data());
    attributes.push_back({attribute, size});
    if (attribute == kProcThreadAttributeSecurityCapabilities) {
      // The security capabilities are copied whole here, but the SID pointers inside them are read
      // only at CreateProcessW.
      EXPECT_EQ(size, 24U);
      security = *static_cast<const RawSecurityCapabilities*>(value);
    } else if (attribute == kProcThreadAttributeHandleList) {
      const auto* handles = static_cast<const Handle*>(value);
      // Handle and job lists arrive as arrays of 8-byte handles, so 24 bytes means three handles.
      handle_list.assign(handles, handles + size / 8);
    } else if (attribute == kProcThreadAttributeJobList) {
      const auto* handles = static_cast<const Handle*>(value);
      job_list.assign(handles, handles + size / 8);
    } else {
      // Every other attribute must be a 4-byte word, kept by its id for the later checks.
      EXPECT_EQ(size, 4U);
      std::uint32_t word = 0;
      std::memcpy(&word, value, 4);
      attribute_words[attribute] = word;
    }
    return {};
  }
  WinResult<Handle> create_job_object(std::u16string_view name_nul) override {
    if (auto e = call("CreateJobObjectW")) return *e;
    job_name = name_nul;
    job = make("job");
    return job;
  }
  WinStatus set_information_job_object(Handle handle, std::uint32_t information_class,
                                       std::span<const std::uint8_t> information) override {
    if (auto e = call("SetInformationJobObject")) return *e;
    EXPECT_EQ(handle, job);
    EXPECT_EQ(information_class, kJobObjectExtendedLimitInformation);
    job_limits.assign(information.begin(), information.end());
    return {};
  }
  WinResult<std::u16string> get_environment_variable(std::u16string_view name_nul) override {
    if (auto e = call("GetEnvironmentVariableW")) return *e;
    // The name arrives NUL-terminated, so the NUL is dropped before an exact-case lookup. An
    // absent name fails with kErrorEnvVarNotFound.
    const auto found = environment.find(std::u16string(name_nul.substr(0, name_nul.size() - 1)));
    if (found == environment.end()) return std::unexpected(kErrorEnvVarNotFound);
    return found->second;
  }
  WinResult<std::uint32_t> get_windows_directory(std::span<char16_t> buffer) override {
    if (auto e = call("GetWindowsDirectoryW")) return *e;
    EXPECT_EQ(buffer.size(), 32768U);
    // If the directory and its NUL do not fit, the fake returns the size needed, as the API does;
    // an empty directory returns 0.
    if (windows_directory.size() + 1 > buffer.size()) {
      return static_cast<std::uint32_t>(windows_directory.size() + 1);
    }
    std::copy(windows_directory.begin(), windows_directory.end(), buffer.begin());
    buffer[windows_directory.size()] = 0;
    return static_cast<std::uint32_t>(windows_directory.size());
  }
  WinResult<ProcessInformation> create_process(std::u16string_view application_nul,
                                               std::span<char16_t> command_line_nul,
                                               bool inherit_handles, std::uint32_t creation_flags,
                                               std::span<const char16_t> environment_block,
                                               std::u16string_view current_directory_nul,
                                               const StartupInfoEx& startup) override {
    if (auto e = call("CreateProcessW")) return *e;
    created.application = application_nul;
    created.command_line.assign(command_line_nul.begin(), command_line_nul.end());
    created.inherit = inherit_handles;
    created.flags = creation_flags;
    created.environment.assign(environment_block.begin(), environment_block.end());
    created.directory = current_directory_nul;
    created.startup_flags = startup.flags;
    created.std_handles = {startup.std_input, startup.std_output, startup.std_error};
    created.descriptor_block.assign(startup.reserved2.begin(), startup.reserved2.end());
    EXPECT_EQ(startup.attribute_list.data(), attribute_list.data());
    // What the attribute values point at must still be there.
    created.capability_sids.clear();
    for (std::uint32_t i = 0; i < security.capability_count; ++i) {
      const auto* sid = static_cast<const std::uint8_t*>(security.capabilities[i].sid);
      created.capability_sids.push_back(Bytes(sid, sid + 8 + 4 * std::size_t{sid[1]}));
      created.capability_attributes.push_back(security.capabilities[i].attributes);
    }
    const auto* container = static_cast<const std::uint8_t*>(security.app_container_sid);
    created.app_container_sid = Bytes(container, container + 8 + 4 * std::size_t{container[1]});
    // The process starts in the listed job, which must be open then.
    created_in_job = job_list.size() == 1 && open.contains(job_list[0]) && job_list[0] == job;
    process = make("process");
    thread = make("thread");
    return ProcessInformation{process, thread, 100, 101};
  }
  WinResult<bool> is_process_in_job(Handle target, Handle handle) override {
    if (auto e = call("IsProcessInJob")) return *e;
    EXPECT_EQ(handle, job);
    EXPECT_EQ(target, process);
    // in_job_answer_flip makes the membership check fail even though the process was created in
    // the job.
    return created_in_job && !in_job_answer_flip;
  }
  WinStatus terminate_process(Handle handle, std::uint32_t exit_code) override {
    const auto e = call("TerminateProcess");
    // The exit code is appended even when the call fails, so the log reads "TerminateProcess 125"
    // or "TerminateProcess failed 125".
    log.back() += " " + std::to_string(exit_code);
    if (e) return *e;
    EXPECT_EQ(handle, process);
    return {};
  }
  WinResult<std::uint32_t> wait_for_single_object(Handle handle,
                                                  std::uint32_t milliseconds) override {
    const auto e = call("WaitForSingleObject");
    // The timeout is appended: 4294967295 in a plain run, 5000 after a termination.
    log.back() += " " + std::to_string(milliseconds);
    if (e) return *e;
    EXPECT_EQ(handle, process);
    return wait_result;
  }
  WinResult<Handle> open_process_token(Handle handle, std::uint32_t access) override {
    if (auto e = call("OpenProcessToken")) return *e;
    EXPECT_EQ(access, kTokenQuery);
    // token_process is the first process made, unless a test set it beforehand.
    EXPECT_EQ(handle, token_process);
    return make("token");
  }
  WinStatus get_token_information(Handle, std::uint32_t information_class,
                                  std::span<std::uint8_t> buffer,
                                  std::uint32_t& return_length) override {
    if (auto e = call("GetTokenInformation")) return *e;
    // Only size probes, sent with an empty buffer, are recorded, so each class appears once per
    // query. A plain run makes ten calls for five classes.
    if (buffer.empty()) token_classes.push_back(information_class);
    if (token.capabilities.empty()) {
      for (const auto& sid : derived) token.capabilities.push_back({sid, kSeGroupEnabled});
    }
    const TokenImage image = token_image(token, information_class);
    const auto reported = token.reported_size.find(information_class);
    return_length = reported != token.reported_size.end()
                        ? reported->second
                        : static_cast<std::uint32_t>(image.bytes.size());
    // A buffer smaller than the real image is refused even when reported_size claimed less.
    if (buffer.size() < image.bytes.size()) return std::unexpected(kErrorInsufficientBuffer);
    std::copy(image.bytes.begin(), image.bytes.end(), buffer.begin());
    for (const auto slot : image.pointer_slots) {
      const std::uint64_t offset = load_le64(buffer.data() + slot);
      // Offsets become addresses inside the caller's buffer, so the launch reads the SIDs from its
      // own copy.
      store_le64(buffer.data() + slot,
                 offset == 0 ? 0 : reinterpret_cast<std::uintptr_t>(buffer.data() + offset));
    }
    return {};
  }
  WinResult<std::uint32_t> get_process_mitigation_policy(Handle handle,
                                                         std::uint32_t policy) override {
    if (auto e = call("GetProcessMitigationPolicy")) return *e;
    EXPECT_EQ(handle, process);
    EXPECT_EQ(policy, kProcessChildProcessPolicy);
    const bool restricted = attribute_words.contains(kProcThreadAttributeChildProcessPolicy);
    // The policy reads as restricted exactly when the launch set the child-process policy
    // attribute, unless mitigation_flip inverts it. The launch must notice when the two disagree.
    return (restricted != mitigation_flip ? 1U : 0U) | 0x4U;
  }
  WinResult<std::uint32_t> resume_thread(Handle handle) override {
    if (auto e = call("ResumeThread")) return *e;
    EXPECT_EQ(handle, thread);
    // The resume counts as having happened unless the failure sentinel is returned.
    resumed = resume_result != kResumeThreadFailed;
    return resume_result;
  }
  WinResult<std::uint32_t> get_exit_code_process(Handle handle) override {
    if (auto e = call("GetExitCodeProcess")) return *e;
    EXPECT_EQ(handle, process);
    return exit_status;
  }
  WinStatus terminate_job_object(Handle handle, std::uint32_t code) override {
    if (auto e = call("TerminateJobObject")) return *e;
    EXPECT_EQ(handle, job);
    EXPECT_EQ(code, 125U);
    ++job_terminations;
    return {};
  }
  WinResult<JobBasicAccounting> query_information_job_object(Handle handle) override {
    if (auto e = call("QueryInformationJobObject")) return *e;
    EXPECT_EQ(handle, job);
    // The job reports one active process until a termination has happened, or for ever when
    // job_never_empty is set.
    const bool active = job_never_empty || job_terminations == 0;
    return JobBasicAccounting{1, active ? 1U : 0U, 0};
  }
  WinStatus sleep(std::uint32_t milliseconds) override {
    if (auto e = call("Sleep")) return *e;
    EXPECT_EQ(milliseconds, 10U);
    return {};
  }
  WinResult<DerivedCapabilitySids> derive_capability_sids_from_name(
      std::u16string_view name_nul) override {
    if (auto e = call("DeriveCapabilitySidsFromName")) return *e;
    capability_names.push_back(from_wide(name_nul.substr(0, name_nul.size() - 1)));
    DerivedCapabilitySids result;
    result.group_sids = {make_sid(5, std::vector<std::uint32_t>{32, 100})};
    // n is the count of names asked for so far, so the SIDs are numbered 1, 2, 3, 4 in call order.
    const Bytes sid = capability_sid(static_cast<std::uint32_t>(capability_names.size()));
    for (std::size_t i = 0; i < capability_sid_count; ++i) result.capability_sids.push_back(sid);
    // Dropping the last byte leaves a SID shorter than its sub-authority count says.
    if (capability_sid_invalid) result.capability_sids.back().pop_back();
    // Only one SID per name is recorded here, whatever capability_sid_count hands back.
    derived.push_back(sid);
    return result;
  }

  // --- Scripted behaviour ----------------------------------------------------------------------
  std::vector<std::uint8_t> block;
  // Keyed by the exact name, so lookups are case-sensitive.
  std::map<std::u16string, std::u16string> environment;
  std::u16string windows_directory = u"C:\\Windows";
  // The size the size probe reports; 0 and 65537 are among the failure cases.
  std::size_t attribute_list_size = 72;
  std::size_t capability_sid_count = 1;
  bool capability_sid_invalid = false;
  TokenSpec token;
  // 0 lets make() bind this to the first process handle it creates.
  Handle token_process = 0;  // the process whose token is read; 0 = the created one
  bool mitigation_flip = false;
  bool job_never_empty = false;
  bool in_job_answer_flip = false;
  std::uint32_t wait_result = kWaitObject0;
  std::uint32_t resume_result = 1;
  std::uint32_t exit_status = 7;

  // --- What happened ---------------------------------------------------------------------------
  struct Created {
    std::u16string application;
    std::u16string command_line;
    bool inherit = false;
    std::uint32_t flags = 0;
    std::u16string environment;
    std::u16string directory;
    std::uint32_t startup_flags = 0;
    std::vector<Handle> std_handles;
    std::vector<std::uint8_t> descriptor_block;
    std::vector<Bytes> capability_sids;
    std::vector<std::uint32_t> capability_attributes;
    Bytes app_container_sid;
  };
  // One entry per call. Some calls add " failed" or their timeout or exit code as a suffix.
  std::vector<std::string> log;
  std::map<std::string, int> counts;
  // Handles made by the fake and not yet closed; it must be empty when a launch returns.
  std::set<Handle> open;
  std::map<Handle, std::string> kinds;
  std::vector<Handle> closed;
  std::vector<Handle> bad_closes;
  std::vector<Handle> duplicated_from;
  std::vector<Handle> duplicates;
  std::vector<std::string> capability_names;
  // Every SID derived, in order. It is also the default capability list of the token.
  std::vector<Bytes> derived;
  AttributeList attribute_list;
  std::uint32_t attribute_count = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> attributes;
  std::map<std::uint64_t, std::uint32_t> attribute_words;
  RawSecurityCapabilities security;
  std::vector<Handle> handle_list;
  std::vector<Handle> job_list;
  bool created_in_job = false;
  std::u16string job_name;
  std::vector<std::uint8_t> job_limits;
  std::vector<std::uint32_t> token_classes;
  Created created;
  bool resumed = false;
  int deleted_lists = 0;
  int job_terminations = 0;
  // These stay kNullHandle when the launch never got as far as making them. The failure test
  // relies on that.
  Handle job = kNullHandle;
  Handle process = kNullHandle;
  Handle thread = kNullHandle;

  int calls(const std::string& name) const {
    const auto found = counts.find(name);
    return found == counts.end() ? 0 : found->second;
  }

 private:
  // Logs the call, bumps its count, and fails only when the count equals the scripted k.
  std::optional<std::unexpected<std::uint32_t>> call(const std::string& name) {
    log.push_back(name);
    const int k = ++counts[name];
    const auto failure = failures.find(name);
    if (failure != failures.end() && failure->second.first == k) {
      log.back() += " failed";
      return std::unexpected(failure->second.second);
    }
    return std::nullopt;
  }
  Handle make(const std::string& kind) {
    // Handles start at 0x4004 and step by 4, well clear of the descriptor range 0x100 to 0x1FF.
    const Handle handle = next_ += 4;
    open.insert(handle);
    kinds[handle] = kind;
    if (kind == "process" && token_process == 0) token_process = handle;
    return handle;
  }

  std::map<std::string, std::pair<int, std::uint32_t>> failures;
  Handle next_ = 0x4000;
};

SandboxLease make_lease() {
  SandboxLease lease;
  lease.profile_name = kProfile;
  lease.scratch_path = kScratch;
  lease.profile_sid = kAppContainerSid;
  return lease;
}

Policy make_policy() {
  Policy policy;
  policy.protocol = std::string(kPolicyProtocol);
  policy.command = "C:\\tools\\h.exe";
  // The first argument holds a space, so the command line must quote it.
  policy.args = {"a b", "c"};
  policy.cwd = "C:\\w";
  policy.code = {policy.command};
  return policy;
}

// Nothing the launch opened is left open, and nothing it did not open was closed.
void expect_all_released(const LaunchPlatform& p, const std::string& name) {
  EXPECT_TRUE(p.open.empty()) << name;
  EXPECT_TRUE(p.bad_closes.empty()) << name;
  // Descriptor handles 0x100 to 0x1FF belong to the caller. The launch must duplicate them and
  // never close them.
  for (const Handle h : p.closed) EXPECT_FALSE(h >= 0x100 && h < 0x200) << name;
}

// Each entry ends with a NUL and the block with one more, as CreateProcessW expects.
std::u16string env_block(std::initializer_list<std::u16string> entries) {
  std::u16string block;
  for (const auto& entry : entries) {
    block += entry;
    block += u'\0';
  }
  block += u'\0';
  return block;
}

TEST(SandboxLaunch, PlainRunMakesEveryCallInOrderAndReturnsTheExitCode) {
  LaunchPlatform p;
  p.environment[u"Path"] = u"C:\\bin";
  Policy policy = make_policy();
  policy.env_keys = {"Path"};
  auto lease = make_lease();
  const auto outcome = run_sandboxed_process(p, policy, lease);
  ASSERT_TRUE(outcome) << error_code_name(outcome.error());
  EXPECT_EQ(*outcome, 7U);

  // Three descriptors are duplicated, since the run is not diagnostic. Five attributes are set.
  // The token is closed before the mitigation check, and the duplicates are closed after the
  // resume but before the wait. Job termination and a query each appear twice: once after the exit
  // code, once after the thread is closed.
  const std::vector<std::string> expected = {
      "DeriveCapabilitySidsFromName",
      "DuplicateHandle",
      "DuplicateHandle",
      "DuplicateHandle",
      "CreateJobObjectW",
      "SetInformationJobObject",
      "InitializeProcThreadAttributeList(size)",
      "InitializeProcThreadAttributeList",
      "UpdateProcThreadAttribute",
      "UpdateProcThreadAttribute",
      "UpdateProcThreadAttribute",
      "UpdateProcThreadAttribute",
      "UpdateProcThreadAttribute",
      "GetEnvironmentVariableW",
      "GetWindowsDirectoryW",
      "CreateProcessW",
      "IsProcessInJob",
      "OpenProcessToken",
      "GetTokenInformation",
      "GetTokenInformation",
      "GetTokenInformation",
      "GetTokenInformation",
      "GetTokenInformation",
      "GetTokenInformation",
      "GetTokenInformation",
      "GetTokenInformation",
      "GetTokenInformation",
      "GetTokenInformation",
      "CloseHandle token",
      "GetProcessMitigationPolicy",
      "ResumeThread",
      "CloseHandle duplicate of 256",
      "CloseHandle duplicate of 260",
      "CloseHandle duplicate of 264",
      "WaitForSingleObject 4294967295",
      "GetExitCodeProcess",
      "TerminateJobObject",
      "QueryInformationJobObject",
      "CloseHandle thread",
      "TerminateJobObject",
      "QueryInformationJobObject",
      "CloseHandle process",
      "CloseHandle job",
      "DeleteProcThreadAttributeList",
  };
  EXPECT_EQ(p.log, expected);
  expect_all_released(p, "plain run");

  // Token classes in their order.
  EXPECT_EQ(p.token_classes, (std::vector<std::uint32_t>{29, 31, 30, 25, 46}));
  // The job: its name and limits of 144 bytes with only kill-on-close.
  EXPECT_EQ(p.job_name, to_wide_nul("Global\\" + kProfile));
  std::vector<std::uint8_t> limits(144, 0);
  limits[17] = 0x20;
  EXPECT_EQ(p.job_limits, limits);
  // Creation.
  const auto& c = p.created;
  EXPECT_EQ(c.application, to_wide_nul("C:\\tools\\h.exe"));
  EXPECT_EQ(c.command_line, to_wide_nul(build_command_line(policy.command, policy.args)));
  EXPECT_EQ(c.directory, to_wide_nul("C:\\w"));
  EXPECT_TRUE(c.inherit);
  EXPECT_EQ(c.flags, 0x8040CU);
  EXPECT_EQ(c.startup_flags, 0x100U);
  // The standard handles are the first three duplicates, not the inherited originals.
  EXPECT_EQ(c.std_handles, (std::vector<Handle>(p.duplicates.begin(), p.duplicates.begin() + 3)));
  // The duplicates come from the first three descriptors in block order.
  EXPECT_EQ(p.duplicated_from, (std::vector<Handle>{0x100, 0x104, 0x108}));
  // The key "Path" comes out as "PATH". Entries are sorted, and the scratch path fills
  // LOCALAPPDATA, TEMP and TMP.
  EXPECT_EQ(c.environment, env_block({u"LOCALAPPDATA=" + to_wide(kScratch), u"PATH=C:\\bin",
                                      u"SYSTEMROOT=C:\\Windows", u"TEMP=" + to_wide(kScratch),
                                      u"TMP=" + to_wide(kScratch)}));
  EXPECT_EQ(c.app_container_sid, kAppContainerSid);
}

TEST(SandboxLaunch, AttributesCapabilitiesAndDescriptorsFollowThePolicy) {
  struct Case {
    bool network;
    bool process;
    bool diagnostic;
  };
  for (const Case k : {Case{false, false, false}, Case{true, true, true}, Case{true, false, false},
                       Case{false, true, true}}) {
    const std::string name =
        std::to_string(k.network) + std::to_string(k.process) + std::to_string(k.diagnostic);
    LaunchPlatform p;
    Policy policy = make_policy();
    policy.network = k.network;
    policy.process = k.process;
    policy.diagnostic = k.diagnostic;
    auto lease = make_lease();
    const auto outcome = run_sandboxed_process(p, policy, lease);
    ASSERT_TRUE(outcome) << name << " " << error_code_name(outcome.error());
    expect_all_released(p, name);

    // Network access adds three capabilities after registryRead, derived in this order.
    const std::vector<std::string> names =
        k.network ? std::vector<std::string>{"registryRead", "internetClient",
                                             "internetClientServer", "privateNetworkClientServer"}
                  : std::vector<std::string>{"registryRead"};
    EXPECT_EQ(p.capability_names, names) << name;
    EXPECT_EQ(p.created.capability_sids, p.derived) << name;
    EXPECT_EQ(p.created.capability_attributes, std::vector<std::uint32_t>(names.size(), 4U));

    // The diagnostic descriptor adds a fourth handle to each list.
    const std::size_t n = k.diagnostic ? 4 : 3;
    // Ids and sizes in the order they are set. The handle list holds 8 bytes per descriptor, so a
    // diagnostic run gives 32 bytes.
    std::vector<std::pair<std::uint64_t, std::size_t>> attributes = {
        {0x20009, 24}, {0x2000F, 4}, {0x20002, 8 * n}, {0x2000D, 8}};
    // The fifth attribute is set only when the policy does not allow processes.
    if (!k.process) attributes.push_back({0x2000E, 4});
    EXPECT_EQ(p.attribute_count, attributes.size()) << name;
    EXPECT_EQ(p.attributes, attributes) << name;
    EXPECT_EQ(p.attribute_words[0x2000F], 1U) << name;
    if (!k.process) {
      EXPECT_EQ(p.attribute_words[0x2000E], 1U) << name;
    }

    EXPECT_EQ(p.handle_list, p.duplicates) << name;
    // The process is created inside the job.
    EXPECT_EQ(p.job_list, std::vector<Handle>{p.job}) << name;
    EXPECT_TRUE(p.created_in_job) << name;
    std::vector<DescriptorEntry> entries;
    for (const Handle h : p.duplicates) entries.push_back({0x09, h});
    EXPECT_EQ(p.created.descriptor_block, build_descriptor_block(entries)) << name;
    // A block of n entries is 4 + 9n bytes, so three descriptors give 31.
    EXPECT_EQ(p.created.descriptor_block.size(), 4 + 9 * n) << name;
  }
}

TEST(SandboxLaunch, DiagnosticDescriptorIsRequiredOnlyWhenAsked) {
  for (const bool diagnostic : {false, true}) {
    LaunchPlatform p;
    // Only three descriptors, which is enough without diagnostic but one short with it.
    p.give_descriptors(3);
    Policy policy = make_policy();
    policy.diagnostic = diagnostic;
    auto lease = make_lease();
    const auto outcome = run_sandboxed_process(p, policy, lease);
    if (!diagnostic) {
      EXPECT_TRUE(outcome);
      EXPECT_EQ(p.duplicates.size(), 3U);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), SandboxErrorCode::ProtocolDescriptorMissing);
      // The missing descriptor is found before any job, attribute list or process exists.
      EXPECT_EQ(p.calls("CreateJobObjectW"), 0);
      EXPECT_EQ(p.calls("CreateProcessW"), 0);
      EXPECT_EQ(p.calls("InitializeProcThreadAttributeList"), 0);
    }
    expect_all_released(p, diagnostic ? "diagnostic" : "plain");
  }
}

// Each failing step: its code, and what the launch had made and undone by then.
TEST(SandboxLaunch, EveryFailureReleasesWhatWasMadeAndReturnsItsCode) {
  struct Case {
    std::string name;
    std::function<void(LaunchPlatform&)> script;
    SandboxErrorCode code;
    bool job;            // a job was created
    bool process;        // the handler was created (and the job torn down)
    bool resumed;        // the handler ran
    bool list_deleted;   // the attribute list was initialised (and deleted)
    int terminated = 0;  // TerminateProcess calls
  };
  using E = SandboxErrorCode;
  // Each count in fail() is the k-th call of that name. "token query fails" hits call 2, the first
  // real fetch after the first size probe. The fourth update is the job list.
  const std::vector<Case> cases = {
      {"derive fails", [](auto& p) { p.fail("DeriveCapabilitySidsFromName"); }, E::CapabilityFailed,
       false, false, false, false},
      {"two capability SIDs", [](auto& p) { p.capability_sid_count = 2; }, E::CapabilityInvalid,
       false, false, false, false},
      {"no capability SID", [](auto& p) { p.capability_sid_count = 0; }, E::CapabilityInvalid,
       false, false, false, false},
      {"invalid capability SID", [](auto& p) { p.capability_sid_invalid = true; },
       E::CapabilityInvalid, false, false, false, false},
      {"descriptor 1 missing", [](auto& p) { p.give_descriptors(1); }, E::ProtocolDescriptorMissing,
       false, false, false, false},
      {"second duplicate fails", [](auto& p) { p.fail("DuplicateHandle", 2); },
       E::ProtocolDuplicateFailed, false, false, false, false},
      {"job create fails", [](auto& p) { p.fail("CreateJobObjectW"); }, E::JobCreateFailed, false,
       false, false, false},
      {"job of that name exists",
       [](auto& p) { p.fail("CreateJobObjectW", 1, kErrorAlreadyExists); }, E::JobCreateFailed,
       false, false, false, false},
      {"job limits fail", [](auto& p) { p.fail("SetInformationJobObject"); }, E::JobLimitFailed,
       true, false, false, false},
      {"attribute size 0", [](auto& p) { p.attribute_list_size = 0; }, E::AttributesInvalid, true,
       false, false, false},
      {"attribute size 65537", [](auto& p) { p.attribute_list_size = 65537; }, E::AttributesInvalid,
       true, false, false, false},
      {"initialise fails", [](auto& p) { p.fail("InitializeProcThreadAttributeList", 2); },
       E::AttributesFailed, true, false, false, false},
      {"third attribute fails", [](auto& p) { p.fail("UpdateProcThreadAttribute", 3); },
       E::AttributesFailed, true, false, false, true},
      {"job list attribute fails", [](auto& p) { p.fail("UpdateProcThreadAttribute", 4); },
       E::AttributesFailed, true, false, false, true},
      {"fifth attribute fails", [](auto& p) { p.fail("UpdateProcThreadAttribute", 5); },
       E::AttributesFailed, true, false, false, true},
      {"variable missing", [](auto& p) { p.environment.erase(u"KEY"); }, E::EnvironmentInvalid,
       true, false, false, true},
      {"create fails", [](auto& p) { p.fail("CreateProcessW", 1, kErrorFileNotFound); },
       E::ProcessCreateFailed, true, false, false, true},
      {"job membership query fails", [](auto& p) { p.fail("IsProcessInJob"); }, E::JobAssignFailed,
       true, true, false, true, 1},
      {"process not in the job", [](auto& p) { p.in_job_answer_flip = true; }, E::JobAssignFailed,
       true, true, false, true, 1},
      {"token open fails", [](auto& p) { p.fail("OpenProcessToken"); }, E::TokenOpenFailed, true,
       true, false, true},
      {"token query fails", [](auto& p) { p.fail("GetTokenInformation", 2); }, E::TokenQueryFailed,
       true, true, false, true},
      {"token size 3", [](auto& p) { p.token.reported_size[kTokenCapabilities] = 3; },
       E::TokenInvalid, true, true, false, true},
      {"token mismatch", [](auto& p) { p.token.is_app_container = 0; }, E::TokenMismatch, true,
       true, false, true},
      {"not a less-privileged AppContainer", [](auto& p) { p.token.less_privileged = 0; },
       E::TokenInvalid, true, true, false, true},
      {"mitigation query fails", [](auto& p) { p.fail("GetProcessMitigationPolicy"); },
       E::ProcessPolicyQueryFailed, true, true, false, true},
      {"mitigation mismatch", [](auto& p) { p.mitigation_flip = true; }, E::ProcessPolicyMismatch,
       true, true, false, true},
      {"resume fails", [](auto& p) { p.fail("ResumeThread"); }, E::ProcessResumeFailed, true, true,
       false, true},
      {"resume returns -1", [](auto& p) { p.resume_result = kResumeThreadFailed; },
       E::ProcessResumeFailed, true, true, false, true},
      {"wait fails", [](auto& p) { p.fail("WaitForSingleObject"); }, E::ProcessWaitFailed, true,
       true, true, true},
      {"wait times out", [](auto& p) { p.wait_result = kWaitTimeout; }, E::ProcessWaitFailed, true,
       true, true, true},
      {"exit code fails", [](auto& p) { p.fail("GetExitCodeProcess"); }, E::ProcessExitFailed, true,
       true, true, true},
      {"job terminate fails", [](auto& p) { p.fail("TerminateJobObject"); }, E::JobTeardownFailed,
       true, true, true, true},
      {"job query fails", [](auto& p) { p.fail("QueryInformationJobObject"); }, E::JobQueryFailed,
       true, true, true, true},
      {"job never empties", [](auto& p) { p.job_never_empty = true; }, E::JobTeardownFailed, true,
       true, true, true},
  };
  for (const auto& c : cases) {
    LaunchPlatform p;
    // KEY exists by default, so only the "variable missing" case reaches EnvironmentInvalid
    // through it.
    p.environment[u"KEY"] = u"value";
    Policy policy = make_policy();
    policy.env_keys = {"KEY"};
    // Scripts run after the defaults are set and before the launch reads anything.
    c.script(p);
    auto lease = make_lease();
    const auto outcome = run_sandboxed_process(p, policy, lease);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.code) << c.name << ": " << error_code_name(outcome.error());
    expect_all_released(p, c.name);
    // Whether a job and a process handle were made shows how far the launch got before failing.
    EXPECT_EQ(p.job != kNullHandle, c.job) << c.name;
    EXPECT_EQ(p.process != kNullHandle, c.process) << c.name;
    EXPECT_EQ(p.resumed, c.resumed) << c.name;
    EXPECT_EQ(p.deleted_lists, c.list_deleted ? 1 : 0) << c.name;
    EXPECT_EQ(p.calls("TerminateProcess"), c.terminated) << c.name;
    if (c.terminated > 0) {
      // Terminated with 125, then waited for up to 5 seconds.
      const auto at = std::find(p.log.begin(), p.log.end(), "TerminateProcess 125");
      ASSERT_NE(at, p.log.end()) << c.name;
      EXPECT_EQ(*(at + 1), "WaitForSingleObject 5000") << c.name;
    }
    if (c.process) {
      // The thread is closed, then the job ended and both handles closed.
      const auto thread = std::find(p.log.begin(), p.log.end(), "CloseHandle thread");
      ASSERT_NE(thread, p.log.end()) << c.name;
      // After the thread is closed, exactly one job termination must follow, whether it succeeded
      // or failed.
      EXPECT_EQ(std::count(thread, p.log.end(), "TerminateJobObject") +
                    std::count(thread, p.log.end(), "TerminateJobObject failed"),
                1)
          << c.name;
    } else {
      EXPECT_EQ(p.calls("TerminateJobObject"), 0) << c.name;
    }
    if (c.code == E::JobTeardownFailed && p.job_never_empty) {
      // 500 polls in the drain and 500 more in the teardown.
      EXPECT_EQ(p.calls("QueryInformationJobObject"), 1000) << c.name;
    }
    // Only a job still holding a process keeps the run's directory for a later recovery.
    EXPECT_EQ(lease.job_left_running, p.job_never_empty) << c.name;
  }
}

TEST(SandboxLaunch, TokenMatchRules) {
  struct Case {
    std::string name;
    std::function<void(TokenSpec&, const std::vector<Bytes>&)> tamper;
    SandboxErrorCode code;  // ProtocolDescriptorMissing stands for success
  };
  using E = SandboxErrorCode;
  const auto enabled = [](const std::vector<Bytes>& sids) {
    std::vector<SidAndAttributes> entries;
    for (const auto& sid : sids) entries.push_back({sid, kSeGroupEnabled});
    return entries;
  };
  const std::vector<Case> cases = {
      {"matching", [](auto&, auto&) {}, E::ProtocolDescriptorMissing},
      {"capabilities in another order",
       [&](auto& t, auto& d) {
         // The order does not matter, only which SIDs appear.
         t.capabilities = enabled({d[3], d[2], d[1], d[0]});
       },
       E::ProtocolDescriptorMissing},
      {"null AppContainer SID", [](auto& t, auto&) { t.app_container_sid.reset(); },
       E::TokenMismatch},
      {"not an AppContainer", [](auto& t, auto&) { t.is_app_container = 0; }, E::TokenMismatch},
      {"other AppContainer SID", [](auto& t, auto&) { t.app_container_sid = capability_sid(9); },
       E::TokenMismatch},
      {"one capability more",
       [&](auto& t, auto& d) {
         t.capabilities = enabled(d);
         t.capabilities.push_back({capability_sid(9), kSeGroupEnabled});
       },
       E::TokenMismatch},
      {"one capability less",
       [&](auto& t, auto& d) {
         t.capabilities = enabled({d[0], d[1], d[2]});
       },
       E::TokenMismatch},
      {"a capability twice instead of another",
       [&](auto& t, auto& d) {
         // The count still matches, but a duplicate standing in for another SID is a mismatch.
         t.capabilities = enabled({d[0], d[0], d[2], d[3]});
       },
       E::TokenMismatch},
      {"capability enabled by default too",
       [&](auto& t, auto& d) {
         t.capabilities = enabled(d);
         // The attributes must equal exactly the enabled flag; any extra bit is a mismatch.
         t.capabilities[2].attributes = 6;
       },
       E::TokenMismatch},
      {"medium integrity",
       [](auto& t, auto&) { t.integrity = integrity_sid(std::vector<std::uint32_t>{0x2000}); },
       E::TokenMismatch},
      {"integrity with two sub-authorities",
       [](auto& t, auto&) {
         t.integrity = integrity_sid(std::vector<std::uint32_t>{0x1000, 0});
       },
       E::TokenMismatch},
      {"count beyond the buffer",
       [&](auto& t, auto& d) {
         t.capabilities = enabled(d);
         // A count the buffer cannot hold makes the token invalid, not a mismatch.
         t.claimed_count = 100;
       },
       E::TokenInvalid},
      {"AppContainer flag of 3 bytes",
       [](auto& t, auto&) { t.reported_size[kTokenIsAppContainer] = 3; }, E::TokenInvalid},
      {"not a less-privileged AppContainer", [](auto& t, auto&) { t.less_privileged = 0; },
       E::TokenInvalid},
      {"less-privileged flag of 3 bytes",
       [](auto& t, auto&) { t.reported_size[kTokenIsLessPrivilegedAppContainer] = 3; },
       E::TokenInvalid},
      {"integrity of 65537 bytes",
       [](auto& t, auto&) { t.reported_size[kTokenIntegrityLevel] = 65537; }, E::TokenInvalid},
  };
  for (const auto& c : cases) {
    LaunchPlatform p;
    // A fixed handle not made by the fake. OpenProcessToken must receive it, and make() will not
    // rebind it.
    p.token_process = 0x77;
    std::vector<DerivedCapabilitySids> granted;
    for (std::uint32_t i = 1; i <= 4; ++i) {
      // Each granted entry has one capability SID and no group SIDs, mirroring the four SIDs the
      // token lists.
      granted.push_back({{}, {capability_sid(i)}});
      p.derived.push_back(capability_sid(i));
    }
    c.tamper(p.token, p.derived);
    const auto verified = verify_child_token(p, 0x77, kAppContainerSid, granted);
    if (c.code == E::ProtocolDescriptorMissing) {
      EXPECT_TRUE(verified) << c.name << ": " << error_code_name(verified.error());
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.code) << c.name << ": " << error_code_name(verified.error());
    }
    // The token is closed in every case.
    expect_all_released(p, c.name);
    // The token is opened once even when the check fails early.
    EXPECT_EQ(p.calls("OpenProcessToken"), 1) << c.name;
  }
}

TEST(SandboxLaunch, EnvironmentBlockIsSortedUpperCaseAndBounded) {
  const std::u16string scratch = to_wide(kScratch);
  // The four entries the block always carries; only the Windows directory varies between cases.
  const auto fixed = [&](std::u16string windows = u"C:\\Windows") {
    return std::vector<std::u16string>{u"LOCALAPPDATA=" + scratch, u"SYSTEMROOT=" + windows,
                                       u"TEMP=" + scratch, u"TMP=" + scratch};
  };
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::map<std::u16string, std::u16string> environment;
    std::optional<std::u16string> expected;  // nullopt: HandlerSandboxEnvironmentInvalid
    std::u16string windows = u"C:\\Windows";
  };
  // Names are compared by the bytes of their upper-case form. "AB" sorts before "A_B" because 'B'
  // is 0x42 and '_' is 0x5F. LOCALAPPDATA falls between A_B and PATH.
  const std::vector<Case> cases = {
      {"no keys", {}, {}, env_block({fixed()[0], fixed()[1], fixed()[2], fixed()[3]})},
      {"sorted by the bytes of the upper-case names",
       {"zeta", "a_b", "Ab", "path"},
       {{u"zeta", u"z"}, {u"a_b", u"1"}, {u"Ab", u"2"}, {u"path", u"p"}},
       env_block({u"AB=2", u"A_B=1", fixed()[0], u"PATH=p", fixed()[1], fixed()[2], fixed()[3],
                  u"ZETA=z"})},
      {"a key twice gives one entry",
       {"Key", "Key"},
       {{u"Key", u"v"}},
       env_block({u"KEY=v", fixed()[0], fixed()[1], fixed()[2], fixed()[3]})},
      {"a key in two cases gives one entry, the later value",
       {"Foo", "FOO"},
       {{u"Foo", u"first"}, {u"FOO", u"second"}},
       env_block({u"FOO=second", fixed()[0], fixed()[1], fixed()[2], fixed()[3]})},
      {"values keep their text",
       {"K"},
       {{u"K", u"a=b \xE9\xD83D\xDE00"}},
       env_block({u"K=a=b \xE9\xD83D\xDE00", fixed()[0], fixed()[1], fixed()[2], fixed()[3]})},
      {"missing variable", {"K", "MISSING"}, {{u"K", u"v"}}, std::nullopt},
      {"unpaired surrogate", {"K"}, {{u"K", u"a\xD800"}}, std::nullopt},
      {"NUL in a value", {"K"}, {{u"K", std::u16string(u"a\0b", 3)}}, std::nullopt},
      {"unpaired surrogate in the Windows directory is replaced",
       {},
       {},
       env_block({fixed()[0], fixed(u"C:\\W\xFFFD")[1], fixed()[2], fixed()[3]}),
       u"C:\\W\xDC00"},
      {"no Windows directory", {}, {}, std::nullopt, u""},
      {"Windows directory too long", {}, {}, std::nullopt, std::u16string(32767, u'W')},
  };
  for (const auto& c : cases) {
    LaunchPlatform p;
    p.environment = c.environment;
    p.windows_directory = c.windows;
    const auto block = build_environment_block(p, c.keys, kScratch);
    if (c.expected) {
      ASSERT_TRUE(block) << c.name;
      EXPECT_EQ(*block, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(block) << c.name;
      EXPECT_EQ(block.error(), SandboxErrorCode::EnvironmentInvalid) << c.name;
    }
  }

  // The bound: exactly 32,767 units with the final zero are accepted, one more is not.
  LaunchPlatform p;
  const auto base = build_environment_block(p, {}, kScratch);
  ASSERT_TRUE(base);
  // The base block already ends with its NUL. Adding "K=", room units and one more NUL brings the
  // total to exactly 32,767.
  const std::size_t room = 32'767 - base->size() - std::u16string_view(u"K=").size() - 1;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    p.environment[u"K"] = std::u16string(room + extra, u'v');
    const auto block = build_environment_block(p, std::vector<std::string>{"K"}, kScratch);
    if (extra == 0) {
      ASSERT_TRUE(block);
      EXPECT_EQ(block->size(), 32'767U);
    } else {
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error(), SandboxErrorCode::EnvironmentInvalid);
    }
  }
  // A scratch path that is not valid UTF-8 makes the whole block fail.
  EXPECT_FALSE(build_environment_block(p, {}, "C:\\bad\xFF"));
}

TEST(SandboxLaunch, WaitJobEmptyAndTeardown) {
  {
    // Empties on the third poll.
    struct Draining final : UnimplementedPlatform {
      WinResult<JobBasicAccounting> query_information_job_object(Handle) override {
        ++queries;
        // The job reports active processes on the first two polls and none on the third. There is
        // a sleep between polls but not after the last, so three queries give two sleeps.
        return JobBasicAccounting{3, queries < 3 ? 1U : 0U, 0};
      }
      WinStatus sleep(std::uint32_t) override {
        ++sleeps;
        return {};
      }
      int queries = 0;
      int sleeps = 0;
    } p;
    EXPECT_TRUE(wait_job_empty(p, 0x10));
    EXPECT_EQ(p.queries, 3);
    EXPECT_EQ(p.sleeps, 2);
  }
  {
    // Teardown stops at a failed query and never closes what is not a handle.
    struct Failing final : UnimplementedPlatform {
      WinStatus terminate_job_object(Handle, std::uint32_t code) override {
        EXPECT_EQ(code, 125U);
        // Termination fails on every call.
        return kNo;
      }
      WinStatus close_handle(Handle handle) override {
        closed.push_back(handle);
        return {};
      }
      std::vector<Handle> closed;
    } p;
    teardown_job(p, kInvalidHandleValue, 0x20);
    teardown_job(p, 0x30, kNullHandle);
    // Neither kInvalidHandleValue nor kNullHandle is closed. Only the two real handles are, in
    // call order.
    EXPECT_EQ(p.closed, (std::vector<Handle>{0x20, 0x30}));
  }
}

// A job that does not drain lists processes 1 and 2, and id 2 is reused right after the listing
// by a process outside the job, created in a later tick or in the very tick of the time taken
// before the listing; the clock moves on at every call. A process the job confirms is recorded;
// when the job cannot say, only one created before that time is, and none when that time could
// not be taken.
TEST(SandboxLaunch, TeardownRecordsAnUnconfirmedProcessOnlyWhenCreatedBeforeTheListing) {
  class KeptJob final : public UnimplementedPlatform {
   public:
    bool answers = true;
    bool clock_fails = false;
    bool reused_in_the_tick = false;

    // Every call advances the clock by one tick, and the listing advances it by two, so times
    // taken later are always larger.
    WinStatus terminate_job_object(Handle, std::uint32_t) override { return tick(); }
    WinResult<JobBasicAccounting> query_information_job_object(Handle) override {
      (void)tick();
      // Two processes stay active, so the job never drains.
      return JobBasicAccounting{2, 2, 0};
    }
    WinStatus sleep(std::uint32_t) override { return tick(); }
    WinResult<std::uint64_t> get_system_time_as_file_time() override {
      (void)tick();
      if (clock_fails) return kNo;
      taken = now;
      return now;
    }
    WinResult<std::vector<std::uint32_t>> query_job_process_ids(Handle) override {
      (void)tick();
      (void)tick();
      // Id 2 gets a creation time after the listing: either the current tick, or exactly the tick
      // of the last time taken.
      created[2] = reused_in_the_tick ? taken : now;
      return std::vector<std::uint32_t>{1, 2};
    }
    WinResult<Handle> open_process(std::uint32_t, std::uint32_t id) override {
      (void)tick();
      return process_base_ + id;
    }
    WinResult<bool> is_process_in_job(Handle process, Handle) override {
      (void)tick();
      if (!answers) return kNo;
      // Only process 1 is confirmed as a member.
      return process == process_base_ + 1;
    }
    WinResult<std::uint64_t> get_process_creation_time(Handle process) override {
      (void)tick();
      return created.at(static_cast<std::uint32_t>(process - process_base_));
    }
    WinStatus close_handle(Handle) override { return tick(); }

   private:
    Handle process_base_ = 0x1000;
    WinStatus tick() {
      ++now;
      return {};
    }
    std::uint64_t now = 100;
    std::uint64_t taken = 0;
    // Process 1 was created at 10, before any time the clock can give, which starts at 101.
    std::map<std::uint32_t, std::uint64_t> created = {{1, 10}, {2, 20}};
  };
  struct Case {
    const char* what;
    bool answers;
    bool clock_fails;
    bool reused_in_the_tick;
    bool recorded;
  };
  const Case cases[] = {
      {"answered", true, false, false, true},
      {"answered, no clock", true, true, false, true},
      {"not answered", false, false, false, true},
      {"not answered, reused in the tick of the time", false, false, true, true},
      {"not answered, no clock", false, true, false, false},
  };
  for (const auto& c : cases) {
    KeptJob p;
    p.answers = c.answers;
    p.clock_fails = c.clock_fails;
    p.reused_in_the_tick = c.reused_in_the_tick;
    SandboxLease lease;
    std::vector<std::uint32_t> left;
    const auto keep = [&](std::span<const std::uint32_t> ids,
                          std::optional<std::uint64_t> listed_at) {
      record_left_processes(p, 0x20, ids, listed_at, lease);
    };
    // The job never empties, so teardown reports failure and lists both ids.
    EXPECT_FALSE(teardown_job(p, 0x30, 0x20, &left, keep)) << c.what;
    EXPECT_EQ(left, (std::vector<std::uint32_t>{1, 2})) << c.what;
    using Recorded = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
    Recorded recorded;
    for (const auto& process : lease.left_processes) {
      recorded.emplace_back(process.id, process.created);
    }
    // Only process 1 at time 10 is ever recorded. Id 2's creation time is never earlier than the
    // listing time, and with no clock and no answer nothing is recorded.
    const Recorded expected = c.recorded ? Recorded{{1, 10}} : Recorded{};
    EXPECT_EQ(recorded, expected) << c.what;
  }
}

}  // namespace
}  // namespace kavor::sandbox
