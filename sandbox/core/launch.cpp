// Launching the handler: capabilities, descriptors, environment, job, token checks and teardown.

#include "core/launch.hpp"

#include <array>
#include <map>
#include <optional>

#include "core/byte_order.hpp"
#include "core/descriptor_block.hpp"
#include "core/handle_io.hpp"
#include "core/security.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"
#include "core/win_path.hpp"

namespace kavor::sandbox {

namespace {

// This capability is always granted, whatever the policy says.
constexpr std::string_view kBaseCapability = "registryRead";
// These are added only when `policy.network` is set.
constexpr std::array<std::string_view, 3> kNetworkCapabilities = {
    "internetClient", "internetClientServer", "privateNetworkClientServer"};
// TOKEN_GROUPS: the count, padding, then SID_AND_ATTRIBUTES entries of a pointer, the
// attributes and padding.
constexpr std::size_t kTokenGroupsHeader = 8;
// Each entry is an 8-byte SID pointer, a 4-byte attributes word at offset 8, and 4 bytes of
// padding. Entry i therefore starts at 8 + 16·i. Example: entry 1 starts at 24 and its attributes
// sit at 32.
constexpr std::size_t kSidAndAttributesSize = 16;
constexpr std::size_t kSidAndAttributesAttributes = 8;

enum class JobPoll { Empty, QueryFailed, Active };

// Up to kJobDrainPolls queries of the job, kJobDrainPollMilliseconds apart.
JobPoll poll_until_job_empty(Platform& platform, Handle job) {
  // Each query that still finds active processes is followed by a sleep, and the sleep's result is
  // ignored. After the last poll the job is reported as still active.
  for (std::uint32_t poll = 0; poll < kJobDrainPolls; ++poll) {
    const auto accounting = platform.query_information_job_object(job);
    if (!accounting) return JobPoll::QueryFailed;
    if (accounting->active_processes == 0) return JobPoll::Empty;
    (void)platform.sleep(kJobDrainPollMilliseconds);
  }
  return JobPoll::Active;
}

// The token's capability entries; nullopt when the buffer does not hold as many as it counts.
std::optional<std::vector<SidAndAttributes>> token_groups(const TokenInformation& information) {
  const auto bytes = information.bytes();
  if (bytes.size() < kTokenGroupsHeader) return std::nullopt;
  const std::size_t count = load_le32(bytes.data());
  // Dividing the space after the header, instead of multiplying the count, cannot overflow.
  // Example: a 40-byte buffer holds (40 − 8) / 16 = 2 entries, so a count of 3 fails.
  if ((bytes.size() - kTokenGroupsHeader) / kSidAndAttributesSize < count) return std::nullopt;
  std::vector<SidAndAttributes> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = kTokenGroupsHeader + kSidAndAttributesSize * i;
    // An entry whose SID cannot be read matches nothing.
    entries.push_back({token_sid_at(information, offset).value_or(Bytes{}),
                       load_le32(bytes.data() + offset + kSidAndAttributesAttributes)});
  }
  return entries;
}

SandboxStatus check_child_token(Platform& platform, Handle token,
                                std::span<const std::uint8_t> expected_sid,
                                std::span<const DerivedCapabilitySids> capabilities) {
  // All five queries are made before any comparison. A failed query returns its own error, never
  // TokenMismatch.
  const auto is_app_container = query_token_information(platform, token, kTokenIsAppContainer);
  if (!is_app_container) return fail(is_app_container.error());
  const auto app_container = query_token_information(platform, token, kTokenAppContainerSid);
  if (!app_container) return fail(app_container.error());
  const auto granted = query_token_information(platform, token, kTokenCapabilities);
  if (!granted) return fail(granted.error());
  const auto integrity = query_token_information(platform, token, kTokenIntegrityLevel);
  if (!integrity) return fail(integrity.error());
  const auto less_privileged =
      query_token_information(platform, token, kTokenIsLessPrivilegedAppContainer);
  if (!less_privileged) return fail(less_privileged.error());
  const auto entries = token_groups(*granted);
  if (!entries) return fail(SandboxErrorCode::TokenInvalid);

  const auto mismatch = fail(SandboxErrorCode::TokenMismatch);
  const auto container_bytes = app_container->bytes();
  // The first 8 bytes hold the SID pointer. A buffer shorter than that, or a zero pointer, means
  // the token names no AppContainer.
  if (container_bytes.size() < 8 || load_le64(container_bytes.data()) == 0) return mismatch;
  if (load_le32(is_app_container->bytes().data()) == 0) return mismatch;
  const auto container_sid = token_sid_at(*app_container, 0);
  if (!container_sid || !equal_sid(*container_sid, expected_sid)) return mismatch;
  // The counts must match exactly. Together with the loop below, and because the requested
  // capabilities are all distinct, each token entry must be one of the requested capabilities.
  if (entries->size() != capabilities.size()) return mismatch;
  const auto label = token_sid_at(*integrity, 0);
  // The integrity label must have exactly one sub-authority, and that sub-authority must be the
  // low mandatory RID.
  if (!label || !is_valid_sid(*label) || sid_sub_authority_count(*label) != 1 ||
      sid_sub_authority(*label, 0) != kSecurityMandatoryLowRid) {
    return mismatch;
  }
  for (const auto& capability : capabilities) {
    // Only each capability's first derived SID is looked up, and it must be present and enabled.
    if (!find_enabled_capability(*entries, capability.capability_sids.front())) return mismatch;
  }
  // A plain AppContainer reaches everything granted to ALL APPLICATION PACKAGES.
  if (load_le32(less_privileged->bytes().data()) == 0) return fail(SandboxErrorCode::TokenInvalid);
  return {};
}

// Everything the launch holds, in the order it is acquired. Attribute values point into it, so
// it stays in place until the process exists.
struct Launch {
  // `capability_list` points into the SID bytes held here, so this vector must stay unchanged
  // while the attribute list is in use.
  std::vector<DerivedCapabilitySids> capabilities;
  std::vector<RawSidAndAttributes> capability_list;
  // This record points at the AppContainer SID and at `capability_list`. The attribute list stores
  // its address.
  RawSecurityCapabilities security_capabilities;
  std::vector<std::uint8_t> descriptor_block;
  std::vector<Handle> duplicates;  // the sandbox's copies, open until handed over
  std::vector<Handle> handle_list;
  Handle job = kNullHandle;
  // The job list attribute's value: the job, so that the process starts inside it.
  std::vector<Handle> job_list;
  // The attribute buffer is made of 64-bit words so that it is 8-byte aligned. The size is rounded
  // up: a request for 100 bytes gives 13 words, which is 104 bytes.
  std::vector<std::uint64_t> attribute_words;
  bool attribute_list_initialized = false;
  // The attribute list stores the addresses of these two words, so they live in the struct rather
  // than on a stack frame.
  std::uint32_t all_application_packages = kProcessCreationAllApplicationPackagesOptOut;
  std::uint32_t child_process_policy = kProcessCreationChildProcessRestricted;
  StartupInfoEx startup;
  std::u16string environment;
  std::u16string command_line;
  std::u16string application;
  std::u16string directory;
  // Set only after `create_process` succeeds. `release_launch` uses it to decide whether
  // `teardown_job` runs.
  std::optional<ProcessInformation> process;
  // False once a process existed and the job was not seen empty at the end; the job's
  // processes then.
  bool job_drained = true;
  // Filled by `teardown_job` with the job's process ids when the job would not drain.
  std::vector<std::uint32_t> left_ids;
};

// The entry list is built only after every name has been derived. A failed derivation returns
// before any attribute points at the list.
SandboxStatus prepare_capabilities(Platform& platform, const Policy& policy, Launch& launch) {
  for (const auto name : capability_names(policy)) {
    auto derived = derive_capability_sids(platform, name);
    if (!derived) return fail(derived.error());
    launch.capabilities.push_back(std::move(*derived));
  }
  for (const auto& record : launch.capabilities) {
    launch.capability_list.push_back({record.capability_sids.front().data(), kSeGroupEnabled});
  }
  return {};
}

SandboxStatus prepare_descriptors(Platform& platform, const Policy& policy, Launch& launch) {
  // Descriptors 0 to 2 are always passed on, and descriptor 3 is added only in diagnostic mode.
  const std::uint32_t count = policy.diagnostic ? 4 : 3;
  const Handle self = platform.get_current_process();
  std::vector<DescriptorEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto inherited = inherited_descriptor_handle(platform, i);
    if (!inherited) return fail(inherited.error());
    // Each copy is made inheritable with the same access. Only the handles named in the
    // handle-list attribute reach the child.
    const auto duplicate =
        platform.duplicate_handle(self, *inherited, self, 0, true, kDuplicateSameAccess);
    // A null or pseudo handle is refused. Copies already made stay in `duplicates`, and
    // `release_launch` closes them.
    if (!duplicate || !is_real_handle(*duplicate)) {
      return fail(SandboxErrorCode::ProtocolDuplicateFailed);
    }
    launch.duplicates.push_back(*duplicate);
    entries.push_back({kHandlerDescriptorFlags, *duplicate});
  }
  launch.descriptor_block = build_descriptor_block(entries);
  // This is a separate copy, so the handle-list attribute's data stays intact when
  // `close_duplicates` later resets `duplicates` to null.
  launch.handle_list = launch.duplicates;
  return {};
}

SandboxStatus prepare_attributes(Platform& platform, const Policy& policy,
                                 std::span<const std::uint8_t> app_container_sid, Launch& launch) {
  // Four attributes are always set: capabilities, the packages policy, the handle list and the job
  // list. The child-process policy is the fifth, and is added only when `policy.process` is false.
  const std::uint32_t count = policy.process ? 4 : 5;
  std::size_t size = 0;
  (void)platform.initialize_proc_thread_attribute_list({}, count, size);
  if (size == 0 || size > kAttributeListMaxBytes) return fail(SandboxErrorCode::AttributesInvalid);
  launch.attribute_words.assign((size + 7) / 8, 0);
  const auto failed = fail(SandboxErrorCode::AttributesFailed);
  if (!platform.initialize_proc_thread_attribute_list(launch.attribute_words, count, size)) {
    return failed;
  }
  // The flag is set right after initialization, so `release_launch` deletes the list even when an
  // update below fails.
  launch.attribute_list_initialized = true;
  launch.security_capabilities = {app_container_sid.data(), launch.capability_list.data(),
                                  static_cast<std::uint32_t>(launch.capability_list.size()), 0};
  const AttributeList list = launch.attribute_words;
  if (!platform.update_proc_thread_attribute(list, kProcThreadAttributeSecurityCapabilities,
                                             &launch.security_capabilities,
                                             sizeof(launch.security_capabilities)) ||
      !platform.update_proc_thread_attribute(list, kProcThreadAttributeAllApplicationPackagesPolicy,
                                             &launch.all_application_packages,
                                             sizeof(launch.all_application_packages)) ||
      !platform.update_proc_thread_attribute(list, kProcThreadAttributeHandleList,
                                             launch.handle_list.data(),
                                             sizeof(Handle) * launch.handle_list.size()) ||
      !platform.update_proc_thread_attribute(list, kProcThreadAttributeJobList,
                                             launch.job_list.data(),
                                             sizeof(Handle) * launch.job_list.size())) {
    return failed;
  }
  // `supervise_handler` later checks that the child's mitigation matches this choice.
  if (!policy.process && !platform.update_proc_thread_attribute(
                             list, kProcThreadAttributeChildProcessPolicy,
                             &launch.child_process_policy, sizeof(launch.child_process_policy))) {
    return failed;
  }
  return {};
}

// The job exists before the process does: the process is created inside it, so there is no
// moment in which a process of the run is in no job.
SandboxStatus prepare_job(Platform& platform, const SandboxLease& lease, Launch& launch) {
  // An existing job of that name was made by someone else: never use it.
  const auto job = platform.create_job_object(to_wide_nul("Global\\" + lease.profile_name));
  // A null or pseudo handle also counts as a failed creation.
  if (!job || !is_real_handle(*job)) return fail(SandboxErrorCode::JobCreateFailed);
  launch.job = *job;
  launch.job_list = {launch.job};
  std::array<std::uint8_t, kJobExtendedLimitInformationSize> limits{};
  // Only kill-on-close is set in the extended limits: closing the last handle to the job ends
  // every process still in it.
  store_le32(limits.data() + kJobLimitFlagsOffset, kJobObjectLimitKillOnJobClose);
  if (!platform.set_information_job_object(launch.job, kJobObjectExtendedLimitInformation,
                                           limits)) {
    return fail(SandboxErrorCode::JobLimitFailed);
  }
  return {};
}

// Steps 1 to 8: everything up to the suspended handler.
SandboxStatus create_handler(Platform& platform, const Policy& policy, const SandboxLease& lease,
                             Launch& launch) {
  // The order matters. `prepare_job` fills `job_list` and the capability step fills
  // `capability_list`, and `prepare_attributes` points at both. Each step returns its failure
  // unchanged.
  if (auto prepared = prepare_capabilities(platform, policy, launch); !prepared) return prepared;
  if (auto prepared = prepare_descriptors(platform, policy, launch); !prepared) return prepared;
  if (auto prepared = prepare_job(platform, lease, launch); !prepared) return prepared;
  if (auto prepared = prepare_attributes(platform, policy, lease.profile_sid, launch); !prepared) {
    return prepared;
  }

  // Descriptors 0 to 2 become the standard handles. The optional fourth descriptor reaches the
  // child only through the descriptor block in `reserved2`.
  launch.startup.flags = kStartfUseStdHandles;
  launch.startup.std_input = launch.duplicates[0];
  launch.startup.std_output = launch.duplicates[1];
  launch.startup.std_error = launch.duplicates[2];
  launch.startup.reserved2 = launch.descriptor_block;
  launch.startup.attribute_list = launch.attribute_words;

  auto environment = build_environment_block(platform, policy.env_keys, lease.scratch_path);
  if (!environment) return fail(environment.error());
  launch.environment = std::move(*environment);

  // The application path and the working directory are passed separately from the command line
  // that is built from the command and its arguments.
  launch.command_line = to_wide_nul(build_command_line(policy.command, policy.args));
  launch.application = to_wide_nul(policy.command);
  launch.directory = to_wide_nul(policy.cwd);

  const auto created =
      platform.create_process(launch.application, launch.command_line, true, kHandlerCreationFlags,
                              launch.environment, launch.directory, launch.startup);
  if (!created) return fail(SandboxErrorCode::ProcessCreateFailed);
  // Only now does `release_launch` treat a process as existing.
  launch.process = *created;
  return {};
}

void close_duplicates(Platform& platform, Launch& launch) {
  for (auto& handle : launch.duplicates) close_if_real(platform, handle);
}

// Steps 9 to 16: the suspended handler is confirmed to be in the job, checked, resumed and
// waited for, and the job drained.
SandboxExpected<std::uint32_t> supervise_handler(Platform& platform, const Policy& policy,
                                                 const SandboxLease& lease, Launch& launch) {
  // A failed membership query is treated like a process outside the job. The process is ended and
  // waited for with a time limit, and its handles are closed later by `release_launch`.
  const Handle process = launch.process->process;
  const auto in_job = platform.is_process_in_job(process, launch.job);
  if (!in_job || !*in_job) {
    (void)platform.terminate_process(process, kJobTerminateExitCode);
    (void)platform.wait_for_single_object(process, kAssignFailureWaitMilliseconds);
    return fail(SandboxErrorCode::JobAssignFailed);
  }
  // The token is checked while the handler is still suspended, before any of its code runs.
  if (auto verified = verify_child_token(platform, process, lease.profile_sid, launch.capabilities);
      !verified) {
    return fail(verified.error());
  }
  const auto mitigation =
      platform.get_process_mitigation_policy(process, kProcessChildProcessPolicy);
  if (!mitigation) return fail(SandboxErrorCode::ProcessPolicyQueryFailed);
  // Restriction must be the opposite of `policy.process`. Example: when `policy.process` is false
  // the restriction must be on, so a child without it is a mismatch.
  const bool restricted = (*mitigation & kProcessCreationChildProcessRestricted) != 0;
  if (restricted == policy.process) return fail(SandboxErrorCode::ProcessPolicyMismatch);
  const auto resumed = platform.resume_thread(launch.process->thread);
  if (!resumed || *resumed == kResumeThreadFailed) {
    return fail(SandboxErrorCode::ProcessResumeFailed);
  }
  // The handler holds its own inherited copies now.
  close_duplicates(platform, launch);
  const auto waited = platform.wait_for_single_object(process, kInfinite);
  // The wait has no time limit. Any result other than the process being signalled fails.
  if (!waited || *waited != kWaitObject0) return fail(SandboxErrorCode::ProcessWaitFailed);
  const auto exit_code = platform.get_exit_code_process(process);
  if (!exit_code) return fail(SandboxErrorCode::ProcessExitFailed);
  // Ends whatever the handler left behind.
  if (!platform.terminate_job_object(launch.job, kJobTerminateExitCode)) {
    return fail(SandboxErrorCode::JobTeardownFailed);
  }
  // If processes remain after the polls, the error is returned and `release_launch`'s
  // `teardown_job` polls again.
  if (auto drained = wait_job_empty(platform, launch.job); !drained) return fail(drained.error());
  return *exit_code;
}

// Releases in reverse order of acquisition; once the process exists, teardown_job owns the
// process and job handles.
void release_launch(Platform& platform, Launch& launch, SandboxLease& lease) {
  // The thread handle is closed first. The process and job handles go to `teardown_job`, which
  // closes them.
  if (launch.process) {
    close_if_real(platform, launch.process->thread);
    // Recorded while the job's handle is still open: once it closes, the job's name is gone.
    const Handle job = launch.job;
    const auto keep = [&](std::span<const std::uint32_t> ids,
                          std::optional<std::uint64_t> listed_at) {
      record_left_processes(platform, job, ids, listed_at, lease);
    };
    // `teardown_job` has closed both handles. Clearing `job` keeps the `close_if_real` below from
    // closing it a second time.
    launch.job_drained =
        teardown_job(platform, launch.process->process, launch.job, &launch.left_ids, keep);
    launch.process.reset();
    launch.job = kNullHandle;
  }
  if (launch.attribute_list_initialized) {
    platform.delete_proc_thread_attribute_list(launch.attribute_words);
  }
  // This reaches a real handle only when the job was created but no process ever was.
  close_if_real(platform, launch.job);
  close_duplicates(platform, launch);
}

}  // namespace

void record_left_processes(Platform& platform, Handle job, std::span<const std::uint32_t> ids,
                           std::optional<std::uint64_t> listed_at, SandboxLease& lease) {
  for (const std::uint32_t id : ids) {
    const auto process = platform.open_process(kProcessQueryLimitedInformation, id);
    // `open_process` failed for this id, so it is skipped.
    if (!process) continue;  // ended since
    // An id freed since the listing may name another process by now: one the job says is not
    // its own is left out. When the job cannot say, only a process created before the listing
    // is recorded (a reused id names one created after it); without that time, none is.
    const auto in_job = platform.is_process_in_job(*process, job);
    const bool confirmed = in_job && *in_job;
    std::optional<std::uint64_t> created;
    // A creation time is fetched only when the job confirms the process, or when the membership
    // query failed and a listing time exists. A process the job denies is never recorded.
    if (confirmed || (!in_job && listed_at)) {
      if (const auto time = platform.get_process_creation_time(*process)) created = *time;
    }
    (void)platform.close_handle(*process);
    // Example: with `listed_at` at 1000 and no answer from the job, a process created at 900 is
    // recorded, and one created at 1200 is skipped.
    if (created && (confirmed || *created < *listed_at)) {
      lease.left_processes.push_back({id, *created});
    }
  }
  // The whole list, including entries from earlier calls, is rewritten. `left_recorded` reflects
  // only this latest write.
  lease.left_recorded = write_process_record(platform, lease).has_value();
}

// One line is written per process, as id, a space and the creation time, for example "1234
// 5678\n". An empty list writes an empty file.
SandboxStatus write_process_record(Platform& platform, const SandboxLease& lease) {
  std::string text;
  for (const auto& process : lease.left_processes) {
    text += std::to_string(process.id) + " " + std::to_string(process.created) + "\n";
  }
  const auto file =
      platform.create_file(to_wide_nul(join_path(lease.run_directory, kProcessRecordName)),
                           kGenericWrite, 0, kCreateAlways, 0);
  if (!file) return fail(SandboxErrorCode::StateWriteFailed);
  const bool written = write_all(platform, *file, text) && platform.flush_file_buffers(*file);
  (void)platform.close_handle(*file);
  if (!written) return fail(SandboxErrorCode::StateWriteFailed);
  return {};
}

// The handle is reset to null even when it was not real, so a second call does nothing.
void close_if_real(Platform& platform, Handle& handle) {
  if (is_real_handle(handle)) (void)platform.close_handle(handle);
  handle = kNullHandle;
}

std::vector<std::string_view> capability_names(const Policy& policy) {
  std::vector<std::string_view> names{kBaseCapability};
  if (policy.network) {
    names.insert(names.end(), kNetworkCapabilities.begin(), kNetworkCapabilities.end());
  }
  return names;
}

SandboxExpected<DerivedCapabilitySids> derive_capability_sids(Platform& platform,
                                                              std::string_view name) {
  auto derived = platform.derive_capability_sids_from_name(to_wide_nul(name));
  if (!derived) return fail(SandboxErrorCode::CapabilityFailed);
  // Exactly one capability SID must come back, and it must be valid. Group SIDs are not examined.
  if (derived->capability_sids.size() != 1 || !is_valid_sid(derived->capability_sids.front())) {
    return fail(SandboxErrorCode::CapabilityInvalid);
  }
  return std::move(*derived);
}

SandboxExpected<std::u16string> build_environment_block(Platform& platform,
                                                        std::span<const std::string> env_keys,
                                                        std::string_view scratch_path) {
  const auto invalid = fail(SandboxErrorCode::EnvironmentInvalid);
  // Ordered by the bytes of the upper-case name.
  std::map<std::string, std::u16string> entries;
  for (const auto& key : env_keys) {
    auto value = platform.get_environment_variable(to_wide_nul(key));
    // A missing value, an unpaired surrogate or an embedded NUL is refused. An embedded NUL would
    // end the variable early inside the block.
    if (!value || has_unpaired_surrogate(*value) || value->find(u'\0') != std::u16string::npos) {
      return invalid;
    }
    entries[ascii_upper(key)] = std::move(*value);
  }
  std::u16string windows(kWindowsDirectoryBufferUnits, u'\0');
  const auto length = platform.get_windows_directory(windows);
  if (!length || *length == 0 || *length > kEnvironmentUnitLimit) return invalid;
  windows.resize(*length);
  // SYSTEMROOT and the three scratch variables are assigned after the caller's keys, so they
  // override any same-named key.
  entries["SYSTEMROOT"] = to_wide(from_wide(windows));
  if (!is_valid_utf8(scratch_path)) return invalid;
  const std::u16string scratch = to_wide(scratch_path);
  for (const auto name : {"LOCALAPPDATA", "TEMP", "TMP"}) entries[name] = scratch;

  std::u16string block;
  for (const auto& [name, value] : entries) {
    block += to_wide(name);
    block += u'=';
    block += value;
    block += u'\0';
    // The limit is checked after each entry, counting its terminator. The final extra NUL ends the
    // block. Example: {A: "1"} gives "A=1\0\0".
    if (block.size() >= kEnvironmentUnitLimit) return invalid;
  }
  block += u'\0';
  return block;
}

SandboxStatus verify_child_token(Platform& platform, Handle process,
                                 std::span<const std::uint8_t> expected_sid,
                                 std::span<const DerivedCapabilitySids> capabilities) {
  const auto token = platform.open_process_token(process, kTokenQuery);
  if (!token || !is_real_handle(*token)) return fail(SandboxErrorCode::TokenOpenFailed);
  const auto checked = check_child_token(platform, *token, expected_sid, capabilities);
  (void)platform.close_handle(*token);
  return checked;
}

SandboxStatus wait_job_empty(Platform& platform, Handle job) {
  switch (poll_until_job_empty(platform, job)) {
    case JobPoll::Empty:
      return {};
    case JobPoll::QueryFailed:
      return fail(SandboxErrorCode::JobQueryFailed);
    case JobPoll::Active:
      break;
  }
  return fail(SandboxErrorCode::JobTeardownFailed);
}

// The termination result is ignored. When processes remain and `left` is given, the time is taken
// and then the ids are listed. A failed listing leaves `*left` as it was.
bool teardown_job(Platform& platform, Handle process, Handle job, std::vector<std::uint32_t>* left,
                  const KeepLeftProcesses& keep) {
  (void)platform.terminate_job_object(job, kJobTerminateExitCode);
  const bool drained = poll_until_job_empty(platform, job) == JobPoll::Empty;
  std::optional<std::uint64_t> listed_at;
  if (!drained && left != nullptr) {
    // Taken before the listing: an id reused since names a process created at or after it.
    if (const auto now = platform.get_system_time_as_file_time()) listed_at = *now;
    if (auto ids = platform.query_job_process_ids(job)) *left = std::move(*ids);
  }
  // `keep` runs even without `left`, receiving an empty list. Closing the job afterwards ends
  // remaining processes when this was the last handle, because of kill-on-close.
  if (!drained && keep) keep(left != nullptr ? *left : std::vector<std::uint32_t>{}, listed_at);
  close_if_real(platform, process);
  close_if_real(platform, job);
  return drained;
}

SandboxExpected<std::uint32_t> run_sandboxed_process(Platform& platform, const Policy& policy,
                                                     SandboxLease& lease) {
  Launch launch;
  // Both branches overwrite this value.
  SandboxExpected<std::uint32_t> outcome = fail(SandboxErrorCode::ProcessCreateFailed);
  if (auto created = create_handler(platform, policy, lease, launch); !created) {
    outcome = fail(created.error());
  } else {
    outcome = supervise_handler(platform, policy, lease, launch);
  }
  // Cleanup runs on every path, after a failed creation or after supervision.
  release_launch(platform, launch, lease);
  if (!launch.job_drained) lease.job_left_running = true;
  return outcome;
}

}  // namespace kavor::sandbox
