#pragma once
// The sandbox's view of the operating system: one operation per Windows call, in Windows
// shapes (handle values, Windows error numbers, byte layouts). Every operation but the start-up
// information, the current-process pseudo handle and the process exit returns a WinResult, so
// that one wrapper can fail any call. SIDs, ACLs and security descriptors travel as bytes in the
// Windows layout (core/sid, core/acl, core/security_descriptor read and build them). The Windows
// backend forwards each operation to its call; the Linux simulation imitates them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavor::sandbox {

// A Windows handle value as carried in the inherited descriptor block.
using Handle = std::uint64_t;
using Bytes = std::vector<std::uint8_t>;

inline constexpr Handle kNullHandle = 0;
inline constexpr Handle kInvalidHandleValue = ~Handle{0};

// A handle value that names an object: neither 0 nor INVALID_HANDLE_VALUE.
constexpr bool is_real_handle(Handle handle) {
  return handle != kNullHandle && handle != kInvalidHandleValue;
}

// Windows error numbers that the core tests or the platforms report.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorDirNotEmpty = 145;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorEnvVarNotFound = 203;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorInvalidSecurityDescriptor = 1338;
inline constexpr std::uint32_t kErrorCantAccessFile = 1920;
// WSAEINTR: an interrupted call that should simply be repeated.
inline constexpr std::uint32_t kErrorInterrupted = 10004;
// HRESULTs of the profile calls.
inline constexpr std::uint32_t kHresultFileNotFound = 0x80070002;
inline constexpr std::uint32_t kHresultAccessDenied = 0x80070005;
inline constexpr std::uint32_t kHresultAlreadyExists = 0x800700B7;
// NTSTATUS of BCryptGenRandom.
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;

inline constexpr std::uint32_t kDuplicateSameAccess = 0x2;
inline constexpr std::uint32_t kStdInputHandle = static_cast<std::uint32_t>(-10);
inline constexpr std::uint32_t kStdOutputHandle = static_cast<std::uint32_t>(-11);
inline constexpr std::uint32_t kStdErrorHandle = static_cast<std::uint32_t>(-12);

// CreateFileW.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kFileReadAttributes = 0x00000080;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kFileShareDelete = 0x4;
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kFileFlagBackupSemantics = 0x02000000;
inline constexpr std::uint32_t kFileFlagOpenReparsePoint = 0x00200000;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kFileListDirectory = 0x00000001;
inline constexpr std::uint32_t kFileDeleteChild = 0x00000040;
inline constexpr std::uint32_t kFileAddFile = 0x00000002;
inline constexpr std::uint32_t kFileAddSubdirectory = 0x00000004;
inline constexpr std::uint32_t kFileAttributeReadonly = 0x1;

// FileDispositionInfoEx flags.
inline constexpr std::uint32_t kFileDispositionDelete = 0x1;
inline constexpr std::uint32_t kFileDispositionPosixSemantics = 0x2;
inline constexpr std::uint32_t kFileDispositionIgnoreReadonlyAttribute = 0x10;
inline constexpr std::uint32_t kErrorInvalidName = 123;

// File attributes.
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

// MoveFileExW.
inline constexpr std::uint32_t kMoveFileReplaceExisting = 0x1;
inline constexpr std::uint32_t kMoveFileWriteThrough = 0x8;

// Security information and object types.
inline constexpr std::uint32_t kSeFileObject = 1;
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kGroupSecurityInformation = 0x2;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;
inline constexpr std::uint32_t kProtectedDaclSecurityInformation = 0x80000000;

// Tokens.
inline constexpr std::uint32_t kTokenQuery = 0x8;
inline constexpr std::uint32_t kTokenUser = 1;

inline constexpr std::uint32_t kBcryptUseSystemPreferredRng = 0x2;

// Waits.
inline constexpr std::uint32_t kWaitObject0 = 0x0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr std::uint32_t kErrorNotOwner = 288;

// Job objects.
inline constexpr std::uint32_t kJobObjectQuery = 0x4;
inline constexpr std::uint32_t kJobObjectTerminate = 0x8;
inline constexpr std::uint32_t kJobObjectExtendedLimitInformation = 9;
inline constexpr std::uint32_t kJobObjectLimitKillOnJobClose = 0x2000;
// JOBOBJECT_EXTENDED_LIMIT_INFORMATION; LimitFlags sits at this offset.
inline constexpr std::size_t kJobExtendedLimitInformationSize = 144;
inline constexpr std::size_t kJobLimitFlagsOffset = 16;

// Processes.
inline constexpr std::uint32_t kCreateSuspended = 0x4;
inline constexpr std::uint32_t kDetachedProcess = 0x8;
inline constexpr std::uint32_t kCreateUnicodeEnvironment = 0x400;
inline constexpr std::uint32_t kExtendedStartupInfoPresent = 0x80000;
inline constexpr std::uint32_t kStartfUseStdHandles = 0x100;
inline constexpr std::uint32_t kResumeThreadFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kProcessChildProcessPolicy = 13;
inline constexpr std::uint32_t kProcessTerminate = 0x0001;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;

// Process and thread attributes.
inline constexpr std::uint64_t kProcThreadAttributeHandleList = 0x20002;
inline constexpr std::uint64_t kProcThreadAttributeSecurityCapabilities = 0x20009;
inline constexpr std::uint64_t kProcThreadAttributeChildProcessPolicy = 0x2000E;
inline constexpr std::uint64_t kProcThreadAttributeAllApplicationPackagesPolicy = 0x2000F;
inline constexpr std::uint64_t kProcThreadAttributeJobList = 0x2000D;
inline constexpr std::uint32_t kProcessCreationChildProcessRestricted = 0x1;
inline constexpr std::uint32_t kProcessCreationAllApplicationPackagesOptOut = 0x1;

// Token information classes of the handler's token.
inline constexpr std::uint32_t kTokenIntegrityLevel = 25;
inline constexpr std::uint32_t kTokenIsAppContainer = 29;
inline constexpr std::uint32_t kTokenCapabilities = 30;
inline constexpr std::uint32_t kTokenAppContainerSid = 31;
// Newer than some SDKs' headers.
inline constexpr std::uint32_t kTokenIsLessPrivilegedAppContainer = 46;

// A Windows call's failure: the thread's last error after the call, or the error, HRESULT or
// NTSTATUS where the call returns one.
template <typename T>
using WinResult = std::expected<T, std::uint32_t>;
using WinStatus = std::expected<void, std::uint32_t>;

// The two start-up information fields that carry the C-runtime descriptor block; the block's
// bytes are copied, so they outlive later calls.
struct StartupReserved {
  std::uint16_t cb_reserved2 = 0;
  // Absent when lpReserved2 is null; otherwise cb_reserved2 bytes.
  std::optional<Bytes> lp_reserved2;
};

// What GetFileInformationByHandle reports.
struct FileInformation {
  std::uint32_t attributes = 0;
  std::uint64_t creation_time = 0;  // FILETIME
  std::uint32_t volume_serial = 0;
  std::uint32_t links = 0;
  std::uint32_t index_high = 0;
  std::uint32_t index_low = 0;
};

// One entry of a directory listing (WIN32_FIND_DATAW).
struct FindData {
  std::uint32_t attributes = 0;
  std::u16string name;
};

struct FindFirst {
  Handle search = kNullHandle;
  FindData data;
};

// The process counts of JOBOBJECT_BASIC_ACCOUNTING_INFORMATION.
struct JobBasicAccounting {
  std::uint32_t total_processes = 0;
  std::uint32_t active_processes = 0;
  std::uint32_t total_terminated_processes = 0;
};

// What DeriveCapabilitySidsFromName hands back, copied into owned SIDs.
struct DerivedCapabilitySids {
  std::vector<Bytes> group_sids;
  std::vector<Bytes> capability_sids;
};

// SID_AND_ATTRIBUTES and SECURITY_CAPABILITIES in the 64-bit Windows layout: the value of the
// security-capabilities attribute points at them, and the system reads them at process creation.
struct RawSidAndAttributes {
  const void* sid = nullptr;
  std::uint32_t attributes = 0;
};
struct RawSecurityCapabilities {
  const void* app_container_sid = nullptr;
  const RawSidAndAttributes* capabilities = nullptr;
  std::uint32_t capability_count = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(void*) != 8 || sizeof(RawSidAndAttributes) == 16);
static_assert(sizeof(void*) != 8 || sizeof(RawSecurityCapabilities) == 24);

// A process-thread attribute list: a buffer of whole 8-byte words that only the platform reads
// and writes. Attribute values are referenced, not copied: they must outlive process creation.
using AttributeList = std::span<std::uint64_t>;

// The fields of STARTUPINFOEXW that the launch sets; every other field is zero (cb is the
// platform's).
struct StartupInfoEx {
  std::uint32_t flags = 0;
  Handle std_input = kNullHandle;
  Handle std_output = kNullHandle;
  Handle std_error = kNullHandle;
  // cbReserved2 and lpReserved2: the C-runtime descriptor block handed to the child.
  std::span<const std::uint8_t> reserved2;
  AttributeList attribute_list;
};

// PROCESS_INFORMATION.
struct ProcessInformation {
  Handle process = kNullHandle;
  Handle thread = kNullHandle;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
};

// Texts handed to an operation are UTF-16 with their terminating zero unit (`_nul`).
// Every operation, declared with SPEC (`= 0` in Platform, `override` in each backend).
#define KAVOR_SANDBOX_PLATFORM_METHODS(SPEC)                                                       \
  /* Exempt from failure: GetStartupInfoW (zeroed first), GetCurrentProcess, ExitProcess,          \
   * DeleteProcThreadAttributeList (it reports nothing). */                                        \
  virtual StartupReserved get_startup_info() SPEC;                                                 \
  virtual Handle get_current_process() SPEC;                                                       \
  virtual void exit_process(std::uint32_t exit_code) SPEC;                                         \
  virtual void delete_proc_thread_attribute_list(AttributeList list) SPEC;                         \
  /* Handles and plain I/O. */                                                                     \
  virtual WinResult<Handle> duplicate_handle(Handle source_process, Handle source,                 \
                                             Handle target_process, std::uint32_t desired_access,  \
                                             bool inherit, std::uint32_t options) SPEC;            \
  /* The number of bytes read (0 at the end of a file). */                                         \
  virtual WinResult<std::uint32_t> read_file(Handle file, std::span<std::uint8_t> buffer) SPEC;    \
  virtual WinResult<std::uint32_t> write_file(Handle file, std::span<const std::uint8_t> bytes)    \
      SPEC;                                                                                        \
  virtual WinStatus flush_file_buffers(Handle file) SPEC;                                          \
  virtual WinStatus close_handle(Handle handle) SPEC;                                              \
  /* INVALID_HANDLE_VALUE from GetStdHandle is an error. */                                        \
  virtual WinResult<Handle> get_std_handle(std::uint32_t which) SPEC;                              \
  /* Files and directories. */                                                                     \
  virtual WinResult<Handle> create_file(std::u16string_view path_nul, std::uint32_t access,        \
                                        std::uint32_t share, std::uint32_t disposition,            \
                                        std::uint32_t flags) SPEC;                                 \
  /* INVALID_FILE_ATTRIBUTES is an error. */                                                       \
  virtual WinResult<std::uint32_t> get_file_attributes(std::u16string_view path_nul) SPEC;         \
  virtual WinResult<FileInformation> get_file_information_by_handle(Handle file) SPEC;             \
  /* As GetFinalPathNameByHandleW: the length without the zero when it fit, else the size needed.  \
   */                                                                                              \
  virtual WinResult<std::uint32_t> get_final_path_name_by_handle(                                  \
      Handle file, std::span<char16_t> buffer, std::uint32_t flags) SPEC;                          \
  virtual WinResult<FindFirst> find_first_file(std::u16string_view pattern_nul) SPEC;              \
  /* ERROR_NO_MORE_FILES at the end. */                                                            \
  virtual WinResult<FindData> find_next_file(Handle search) SPEC;                                  \
  virtual WinStatus find_close(Handle search) SPEC;                                                \
  virtual WinStatus move_file_ex(std::u16string_view from_nul, std::u16string_view to_nul,         \
                                 std::uint32_t flags) SPEC;                                        \
  /* CreateDirectoryW: the new directory takes `security_descriptor` (self-relative) in the same   \
   * call; none (empty) gives it the default security, what it inherits. */                        \
  virtual WinStatus create_directory(std::u16string_view path_nul,                                 \
                                     std::span<const std::uint8_t> security_descriptor) SPEC;      \
  virtual WinStatus remove_directory(std::u16string_view path_nul) SPEC;                           \
  virtual WinStatus delete_file(std::u16string_view path_nul) SPEC;                                \
  /* As GetWindowsDirectoryW: the length without the zero when it fit, else the size needed. */    \
  virtual WinResult<std::uint32_t> get_windows_directory(std::span<char16_t> buffer) SPEC;         \
  /* The value, or ERROR_ENVVAR_NOT_FOUND. */                                                      \
  virtual WinResult<std::u16string> get_environment_variable(std::u16string_view name_nul) SPEC;   \
  /* Named mutexes (no security attributes, not initially owned), waits and sleeping. */           \
  virtual WinResult<Handle> create_mutex(std::u16string_view name_nul) SPEC;                       \
  virtual WinStatus release_mutex(Handle mutex) SPEC;                                              \
  /* WAIT_OBJECT_0, WAIT_ABANDONED or WAIT_TIMEOUT; WAIT_FAILED is an error. */                    \
  virtual WinResult<std::uint32_t> wait_for_single_object(Handle object,                           \
                                                          std::uint32_t milliseconds) SPEC;        \
  virtual WinStatus sleep(std::uint32_t milliseconds) SPEC;                                        \
  /* Job objects. */                                                                               \
  virtual WinResult<Handle> open_job_object(std::uint32_t access, bool inherit,                    \
                                            std::u16string_view name_nul) SPEC;                    \
  virtual WinStatus terminate_job_object(Handle job, std::uint32_t exit_code) SPEC;                \
  /* QueryInformationJobObject(JobObjectBasicAccountingInformation). */                            \
  virtual WinResult<JobBasicAccounting> query_information_job_object(Handle job) SPEC;             \
  /* CreateJobObjectW with no security attributes. A job of that name that exists already fails    \
   * with ERROR_ALREADY_EXISTS (the handle Windows opened for it is closed). */                    \
  virtual WinResult<Handle> create_job_object(std::u16string_view name_nul) SPEC;                  \
  virtual WinStatus set_information_job_object(Handle job, std::uint32_t information_class,        \
                                               std::span<const std::uint8_t> information) SPEC;    \
  virtual WinStatus assign_process_to_job_object(Handle job, Handle process) SPEC;                 \
  /* Processes. InitializeProcThreadAttributeList with an empty list reports only the size needed  \
   * in `size` (and fails, as on Windows); with a buffer it initialises the list. */               \
  virtual WinStatus initialize_proc_thread_attribute_list(                                         \
      AttributeList list, std::uint32_t attribute_count, std::size_t& size) SPEC;                  \
  virtual WinStatus update_proc_thread_attribute(AttributeList list, std::uint64_t attribute,      \
                                                 const void* value, std::size_t size) SPEC;        \
  /* CreateProcessW: the command line is a writable buffer ending in its zero unit; the            \
   * environment block is UTF-16 entries each ending in a zero unit, then one more. */             \
  virtual WinResult<ProcessInformation> create_process(                                            \
      std::u16string_view application_nul, std::span<char16_t> command_line_nul,                   \
      bool inherit_handles, std::uint32_t creation_flags, std::span<const char16_t> environment,   \
      std::u16string_view current_directory_nul, const StartupInfoEx& startup) SPEC;               \
  virtual WinStatus terminate_process(Handle process, std::uint32_t exit_code) SPEC;               \
  /* The previous suspend count; (DWORD)-1 is an error. */                                         \
  virtual WinResult<std::uint32_t> resume_thread(Handle thread) SPEC;                              \
  virtual WinResult<std::uint32_t> get_exit_code_process(Handle process) SPEC;                     \
  /* GetProcessMitigationPolicy for a policy whose value is one 32-bit word. */                    \
  virtual WinResult<std::uint32_t> get_process_mitigation_policy(Handle process,                   \
                                                                 std::uint32_t policy) SPEC;       \
  /* Security descriptors: GetSecurityInfo and GetNamedSecurityInfoW return the self-relative      \
   * descriptor; the setters take the DACL's bytes and refuse none (ERROR_INVALID_PARAMETER):      \
   * a null DACL cannot be written through them, and "no access" is an empty ACL. */               \
  virtual WinResult<Bytes> get_security_info(Handle object, std::uint32_t object_type,             \
                                             std::uint32_t information) SPEC;                      \
  virtual WinStatus set_security_info(Handle object, std::uint32_t object_type,                    \
                                      std::uint32_t information,                                   \
                                      std::span<const std::uint8_t> dacl) SPEC;                    \
  virtual WinResult<Bytes> get_named_security_info(                                                \
      std::u16string_view path_nul, std::uint32_t object_type, std::uint32_t information) SPEC;    \
  virtual WinStatus set_named_security_info(std::u16string_view path_nul,                          \
                                            std::uint32_t object_type, std::uint32_t information,  \
                                            std::span<const std::uint8_t> dacl) SPEC;              \
  /* Tokens. GetTokenInformation fills `buffer` and sets `return_length` (also when it fails for a \
   * buffer that is too small); pointers inside the buffer point into it. */                       \
  virtual WinResult<Handle> open_process_token(Handle process, std::uint32_t access) SPEC;         \
  virtual WinStatus get_token_information(Handle token, std::uint32_t information_class,           \
                                          std::span<std::uint8_t> buffer,                          \
                                          std::uint32_t& return_length) SPEC;                      \
  /* Random numbers (no algorithm handle); the error is the NTSTATUS. */                           \
  virtual WinStatus bcrypt_gen_random(std::span<std::uint8_t> buffer, std::uint32_t flags) SPEC;   \
  /* AppContainer profiles; the error is the HRESULT. No capabilities are passed. */               \
  virtual WinResult<Bytes> create_app_container_profile(std::u16string_view name_nul,              \
                                                        std::u16string_view display_name_nul,      \
                                                        std::u16string_view description_nul) SPEC; \
  virtual WinResult<Bytes> derive_app_container_sid_from_app_container_name(                       \
      std::u16string_view name_nul) SPEC;                                                          \
  virtual WinStatus delete_app_container_profile(std::u16string_view name_nul) SPEC;               \
  virtual WinResult<DerivedCapabilitySids> derive_capability_sids_from_name(                       \
      std::u16string_view name_nul) SPEC;                                                          \
  /* QueryInformationJobObject(JobObjectBasicProcessIdList): the ids of the job's processes. */    \
  virtual WinResult<std::vector<std::uint32_t>> query_job_process_ids(Handle job) SPEC;            \
  /* OpenProcess (not inheritable); a process id that names no process: ERROR_INVALID_PARAMETER.   \
   */                                                                                              \
  virtual WinResult<Handle> open_process(std::uint32_t access, std::uint32_t process_id) SPEC;     \
  /* GetProcessTimes: the creation time (FILETIME). */                                             \
  virtual WinResult<std::uint64_t> get_process_creation_time(Handle process) SPEC;                 \
  /* GetSystemTimeAsFileTime: the current time (FILETIME), in the clock of the creation time. */   \
  virtual WinResult<std::uint64_t> get_system_time_as_file_time() SPEC;                            \
  /* IsProcessInJob: whether the process belongs to the job. */                                    \
  virtual WinResult<bool> is_process_in_job(Handle process, Handle job) SPEC;                      \
  /* A private namespace whose boundary holds the current user's SID and, unless it is empty, the  \
   * integrity label (CreateBoundaryDescriptorW, AddSIDToBoundaryDescriptor,                       \
   * AddIntegrityLabelToBoundaryDescriptor, then CreatePrivateNamespaceW with `dacl` as its DACL   \
   * (none when empty: the creator's default) or, when it exists, OpenPrivateNamespaceW); named    \
   * objects under `alias_nul` + "\" lie in it. Boundaries that differ make different namespaces.  \
   */                                                                                              \
  virtual WinResult<Handle> create_private_namespace(                                              \
      std::u16string_view alias_nul, std::span<const std::uint8_t> integrity_label,                \
      std::span<const std::uint8_t> dacl) SPEC;                                                    \
  virtual WinStatus close_private_namespace(Handle private_namespace) SPEC;                        \
  /* Handle-relative file work: names travel as the platform gives them, never through a path.     \
   * NtCreateFile(FILE_OPEN) of one name relative to an open directory, synchronous, without       \
   * following a reparse point (the link itself is opened); the error is a Windows error. */       \
  virtual WinResult<Handle> open_relative(Handle directory, std::u16string_view name,              \
                                          std::uint32_t access, std::uint32_t share) SPEC;         \
  /* ReOpenFile: the same object with other rights (flags as CreateFileW's). */                    \
  virtual WinResult<Handle> reopen_file(Handle file, std::uint32_t access, std::uint32_t share,    \
                                        std::uint32_t flags) SPEC;                                 \
  /* GetFileInformationByHandleEx(FileFullDirectoryRestartInfo, then FileFullDirectoryInfo): the   \
   * whole listing of a directory opened with FILE_LIST_DIRECTORY, "." and ".." included. */       \
  virtual WinResult<std::vector<FindData>> list_directory_by_handle(Handle directory) SPEC;        \
  /* SetFileInformationByHandle(FileDispositionInfoEx) on a handle opened with DELETE. */          \
  virtual WinStatus set_file_disposition(Handle file, std::uint32_t flags) SPEC;                   \
  /* SetFileInformationByHandle(FileRenameInfo) on a handle opened with DELETE: the object gets    \
   * `name` in `directory` (a handle opened with FILE_ADD_FILE and FILE_ADD_SUBDIRECTORY, on the   \
   * same volume), never replacing what is there (ERROR_ALREADY_EXISTS). */                        \
  virtual WinStatus rename_by_handle(Handle file, Handle directory, std::u16string_view name)      \
      SPEC;                                                                                        \
  /* CompareStringOrdinal: whether the two texts are equal, code unit by code unit, with each      \
   * unit's simple upper case when `ignore_case` (as the file system compares names). */           \
  virtual WinResult<bool> compare_string_ordinal(                                                  \
      std::u16string_view first, std::u16string_view second, bool ignore_case) SPEC;               \
  /* SetKernelObjectSecurity with a descriptor holding only this DACL: unlike SetSecurityInfo it   \
   * changes the one object and nothing below it. The DACL keeps its protection and                \
   * auto-inheritance bits (GetKernelObjectSecurity first: the handle needs READ_CONTROL too);     \
   * PROTECTED_DACL_SECURITY_INFORMATION protects it. */                                           \
  virtual WinStatus set_kernel_object_security(Handle object, std::uint32_t information,           \
                                               std::span<const std::uint8_t> dacl) SPEC;           \
  /* AccessCheck of the current user's own token (an identification copy of the process token)     \
   * against a self-relative descriptor holding owner, group and DACL, with the file object's      \
   * generic mapping: whether every right of `desired_access` is granted. */                       \
  virtual WinResult<bool> access_check(std::span<const std::uint8_t> descriptor,                   \
                                       std::uint32_t desired_access) SPEC;

class Platform {
 public:
  virtual ~Platform() = default;
  KAVOR_SANDBOX_PLATFORM_METHODS(= 0)
};

}  // namespace kavor::sandbox
