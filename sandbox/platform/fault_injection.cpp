// A Platform wrapper that fails or crashes chosen calls and traces each call, for tests.

#include "platform/fault_injection.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace kavor::sandbox {

// Returns nullopt for an empty string, for a bare "0x", for any trailing character after the
// digits, and for a value above the 64-bit range, because from_chars must consume every character
// and report no error. For example, "0x1F" gives 31, while "12a" is rejected.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// Always yields at least one part, and empty parts are kept: "" gives one empty part and "a,,b"
// gives "a", "", "b". An empty part later fails in parse_point because it has no '#'.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "Name#k": the operation and the 1-based ordinal.
std::expected<std::pair<Operation, std::uint64_t>, std::string> parse_point(std::string_view text) {
  // Splits at the first '#', so "ReadFile#3" gives operation ReadFile and ordinal 3.
  const auto hash = text.find('#');
  if (hash == std::string_view::npos)
    return std::unexpected("missing '#' in '" + std::string(text) + "'");
  const auto operation = operation_from_name(text.substr(0, hash));
  if (!operation) {
    return std::unexpected("unknown operation '" + std::string(text.substr(0, hash)) + "'");
  }
  // An ordinal of 0 is rejected because guard pre-increments the per-operation counter, so the
  // first call of an operation is number 1 and a rule for 0 could never match.
  const auto ordinal = parse_number(text.substr(hash + 1));
  if (!ordinal || *ordinal == 0)
    return std::unexpected("bad ordinal in '" + std::string(text) + "'");
  return std::pair{*operation, *ordinal};
}

// Loops because write may accept only part of the line. A zero or negative result ends the loop at
// once, with no retry, so that line is left short in the trace.
void write_fully(int descriptor, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(descriptor, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Lets guard treat WinResult<T> and WinStatus in the same way, whatever the value type is.
template <typename T>
bool succeeded(const std::expected<T, std::uint32_t>& result) {
  return result.has_value();
}

// Gives 0 on success, so after_call always receives a number even when no error exists.
template <typename T>
std::uint32_t error_of(const std::expected<T, std::uint32_t>& result) {
  return result ? 0 : result.error();
}

}  // namespace

// An empty text, such as the variable being set to "", yields no rules. Each comma-separated part
// is "Name#k" or "Name#k=err". Without "=err", the rule takes the operation's entry in
// kOperationDefaultErrors. For example, "ReadFile#2=0x5,CloseHandle#1" fails the second ReadFile
// with 5 and the first CloseHandle with its default error. The first bad part ends parsing, and
// none of the rules are returned.
std::expected<std::vector<FailRule>, std::string> parse_fail_rules(std::string_view text) {
  std::vector<FailRule> rules;
  if (text.empty()) return rules;
  for (const auto part : split(text, ',')) {
    const auto equals = part.find('=');
    const auto point = parse_point(part.substr(0, equals));
    if (!point) return std::unexpected(point.error());
    FailRule rule{point->first, point->second,
                  kOperationDefaultErrors[static_cast<std::size_t>(point->first)]};
    if (equals != std::string_view::npos) {
      const auto error = parse_number(part.substr(equals + 1));
      // The value is parsed as 64-bit, so anything that does not fit the 32-bit error field is
      // refused rather than truncated.
      if (!error || *error > 0xFFFFFFFFU) {
        return std::unexpected("bad error in '" + std::string(part) + "'");
      }
      rule.error = static_cast<std::uint32_t>(*error);
    }
    rules.push_back(rule);
  }
  return rules;
}

// "@n" leaves the operation empty and counts calls of every kind, so "@5" crashes right after the
// fifth call overall. Otherwise the text is parsed as "Name#k", like a fail rule. An ordinal of 0
// is refused in both forms.
std::expected<CrashRule, std::string> parse_crash_rule(std::string_view text) {
  if (text.starts_with('@')) {
    const auto ordinal = parse_number(text.substr(1));
    if (!ordinal || *ordinal == 0)
      return std::unexpected("bad call number in '" + std::string(text) + "'");
    return CrashRule{std::nullopt, *ordinal};
  }
  const auto point = parse_point(text);
  if (!point) return std::unexpected(point.error());
  return CrashRule{point->first, point->second};
}

// inner_ is held by reference, so the wrapped platform must outlive this object. The trace
// descriptor becomes owned here and is closed by the destructor.
FaultInjectingPlatform::FaultInjectingPlatform(Platform& inner, FaultPlan plan,
                                               std::function<void()> crash, int trace_descriptor)
    : inner_(inner),
      plan_(std::move(plan)),
      crash_(std::move(crash)),
      trace_descriptor_(trace_descriptor) {}

FaultInjectingPlatform::~FaultInjectingPlatform() {
  if (trace_descriptor_ >= 0) ::close(trace_descriptor_);
}

// Each of the three variables is read independently. An unset or empty crash or trace variable
// means no crash and no trace. An empty fail variable parses to no rules. The first error is
// returned with the variable's name prefixed.
std::expected<std::unique_ptr<FaultInjectingPlatform>, std::string>
FaultInjectingPlatform::from_environment(Platform& inner) {
  FaultPlan plan;
  if (const char* fail = std::getenv(kSimulationFailVariable)) {
    auto rules = parse_fail_rules(fail);
    if (!rules) return std::unexpected(std::string(kSimulationFailVariable) + ": " + rules.error());
    plan.failures = std::move(*rules);
  }
  if (const char* crash = std::getenv(kSimulationCrashVariable); crash != nullptr && *crash) {
    auto rule = parse_crash_rule(crash);
    if (!rule) return std::unexpected(std::string(kSimulationCrashVariable) + ": " + rule.error());
    plan.crash = *rule;
  }
  int trace = -1;
  if (const char* path = std::getenv(kSimulationTraceVariable); path != nullptr && *path) {
    // O_APPEND lets several sandbox processes share one trace file without overwriting each
    // other's lines. O_CLOEXEC keeps the descriptor out of child processes.
    trace = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (trace < 0)
      return std::unexpected(std::string(kSimulationTraceVariable) + ": cannot open " + path);
  }
  // SIGKILL ends the process without running destructors or flushing anything. As a result, only
  // the unbuffered trace lines written before the crash survive.
  return std::make_unique<FaultInjectingPlatform>(
      inner, std::move(plan), [] { ::kill(::getpid(), SIGKILL); }, trace);
}

// A linear scan in which the first matching rule wins. If two rules name the same operation and
// ordinal, the error of the earlier one is used.
std::optional<std::uint32_t> FaultInjectingPlatform::forced_failure(Operation operation,
                                                                    std::uint64_t ordinal) const {
  for (const auto& rule : plan_.failures) {
    if (rule.operation == operation && rule.ordinal == ordinal) return rule.error;
  }
  return std::nullopt;
}

// Runs after every guarded call, including forced failures.
void FaultInjectingPlatform::after_call(Operation operation, std::uint64_t ordinal, bool ok,
                                        std::uint32_t error) {
  const auto index = static_cast<std::size_t>(operation);
  // Only successes are counted here, so a forced or real failure does not advance the count that a
  // "Name#k" crash rule compares against.
  if (ok) ++successes_[index];
  if (trace_descriptor_ >= 0) {
    // total_ was already incremented in guard, so n is the 1-based position of this call among all
    // guarded calls. For example, the seventh call overall, being the second ReadFile, failing
    // with 5, gives "7 ReadFile 2 err 5".
    std::string line = std::to_string(total_) + ' ' + std::string(operation_name(operation)) + ' ' +
                       std::to_string(ordinal);
    line += ok ? " ok\n" : " err " + std::to_string(error) + '\n';
    write_fully(trace_descriptor_, line);
  }
  // The trace line is written before this check, so the call that triggers a crash still appears
  // in the trace.
  if (!plan_.crash) return;
  const auto& crash = *plan_.crash;
  // The named form fires on the k-th successful call of that operation. For example, with
  // "WriteFile#2" and the first WriteFile forced to fail, the crash comes after the third
  // WriteFile call. The "@n" form compares the global call count and fires whether that call
  // succeeded or failed.
  const bool hit = crash.operation
                       ? (ok && *crash.operation == operation && successes_[index] == crash.ordinal)
                       : total_ == crash.ordinal;
  if (hit && crash_) crash_();
}

// Every guarded operation goes through here. It bumps the global counter and this operation's
// counter, decides whether to fake a failure, and then reports to after_call. Both counters grow
// even when the call is forced to fail.
template <typename Call>
auto FaultInjectingPlatform::guard(Operation operation, Call&& call) -> decltype(call()) {
  const auto index = static_cast<std::size_t>(operation);
  ++total_;
  const std::uint64_t ordinal = ++calls_[index];
  decltype(call()) result;
  // A forced failure never reaches the inner platform, so out-parameters passed by reference (such
  // as return_length or size) keep whatever value the caller gave them.
  if (const auto error = forced_failure(operation, ordinal)) {
    result = std::unexpected(*error);
  } else {
    result = call();
  }
  after_call(operation, ordinal, succeeded(result), error_of(result));
  return result;
}

// These four calls bypass guard. They are never counted, traced or failed, and they cannot be a
// crash point.
StartupReserved FaultInjectingPlatform::get_startup_info() {
  return inner_.get_startup_info();
}

Handle FaultInjectingPlatform::get_current_process() {
  return inner_.get_current_process();
}

// Passed straight through, so ending the process this way writes no trace line.
void FaultInjectingPlatform::exit_process(std::uint32_t exit_code) {
  inner_.exit_process(exit_code);
}

void FaultInjectingPlatform::delete_proc_thread_attribute_list(AttributeList list) {
  inner_.delete_proc_thread_attribute_list(list);
}

// The lambda captures by reference and forwards the method's own arguments to inner_. The
// Operation name is the counter and rule key, and it does not have to match the method name.
#define KAVOR_GUARD(name, ...) return guard(Operation::name, [&] { return inner_.__VA_ARGS__; })

WinResult<Handle> FaultInjectingPlatform::duplicate_handle(Handle source_process, Handle source,
                                                           Handle target_process,
                                                           std::uint32_t desired_access,
                                                           bool inherit, std::uint32_t options) {
  // Out-parameters and buffers are handed to the inner platform unchanged when no failure is
  // forced.
  KAVOR_GUARD(DuplicateHandle, duplicate_handle(source_process, source, target_process,
                                                desired_access, inherit, options));
}

WinResult<std::uint32_t> FaultInjectingPlatform::read_file(Handle file,
                                                           std::span<std::uint8_t> buffer) {
  // A rule such as "ReadFile#1" makes the first read fail before any data is read, so the buffer
  // is left untouched.
  KAVOR_GUARD(ReadFile, read_file(file, buffer));
}

WinResult<std::uint32_t> FaultInjectingPlatform::write_file(Handle file,
                                                            std::span<const std::uint8_t> bytes) {
  KAVOR_GUARD(WriteFile, write_file(file, bytes));
}

WinStatus FaultInjectingPlatform::flush_file_buffers(Handle file) {
  KAVOR_GUARD(FlushFileBuffers, flush_file_buffers(file));
}

// Closing is guarded like any other call, so a rule can force a close to fail while the handle
// stays open in the inner platform.
WinStatus FaultInjectingPlatform::close_handle(Handle handle) {
  KAVOR_GUARD(CloseHandle, close_handle(handle));
}

WinResult<Handle> FaultInjectingPlatform::get_std_handle(std::uint32_t which) {
  KAVOR_GUARD(GetStdHandle, get_std_handle(which));
}

WinResult<Handle> FaultInjectingPlatform::create_file(std::u16string_view path_nul,
                                                      std::uint32_t access, std::uint32_t share,
                                                      std::uint32_t disposition,
                                                      std::uint32_t flags) {
  KAVOR_GUARD(CreateFileW, create_file(path_nul, access, share, disposition, flags));
}

WinResult<std::uint32_t> FaultInjectingPlatform::get_file_attributes(std::u16string_view path_nul) {
  KAVOR_GUARD(GetFileAttributesW, get_file_attributes(path_nul));
}

WinResult<FileInformation> FaultInjectingPlatform::get_file_information_by_handle(Handle file) {
  KAVOR_GUARD(GetFileInformationByHandle, get_file_information_by_handle(file));
}

WinResult<std::uint32_t> FaultInjectingPlatform::get_final_path_name_by_handle(
    Handle file, std::span<char16_t> buffer, std::uint32_t flags) {
  KAVOR_GUARD(GetFinalPathNameByHandleW, get_final_path_name_by_handle(file, buffer, flags));
}

WinResult<FindFirst> FaultInjectingPlatform::find_first_file(std::u16string_view pattern_nul) {
  KAVOR_GUARD(FindFirstFileW, find_first_file(pattern_nul));
}

WinResult<FindData> FaultInjectingPlatform::find_next_file(Handle search) {
  KAVOR_GUARD(FindNextFileW, find_next_file(search));
}

WinStatus FaultInjectingPlatform::find_close(Handle search) {
  KAVOR_GUARD(FindClose, find_close(search));
}

WinStatus FaultInjectingPlatform::move_file_ex(std::u16string_view from_nul,
                                               std::u16string_view to_nul, std::uint32_t flags) {
  KAVOR_GUARD(MoveFileExW, move_file_ex(from_nul, to_nul, flags));
}

WinStatus FaultInjectingPlatform::create_directory(
    std::u16string_view path_nul, std::span<const std::uint8_t> security_descriptor) {
  KAVOR_GUARD(CreateDirectoryW, create_directory(path_nul, security_descriptor));
}

WinStatus FaultInjectingPlatform::remove_directory(std::u16string_view path_nul) {
  KAVOR_GUARD(RemoveDirectoryW, remove_directory(path_nul));
}

WinStatus FaultInjectingPlatform::delete_file(std::u16string_view path_nul) {
  KAVOR_GUARD(DeleteFileW, delete_file(path_nul));
}

WinResult<std::uint32_t> FaultInjectingPlatform::get_windows_directory(std::span<char16_t> buffer) {
  KAVOR_GUARD(GetWindowsDirectoryW, get_windows_directory(buffer));
}

WinResult<Handle> FaultInjectingPlatform::create_mutex(std::u16string_view name_nul) {
  KAVOR_GUARD(CreateMutexW, create_mutex(name_nul));
}

WinStatus FaultInjectingPlatform::release_mutex(Handle mutex) {
  KAVOR_GUARD(ReleaseMutex, release_mutex(mutex));
}

WinResult<std::uint32_t> FaultInjectingPlatform::wait_for_single_object(
    Handle object, std::uint32_t milliseconds) {
  KAVOR_GUARD(WaitForSingleObject, wait_for_single_object(object, milliseconds));
}

// Sleep counts as an operation, so a crash or failure can be placed between retry waits.
WinStatus FaultInjectingPlatform::sleep(std::uint32_t milliseconds) {
  KAVOR_GUARD(Sleep, sleep(milliseconds));
}

WinResult<Handle> FaultInjectingPlatform::open_job_object(std::uint32_t access, bool inherit,
                                                          std::u16string_view name_nul) {
  KAVOR_GUARD(OpenJobObjectW, open_job_object(access, inherit, name_nul));
}

WinStatus FaultInjectingPlatform::terminate_job_object(Handle job, std::uint32_t exit_code) {
  KAVOR_GUARD(TerminateJobObject, terminate_job_object(job, exit_code));
}

WinResult<JobBasicAccounting> FaultInjectingPlatform::query_information_job_object(Handle job) {
  KAVOR_GUARD(QueryInformationJobObject, query_information_job_object(job));
}

WinResult<std::u16string> FaultInjectingPlatform::get_environment_variable(
    std::u16string_view name_nul) {
  KAVOR_GUARD(GetEnvironmentVariableW, get_environment_variable(name_nul));
}

WinResult<Bytes> FaultInjectingPlatform::get_security_info(Handle object, std::uint32_t object_type,
                                                           std::uint32_t information) {
  KAVOR_GUARD(GetSecurityInfo, get_security_info(object, object_type, information));
}

WinStatus FaultInjectingPlatform::set_security_info(Handle object, std::uint32_t object_type,
                                                    std::uint32_t information,
                                                    std::span<const std::uint8_t> dacl) {
  KAVOR_GUARD(SetSecurityInfo, set_security_info(object, object_type, information, dacl));
}

WinResult<Bytes> FaultInjectingPlatform::get_named_security_info(std::u16string_view path_nul,
                                                                 std::uint32_t object_type,
                                                                 std::uint32_t information) {
  KAVOR_GUARD(GetNamedSecurityInfoW, get_named_security_info(path_nul, object_type, information));
}

WinStatus FaultInjectingPlatform::set_named_security_info(std::u16string_view path_nul,
                                                          std::uint32_t object_type,
                                                          std::uint32_t information,
                                                          std::span<const std::uint8_t> dacl) {
  KAVOR_GUARD(SetNamedSecurityInfoW,
              set_named_security_info(path_nul, object_type, information, dacl));
}

WinResult<Handle> FaultInjectingPlatform::open_process_token(Handle process, std::uint32_t access) {
  KAVOR_GUARD(OpenProcessToken, open_process_token(process, access));
}

WinStatus FaultInjectingPlatform::get_token_information(Handle token,
                                                        std::uint32_t information_class,
                                                        std::span<std::uint8_t> buffer,
                                                        std::uint32_t& return_length) {
  // If a failure is forced, return_length is not written. The caller sees only the error and the
  // length it passed in.
  KAVOR_GUARD(GetTokenInformation,
              get_token_information(token, information_class, buffer, return_length));
}

WinStatus FaultInjectingPlatform::bcrypt_gen_random(std::span<std::uint8_t> buffer,
                                                    std::uint32_t flags) {
  KAVOR_GUARD(BCryptGenRandom, bcrypt_gen_random(buffer, flags));
}

WinResult<Bytes> FaultInjectingPlatform::create_app_container_profile(
    std::u16string_view name_nul, std::u16string_view display_name_nul,
    std::u16string_view description_nul) {
  KAVOR_GUARD(CreateAppContainerProfile,
              create_app_container_profile(name_nul, display_name_nul, description_nul));
}

WinResult<Bytes> FaultInjectingPlatform::derive_app_container_sid_from_app_container_name(
    std::u16string_view name_nul) {
  KAVOR_GUARD(DeriveAppContainerSidFromAppContainerName,
              derive_app_container_sid_from_app_container_name(name_nul));
}

WinStatus FaultInjectingPlatform::delete_app_container_profile(std::u16string_view name_nul) {
  KAVOR_GUARD(DeleteAppContainerProfile, delete_app_container_profile(name_nul));
}

WinResult<DerivedCapabilitySids> FaultInjectingPlatform::derive_capability_sids_from_name(
    std::u16string_view name_nul) {
  KAVOR_GUARD(DeriveCapabilitySidsFromName, derive_capability_sids_from_name(name_nul));
}

WinResult<Handle> FaultInjectingPlatform::create_job_object(std::u16string_view name_nul) {
  KAVOR_GUARD(CreateJobObjectW, create_job_object(name_nul));
}

WinStatus FaultInjectingPlatform::set_information_job_object(
    Handle job, std::uint32_t information_class, std::span<const std::uint8_t> information) {
  KAVOR_GUARD(SetInformationJobObject,
              set_information_job_object(job, information_class, information));
}

WinStatus FaultInjectingPlatform::assign_process_to_job_object(Handle job, Handle process) {
  KAVOR_GUARD(AssignProcessToJobObject, assign_process_to_job_object(job, process));
}

WinStatus FaultInjectingPlatform::initialize_proc_thread_attribute_list(
    AttributeList list, std::uint32_t attribute_count, std::size_t& size) {
  // As with GetTokenInformation, a forced failure leaves size as the caller passed it.
  KAVOR_GUARD(InitializeProcThreadAttributeList,
              initialize_proc_thread_attribute_list(list, attribute_count, size));
}

WinStatus FaultInjectingPlatform::update_proc_thread_attribute(AttributeList list,
                                                               std::uint64_t attribute,
                                                               const void* value,
                                                               std::size_t size) {
  KAVOR_GUARD(UpdateProcThreadAttribute,
              update_proc_thread_attribute(list, attribute, value, size));
}

WinResult<ProcessInformation> FaultInjectingPlatform::create_process(
    std::u16string_view application_nul, std::span<char16_t> command_line_nul, bool inherit_handles,
    std::uint32_t creation_flags, std::span<const char16_t> environment,
    std::u16string_view current_directory_nul, const StartupInfoEx& startup) {
  // A forced failure here means no process is created, so no handles are returned that would need
  // closing.
  KAVOR_GUARD(CreateProcessW,
              create_process(application_nul, command_line_nul, inherit_handles, creation_flags,
                             environment, current_directory_nul, startup));
}

WinStatus FaultInjectingPlatform::terminate_process(Handle process, std::uint32_t exit_code) {
  KAVOR_GUARD(TerminateProcess, terminate_process(process, exit_code));
}

WinResult<std::uint32_t> FaultInjectingPlatform::resume_thread(Handle thread) {
  KAVOR_GUARD(ResumeThread, resume_thread(thread));
}

WinResult<std::uint32_t> FaultInjectingPlatform::get_exit_code_process(Handle process) {
  KAVOR_GUARD(GetExitCodeProcess, get_exit_code_process(process));
}

WinResult<std::uint32_t> FaultInjectingPlatform::get_process_mitigation_policy(
    Handle process, std::uint32_t policy) {
  KAVOR_GUARD(GetProcessMitigationPolicy, get_process_mitigation_policy(process, policy));
}

WinResult<bool> FaultInjectingPlatform::is_process_in_job(Handle process, Handle job) {
  KAVOR_GUARD(IsProcessInJob, is_process_in_job(process, job));
}

WinResult<Handle> FaultInjectingPlatform::create_private_namespace(
    std::u16string_view alias_nul, std::span<const std::uint8_t> integrity_label,
    std::span<const std::uint8_t> dacl) {
  KAVOR_GUARD(CreatePrivateNamespaceW, create_private_namespace(alias_nul, integrity_label, dacl));
}

WinStatus FaultInjectingPlatform::close_private_namespace(Handle private_namespace) {
  KAVOR_GUARD(ClosePrivateNamespace, close_private_namespace(private_namespace));
}

// Handle-relative file work.

WinResult<Handle> FaultInjectingPlatform::open_relative(Handle directory, std::u16string_view name,
                                                        std::uint32_t access, std::uint32_t share) {
  // Counted and named as NtCreateFile, so fail and crash rules must use that name.
  KAVOR_GUARD(NtCreateFile, open_relative(directory, name, access, share));
}

WinResult<Handle> FaultInjectingPlatform::reopen_file(Handle file, std::uint32_t access,
                                                      std::uint32_t share, std::uint32_t flags) {
  KAVOR_GUARD(ReOpenFile, reopen_file(file, access, share, flags));
}

WinResult<std::vector<FindData>> FaultInjectingPlatform::list_directory_by_handle(
    Handle directory) {
  // Counted and named as GetFileInformationByHandleEx. A whole directory listing is one call and
  // takes one ordinal.
  KAVOR_GUARD(GetFileInformationByHandleEx, list_directory_by_handle(directory));
}

WinStatus FaultInjectingPlatform::set_file_disposition(Handle file, std::uint32_t flags) {
  // Shares the SetFileInformationByHandle counter with rename_by_handle. An ordinal such as
  // "SetFileInformationByHandle#2" therefore counts both kinds of call in the order they happen.
  KAVOR_GUARD(SetFileInformationByHandle, set_file_disposition(file, flags));
}

WinResult<std::vector<std::uint32_t>> FaultInjectingPlatform::query_job_process_ids(Handle job) {
  // Shares the QueryInformationJobObject counter with query_information_job_object, so ordinals
  // for that name count calls from both methods.
  KAVOR_GUARD(QueryInformationJobObject, query_job_process_ids(job));
}

WinResult<Handle> FaultInjectingPlatform::open_process(std::uint32_t access,
                                                       std::uint32_t process_id) {
  KAVOR_GUARD(OpenProcess, open_process(access, process_id));
}

WinResult<std::uint64_t> FaultInjectingPlatform::get_process_creation_time(Handle process) {
  KAVOR_GUARD(GetProcessTimes, get_process_creation_time(process));
}

WinResult<std::uint64_t> FaultInjectingPlatform::get_system_time_as_file_time() {
  // Even a plain clock read is guarded, so it takes part in the global call numbering used by
  // "@n".
  KAVOR_GUARD(GetSystemTimeAsFileTime, get_system_time_as_file_time());
}

WinResult<bool> FaultInjectingPlatform::compare_string_ordinal(std::u16string_view first,
                                                               std::u16string_view second,
                                                               bool ignore_case) {
  KAVOR_GUARD(CompareStringOrdinal, compare_string_ordinal(first, second, ignore_case));
}

WinStatus FaultInjectingPlatform::rename_by_handle(Handle file, Handle directory,
                                                   std::u16string_view name) {
  // Shares the SetFileInformationByHandle counter with set_file_disposition.
  KAVOR_GUARD(SetFileInformationByHandle, rename_by_handle(file, directory, name));
}

WinResult<bool> FaultInjectingPlatform::access_check(std::span<const std::uint8_t> descriptor,
                                                     std::uint32_t desired_access) {
  KAVOR_GUARD(AccessCheck, access_check(descriptor, desired_access));
}

WinStatus FaultInjectingPlatform::set_kernel_object_security(Handle object,
                                                             std::uint32_t information,
                                                             std::span<const std::uint8_t> dacl) {
  // This is the last guarded operation. The macro is undefined right after it, so it does not leak
  // into other code.
  KAVOR_GUARD(SetKernelObjectSecurity, set_kernel_object_security(object, information, dacl));
}

#undef KAVOR_GUARD

}  // namespace kavor::sandbox
