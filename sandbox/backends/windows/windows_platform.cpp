// The Platform calls on real Windows, each forwarded to its Win32 function.

#include "backends/windows/windows_platform.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <userenv.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>

#include "core/acl.hpp"
#include "core/grants.hpp"
#include "core/security.hpp"
#include "core/security_descriptor.hpp"

namespace kavor::sandbox {

// The constants of the portable core are the Windows ones.
static_assert(kCwdGrantMask == (FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
// Each static_assert fails the build on this platform if a constant in the portable core drifts
// from its Windows value, so the core can build masks, flags and codes without including Windows
// headers and this file can pass them straight through.
static_assert(kScratchGrantMask ==
              (FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD));
static_assert(kCodeGrantMask == (FILE_GENERIC_READ | FILE_EXECUTE));
static_assert(kCodeParentGrantMask ==
              (FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
static_assert(kReadGrantMask == FILE_GENERIC_READ);
static_assert(kWriteGrantMask ==
              (FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD | FILE_READ_ATTRIBUTES));
static_assert(kObjectHandleAccess == (READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES));
static_assert(kFileAllAccess == FILE_ALL_ACCESS && kGenericAll == GENERIC_ALL);
static_assert(kSecurityMandatoryMediumRid == SECURITY_MANDATORY_MEDIUM_RID);
static_assert(kSeGroupEnabled == SE_GROUP_ENABLED);
static_assert(kAclRevision == ACL_REVISION && kAclRevisionDs == ACL_REVISION_DS);
static_assert(kAccessAllowedAceType == ACCESS_ALLOWED_ACE_TYPE &&
              kAccessDeniedAceType == ACCESS_DENIED_ACE_TYPE);
static_assert(kObjectInheritAce == OBJECT_INHERIT_ACE &&
              kContainerInheritAce == CONTAINER_INHERIT_ACE && kInheritedAce == INHERITED_ACE);
static_assert(kWaitObject0 == WAIT_OBJECT_0 && kWaitAbandoned == WAIT_ABANDONED &&
              kWaitTimeout == WAIT_TIMEOUT && kInfinite == INFINITE &&
              kErrorNotOwner == ERROR_NOT_OWNER);
static_assert(kJobObjectQuery == JOB_OBJECT_QUERY && kJobObjectTerminate == JOB_OBJECT_TERMINATE);
static_assert(sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION) == 48);
static_assert(kSeDaclPresent == SE_DACL_PRESENT && kSeDaclProtected == SE_DACL_PROTECTED &&
              kSeSelfRelative == SE_SELF_RELATIVE);
static_assert(kGenericWrite == GENERIC_WRITE && kGenericRead == GENERIC_READ);
static_assert(kReadControl == READ_CONTROL && kWriteDac == WRITE_DAC &&
              kFileReadAttributes == FILE_READ_ATTRIBUTES);
static_assert((kReadControl | kWriteDac | kFileReadAttributes) == 0x60080);
static_assert(kFileShareRead == FILE_SHARE_READ && kFileShareWrite == FILE_SHARE_WRITE &&
              kFileShareDelete == FILE_SHARE_DELETE);
static_assert(kCreateNew == CREATE_NEW && kCreateAlways == CREATE_ALWAYS &&
              kOpenExisting == OPEN_EXISTING && kOpenAlways == OPEN_ALWAYS);
static_assert(kFileFlagBackupSemantics == FILE_FLAG_BACKUP_SEMANTICS &&
              kFileFlagOpenReparsePoint == FILE_FLAG_OPEN_REPARSE_POINT);
static_assert(kDelete == DELETE && kSynchronize == SYNCHRONIZE &&
              kFileListDirectory == FILE_LIST_DIRECTORY && kFileDeleteChild == FILE_DELETE_CHILD &&
              kFileAttributeReadonly == FILE_ATTRIBUTE_READONLY);
// The two disposition flags are checked unconditionally, while the ignore-read-only flag below is
// compared only when the headers in use define it.
static_assert(kFileDispositionDelete == FILE_DISPOSITION_FLAG_DELETE &&
              kFileDispositionPosixSemantics == FILE_DISPOSITION_FLAG_POSIX_SEMANTICS);
#ifdef FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE
static_assert(kFileDispositionIgnoreReadonlyAttribute ==
              FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE);
#endif
static_assert(kErrorInvalidName == ERROR_INVALID_NAME);
static_assert(kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY &&
              kFileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT &&
              kFileAttributeArchive == FILE_ATTRIBUTE_ARCHIVE);
static_assert(kMoveFileReplaceExisting == MOVEFILE_REPLACE_EXISTING &&
              kMoveFileWriteThrough == MOVEFILE_WRITE_THROUGH);
static_assert(kSeFileObject == SE_FILE_OBJECT &&
              kDaclSecurityInformation == DACL_SECURITY_INFORMATION &&
              kOwnerSecurityInformation == OWNER_SECURITY_INFORMATION &&
              kGroupSecurityInformation == GROUP_SECURITY_INFORMATION &&
              kErrorInvalidSecurityDescriptor == ERROR_INVALID_SECURITY_DESCR &&
              kProtectedDaclSecurityInformation == PROTECTED_DACL_SECURITY_INFORMATION);
static_assert(kTokenQuery == TOKEN_QUERY && kTokenUser == TokenUser);
static_assert(kBcryptUseSystemPreferredRng == BCRYPT_USE_SYSTEM_PREFERRED_RNG);
static_assert(kDuplicateSameAccess == DUPLICATE_SAME_ACCESS);
static_assert(kStdInputHandle == STD_INPUT_HANDLE && kStdOutputHandle == STD_OUTPUT_HANDLE &&
              kStdErrorHandle == STD_ERROR_HANDLE);
static_assert(kErrorSharingViolation == ERROR_SHARING_VIOLATION &&
              kErrorFileExists == ERROR_FILE_EXISTS &&
              kErrorAlreadyExists == ERROR_ALREADY_EXISTS &&
              kErrorNoMoreFiles == ERROR_NO_MORE_FILES &&
              kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER &&
              kErrorEnvVarNotFound == ERROR_ENVVAR_NOT_FOUND);
// The core keeps this HRESULT as an unsigned 32-bit value, so the macro's signed result is cast
// before comparing; code that tests HRESULT failures against the core constant sees the same bits.
static_assert(kHresultFileNotFound ==
              static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
// Handles cross the core boundary as the integer type Handle; equal sizes let to_native and
// from_native round-trip a HANDLE through uintptr_t without losing bits.
static_assert(sizeof(Handle) == sizeof(HANDLE));
static_assert(kJobObjectExtendedLimitInformation == JobObjectExtendedLimitInformation &&
              kJobObjectLimitKillOnJobClose == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
// The core writes the extended job limit record as raw bytes, so its size and the offset of
// LimitFlags must match the real structure for set_information_job_object to be read correctly.
static_assert(kJobExtendedLimitInformationSize == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) &&
              kJobLimitFlagsOffset ==
                  offsetof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION, BasicLimitInformation.LimitFlags));
static_assert(kCreateSuspended == CREATE_SUSPENDED && kDetachedProcess == DETACHED_PROCESS &&
              kCreateUnicodeEnvironment == CREATE_UNICODE_ENVIRONMENT &&
              kExtendedStartupInfoPresent == EXTENDED_STARTUPINFO_PRESENT &&
              kStartfUseStdHandles == STARTF_USESTDHANDLES);
static_assert(sizeof(STARTUPINFOEXW) == 112);
static_assert(kProcessChildProcessPolicy == ProcessChildProcessPolicy &&
              sizeof(PROCESS_MITIGATION_CHILD_PROCESS_POLICY) == sizeof(DWORD));
static_assert(kProcThreadAttributeJobList == PROC_THREAD_ATTRIBUTE_JOB_LIST);
static_assert(kProcThreadAttributeHandleList == PROC_THREAD_ATTRIBUTE_HANDLE_LIST &&
              kProcThreadAttributeSecurityCapabilities ==
                  PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES &&
              kProcThreadAttributeChildProcessPolicy ==
                  PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY &&
              kProcThreadAttributeAllApplicationPackagesPolicy ==
                  PROC_THREAD_ATTRIBUTE_ALL_APPLICATION_PACKAGES_POLICY);
static_assert(kProcessCreationChildProcessRestricted == PROCESS_CREATION_CHILD_PROCESS_RESTRICTED &&
              kProcessCreationAllApplicationPackagesOptOut ==
                  PROCESS_CREATION_ALL_APPLICATION_PACKAGES_OPT_OUT);
static_assert(kTokenIntegrityLevel == TokenIntegrityLevel &&
              kTokenIsAppContainer == TokenIsAppContainer &&
              kTokenCapabilities == TokenCapabilities &&
              kTokenAppContainerSid == TokenAppContainerSid);
// The attribute values the launch builds are read by the system as these structures.
static_assert(sizeof(RawSidAndAttributes) == sizeof(SID_AND_ATTRIBUTES) &&
              offsetof(RawSidAndAttributes, sid) == offsetof(SID_AND_ATTRIBUTES, Sid) &&
              offsetof(RawSidAndAttributes, attributes) ==
                  offsetof(SID_AND_ATTRIBUTES, Attributes));
// The launch hands the address of a RawSecurityCapabilities to UpdateProcThreadAttribute, so every
// field must sit where SECURITY_CAPABILITIES expects it.
static_assert(sizeof(RawSecurityCapabilities) == sizeof(SECURITY_CAPABILITIES) &&
              offsetof(RawSecurityCapabilities, app_container_sid) ==
                  offsetof(SECURITY_CAPABILITIES, AppContainerSid) &&
              offsetof(RawSecurityCapabilities, capabilities) ==
                  offsetof(SECURITY_CAPABILITIES, Capabilities) &&
              offsetof(RawSecurityCapabilities, capability_count) ==
                  offsetof(SECURITY_CAPABILITIES, CapabilityCount) &&
              offsetof(RawSecurityCapabilities, reserved) ==
                  offsetof(SECURITY_CAPABILITIES, Reserved));

namespace {

// Inverse of from_native: the integer is widened to uintptr_t and reinterpreted as a pointer-sized
// HANDLE, so 0 maps to nullptr and pseudo-handles keep their bits.
HANDLE to_native(Handle handle) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
}

Handle from_native(HANDLE handle) {
  return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(handle));
}

// Only the pointer is passed on, so Win32 reads until the first NUL; the view's own length is
// ignored and its storage must contain a terminating NUL.
LPCWSTR wide(std::u16string_view text_nul) {
  return reinterpret_cast<LPCWSTR>(text_nul.data());
}

// Sizes above the DWORD maximum are cut to that maximum rather than wrapped, so a huge span
// becomes a shorter request whose byte count the caller sees in the result instead of a tiny
// wrapped length.
DWORD clamp_to_dword(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

// AttributeList is storage of 64-bit words; its first word's address is handed to Windows as the
// opaque attribute list, which gives it 8-byte alignment.
LPPROC_THREAD_ATTRIBUTE_LIST attribute_list(AttributeList list) {
  return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
}

// Captures GetLastError at once, so callers must reach this before any other call that may
// overwrite the thread's last-error value.
std::unexpected<std::uint32_t> last_error() {
  return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
}

// GetLengthSid gives the byte length of the SID, so the copy holds exactly one SID and the caller
// can free the original afterwards.
Bytes copy_sid(PSID sid) {
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return Bytes(bytes, bytes + GetLengthSid(sid));
}

// DACLs and job information handed to Windows must be aligned.
struct AlignedBytes {
  // The word count is size / 8 + 1, e.g. 20 bytes give 3 words (24 bytes) and 16 bytes also give
  // 3, so there is always at least one word and the copy always fits.
  explicit AlignedBytes(std::span<const std::uint8_t> bytes)
      : empty(bytes.empty()), words(bytes.size() / 8 + 1) {
    std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  // An empty input yields nullptr here, which the Windows calls read as no ACL; callers that
  // refuse empty DACLs never reach that case.
  PACL acl() { return empty ? nullptr : reinterpret_cast<PACL>(words.data()); }
  // Recorded separately because words is never empty, so its size alone cannot tell an empty input
  // apart.
  bool empty;
  std::vector<std::uint64_t> words;
};

// On failure the descriptor is left untouched and the Win32 error is returned; on success the
// self-relative descriptor is copied by its reported length and the LocalAlloc buffer that the
// security APIs allocated is freed, so the caller owns only the copy.
WinResult<Bytes> copy_descriptor(DWORD error, PSECURITY_DESCRIPTOR descriptor) {
  if (error != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(error));
  const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
  Bytes copy(bytes, bytes + GetSecurityDescriptorLength(descriptor));
  LocalFree(descriptor);
  return copy;
}

// cFileName is NUL-terminated inside the fixed-size array, so the string constructor stops at that
// NUL.
FindData find_data(const WIN32_FIND_DATAW& data) {
  const auto* name = reinterpret_cast<const char16_t*>(data.cFileName);
  return {data.dwFileAttributes, std::u16string(name)};
}

// DeriveCapabilitySidsFromName is missing from the toolchain's import libraries, so it is
// looked up in kernelbase.dll when first used.
using DeriveCapabilitySidsFromNameFn = BOOL(WINAPI*)(LPCWSTR, PSID**, DWORD*, PSID**, DWORD*);

// The function-local static is initialised once, thread-safely, on first use; a null result is
// cached too, so a missing module or export is not looked up again and every later call sees
// nullptr.
DeriveCapabilitySidsFromNameFn derive_capability_sids_function() {
  static const DeriveCapabilitySidsFromNameFn function = [] {
    HMODULE module = GetModuleHandleW(L"kernelbase.dll");
    if (module == nullptr) return DeriveCapabilitySidsFromNameFn{};
    return reinterpret_cast<DeriveCapabilitySidsFromNameFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DeriveCapabilitySidsFromName")));
  }();
  return function;
}

// Each SID is copied and then freed with LocalFree, and the array itself is freed last; a null
// array gives an empty vector without touching count.
std::vector<Bytes> take_sid_array(PSID* sids, DWORD count) {
  std::vector<Bytes> copies;
  if (sids == nullptr) return copies;
  for (DWORD i = 0; i < count; ++i) {
    copies.push_back(copy_sid(sids[i]));
    LocalFree(sids[i]);
  }
  LocalFree(sids);
  return copies;
}

}  // namespace

// Only the cbReserved2 / lpReserved2 block is kept; cb_reserved2 is set even when the pointer is
// null, in which case lp_reserved2 stays empty.
StartupReserved WindowsPlatform::get_startup_info() {
  STARTUPINFOW info{};
  info.cb = sizeof(info);
  GetStartupInfoW(&info);
  StartupReserved reserved;
  reserved.cb_reserved2 = info.cbReserved2;
  if (info.lpReserved2 != nullptr) {
    reserved.lp_reserved2 = Bytes(info.lpReserved2, info.lpReserved2 + info.cbReserved2);
  }
  return reserved;
}

Handle WindowsPlatform::get_current_process() {
  // GetCurrentProcess returns a pseudo-handle that needs no closing and means the current process
  // only inside it.
  return from_native(GetCurrentProcess());
}

void WindowsPlatform::exit_process(std::uint32_t exit_code) {
  ExitProcess(exit_code);
}

// The new handle is owned by the caller and valid in target_process; options such as
// DUPLICATE_SAME_ACCESS make desired_access be ignored.
WinResult<Handle> WindowsPlatform::duplicate_handle(Handle source_process, Handle source,
                                                    Handle target_process,
                                                    std::uint32_t desired_access, bool inherit,
                                                    std::uint32_t options) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(to_native(source_process), to_native(source), to_native(target_process),
                       &duplicate, desired_access, inherit ? TRUE : FALSE, options)) {
    return last_error();
  }
  return from_native(duplicate);
}

// A successful result can be 0, which for a file or pipe means end of data rather than an error.
WinResult<std::uint32_t> WindowsPlatform::read_file(Handle file, std::span<std::uint8_t> buffer) {
  DWORD got = 0;
  if (!ReadFile(to_native(file), buffer.data(), clamp_to_dword(buffer.size()), &got, nullptr)) {
    return last_error();
  }
  return got;
}

// The returned count may be smaller than bytes.size() when clamp_to_dword cut the length, so
// callers must loop on the remainder.
WinResult<std::uint32_t> WindowsPlatform::write_file(Handle file,
                                                     std::span<const std::uint8_t> bytes) {
  DWORD put = 0;
  if (!WriteFile(to_native(file), bytes.data(), clamp_to_dword(bytes.size()), &put, nullptr)) {
    return last_error();
  }
  return put;
}

WinStatus WindowsPlatform::flush_file_buffers(Handle file) {
  if (!FlushFileBuffers(to_native(file))) return last_error();
  return {};
}

WinStatus WindowsPlatform::close_handle(Handle handle) {
  if (!CloseHandle(to_native(handle))) return last_error();
  return {};
}

// Only INVALID_HANDLE_VALUE counts as failure; a process with no such standard handle gets a null
// handle back as a successful 0.
WinResult<Handle> WindowsPlatform::get_std_handle(std::uint32_t which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return from_native(handle);
}

// No security attributes or template file are passed, so the new handle is never inheritable and a
// created file gets its DACL by inheritance.
WinResult<Handle> WindowsPlatform::create_file(std::u16string_view path_nul, std::uint32_t access,
                                               std::uint32_t share, std::uint32_t disposition,
                                               std::uint32_t flags) {
  HANDLE handle = CreateFileW(wide(path_nul), access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return from_native(handle);
}

WinResult<std::uint32_t> WindowsPlatform::get_file_attributes(std::u16string_view path_nul) {
  const DWORD attributes = GetFileAttributesW(wide(path_nul));
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  return attributes;
}

// The creation FILETIME halves are joined into one 64-bit count of 100-nanosecond ticks; volume
// serial plus the two index halves identify the file on its volume.
WinResult<FileInformation> WindowsPlatform::get_file_information_by_handle(Handle file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(to_native(file), &info)) return last_error();
  return FileInformation{
      info.dwFileAttributes,
      (std::uint64_t{info.ftCreationTime.dwHighDateTime} << 32) | info.ftCreationTime.dwLowDateTime,
      info.dwVolumeSerialNumber,
      info.nNumberOfLinks,
      info.nFileIndexHigh,
      info.nFileIndexLow};
}

// Windows reports the length without the NUL when the path fits, or the needed size including the
// NUL when it does not, so a result of at least buffer.size() tells the caller to retry with a
// larger buffer.
WinResult<std::uint32_t> WindowsPlatform::get_final_path_name_by_handle(Handle file,
                                                                        std::span<char16_t> buffer,
                                                                        std::uint32_t flags) {
  const DWORD length =
      GetFinalPathNameByHandleW(to_native(file), reinterpret_cast<LPWSTR>(buffer.data()),
                                clamp_to_dword(buffer.size()), flags);
  if (length == 0) return last_error();
  return length;
}

// The search handle returned with the first entry must later go to find_close, not close_handle.
WinResult<FindFirst> WindowsPlatform::find_first_file(std::u16string_view pattern_nul) {
  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileW(wide(pattern_nul), &data);
  if (search == INVALID_HANDLE_VALUE) return last_error();
  return FindFirst{from_native(search), find_data(data)};
}

// The end of the listing arrives as an error, ERROR_NO_MORE_FILES, which callers treat as the
// normal stop.
WinResult<FindData> WindowsPlatform::find_next_file(Handle search) {
  WIN32_FIND_DATAW data{};
  if (!FindNextFileW(to_native(search), &data)) return last_error();
  return find_data(data);
}

WinStatus WindowsPlatform::find_close(Handle search) {
  if (!FindClose(to_native(search))) return last_error();
  return {};
}

WinStatus WindowsPlatform::move_file_ex(std::u16string_view from_nul, std::u16string_view to_nul,
                                        std::uint32_t flags) {
  if (!MoveFileExW(wide(from_nul), wide(to_nul), flags)) return last_error();
  return {};
}

// The descriptor is copied into aligned words; an empty span passes no security attributes, so the
// directory takes inherited security from its parent.
WinStatus WindowsPlatform::create_directory(std::u16string_view path_nul,
                                            std::span<const std::uint8_t> security_descriptor) {
  AlignedBytes descriptor(security_descriptor);
  // The SECURITY_ATTRIBUTES point into descriptor.words, which lives to the end of the function,
  // so the pointer stays valid across the CreateDirectoryW call.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.words.data(), FALSE};
  if (!CreateDirectoryW(wide(path_nul), descriptor.empty ? nullptr : &attributes)) {
    return last_error();
  }
  return {};
}

WinStatus WindowsPlatform::remove_directory(std::u16string_view path_nul) {
  if (!RemoveDirectoryW(wide(path_nul))) return last_error();
  return {};
}

WinStatus WindowsPlatform::delete_file(std::u16string_view path_nul) {
  if (!DeleteFileW(wide(path_nul))) return last_error();
  return {};
}

WinResult<std::uint32_t> WindowsPlatform::get_windows_directory(std::span<char16_t> buffer) {
  const UINT length =
      GetWindowsDirectoryW(reinterpret_cast<LPWSTR>(buffer.data()), clamp_to_dword(buffer.size()));
  if (length == 0) return last_error();
  return length;
}

// The mutex is created without initial ownership; if the name already exists the existing mutex is
// opened and returned the same way, with no error.
WinResult<Handle> WindowsPlatform::create_mutex(std::u16string_view name_nul) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(name_nul));
  if (mutex == nullptr) return last_error();
  return from_native(mutex);
}

WinStatus WindowsPlatform::release_mutex(Handle mutex) {
  if (!ReleaseMutex(to_native(mutex))) return last_error();
  return {};
}

// Only WAIT_FAILED becomes an error; WAIT_OBJECT_0, WAIT_ABANDONED and WAIT_TIMEOUT are passed
// back as values for the caller to tell apart.
WinResult<std::uint32_t> WindowsPlatform::wait_for_single_object(Handle object,
                                                                 std::uint32_t milliseconds) {
  const DWORD result = WaitForSingleObject(to_native(object), milliseconds);
  if (result == WAIT_FAILED) return last_error();
  return result;
}

WinStatus WindowsPlatform::sleep(std::uint32_t milliseconds) {
  Sleep(milliseconds);
  return {};
}

WinResult<Handle> WindowsPlatform::open_job_object(std::uint32_t access, bool inherit,
                                                   std::u16string_view name_nul) {
  HANDLE job = OpenJobObjectW(access, inherit ? TRUE : FALSE, wide(name_nul));
  if (job == nullptr) return last_error();
  return from_native(job);
}

WinStatus WindowsPlatform::terminate_job_object(Handle job, std::uint32_t exit_code) {
  if (!TerminateJobObject(to_native(job), exit_code)) return last_error();
  return {};
}

// Only the three process counts are kept from the accounting record; the CPU times in it are
// dropped.
WinResult<JobBasicAccounting> WindowsPlatform::query_information_job_object(Handle job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(to_native(job), JobObjectBasicAccountingInformation, &info,
                                 sizeof(info), nullptr)) {
    return last_error();
  }
  return JobBasicAccounting{info.TotalProcesses, info.ActiveProcesses,
                            info.TotalTerminatedProcesses};
}

// Starts with 256 units; when the value fits, the result is its length without NUL, and otherwise
// it is the size needed with NUL, so e.g. a 300-unit value first returns 301, the buffer grows to
// 301, and the second call returns 300 and the string is trimmed to 300.
WinResult<std::u16string> WindowsPlatform::get_environment_variable(std::u16string_view name_nul) {
  std::u16string value(256, u'\0');
  while (true) {
    // A zero result means both "missing variable" and "empty value"; clearing the last error first
    // lets the empty value be told apart and returned as an empty string.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(
        wide(name_nul), reinterpret_cast<LPWSTR>(value.data()), clamp_to_dword(value.size()));
    if (length == 0) {
      if (GetLastError() != ERROR_SUCCESS) return last_error();
      return std::u16string();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.assign(length, u'\0');
  }
}

// The DACL output points inside the same allocation as the descriptor, so only the descriptor is
// copied and freed by copy_descriptor.
WinResult<Bytes> WindowsPlatform::get_security_info(Handle object, std::uint32_t object_type,
                                                    std::uint32_t information) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(to_native(object), static_cast<SE_OBJECT_TYPE>(object_type),
                                      information, nullptr, nullptr, &dacl, nullptr, &descriptor);
  return copy_descriptor(error, descriptor);
}

// An empty DACL is refused with ERROR_INVALID_PARAMETER, so acl.acl() is never null here and a
// null DACL cannot be set through this call.
WinStatus WindowsPlatform::set_security_info(Handle object, std::uint32_t object_type,
                                             std::uint32_t information,
                                             std::span<const std::uint8_t> dacl) {
  if (dacl.empty()) return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  AlignedBytes acl(dacl);
  const DWORD error = SetSecurityInfo(to_native(object), static_cast<SE_OBJECT_TYPE>(object_type),
                                      information, nullptr, nullptr, acl.acl(), nullptr);
  if (error != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(error));
  return {};
}

WinResult<Bytes> WindowsPlatform::get_named_security_info(std::u16string_view path_nul,
                                                          std::uint32_t object_type,
                                                          std::uint32_t information) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetNamedSecurityInfoW(wide(path_nul), static_cast<SE_OBJECT_TYPE>(object_type), information,
                            nullptr, nullptr, &dacl, nullptr, &descriptor);
  return copy_descriptor(error, descriptor);
}

// The path is copied into a mutable string because SetNamedSecurityInfoW takes a non-const
// pointer; the copy keeps the NUL carried in path_nul.
WinStatus WindowsPlatform::set_named_security_info(std::u16string_view path_nul,
                                                   std::uint32_t object_type,
                                                   std::uint32_t information,
                                                   std::span<const std::uint8_t> dacl) {
  if (dacl.empty()) return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  AlignedBytes acl(dacl);
  std::u16string path(path_nul);
  const DWORD error = SetNamedSecurityInfoW(reinterpret_cast<LPWSTR>(path.data()),
                                            static_cast<SE_OBJECT_TYPE>(object_type), information,
                                            nullptr, nullptr, acl.acl(), nullptr);
  if (error != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(error));
  return {};
}

WinResult<Handle> WindowsPlatform::open_process_token(Handle process, std::uint32_t access) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(to_native(process), access, &token)) return last_error();
  return from_native(token);
}

// return_length is written even on failure, so the usual pattern works: call with an empty buffer,
// get ERROR_INSUFFICIENT_BUFFER and the needed size, allocate, call again.
WinStatus WindowsPlatform::get_token_information(Handle token, std::uint32_t information_class,
                                                 std::span<std::uint8_t> buffer,
                                                 std::uint32_t& return_length) {
  DWORD length = 0;
  const BOOL ok = GetTokenInformation(
      to_native(token), static_cast<TOKEN_INFORMATION_CLASS>(information_class),
      buffer.empty() ? nullptr : buffer.data(), clamp_to_dword(buffer.size()), &length);
  return_length = length;
  if (!ok) return last_error();
  return {};
}

// A null algorithm handle is only valid together with the system-preferred-RNG flag in flags; a
// negative NTSTATUS is returned as its raw bits, not as a Win32 error code.
WinStatus WindowsPlatform::bcrypt_gen_random(std::span<std::uint8_t> buffer, std::uint32_t flags) {
  const NTSTATUS status =
      BCryptGenRandom(nullptr, buffer.data(), clamp_to_dword(buffer.size()), flags);
  if (status < 0) return std::unexpected(static_cast<std::uint32_t>(status));
  return {};
}

// The profile is created with no capabilities; the system-allocated SID is copied and released
// with FreeSid, and a failing HRESULT is returned as its raw 32-bit value.
WinResult<Bytes> WindowsPlatform::create_app_container_profile(
    std::u16string_view name_nul, std::u16string_view display_name_nul,
    std::u16string_view description_nul) {
  PSID sid = nullptr;
  const HRESULT result = CreateAppContainerProfile(wide(name_nul), wide(display_name_nul),
                                                   wide(description_nul), nullptr, 0, &sid);
  if (FAILED(result)) return std::unexpected(static_cast<std::uint32_t>(result));
  Bytes copy = copy_sid(sid);
  FreeSid(sid);
  return copy;
}

WinResult<Bytes> WindowsPlatform::derive_app_container_sid_from_app_container_name(
    std::u16string_view name_nul) {
  PSID sid = nullptr;
  const HRESULT result = DeriveAppContainerSidFromAppContainerName(wide(name_nul), &sid);
  if (FAILED(result)) return std::unexpected(static_cast<std::uint32_t>(result));
  Bytes copy = copy_sid(sid);
  FreeSid(sid);
  return copy;
}

WinStatus WindowsPlatform::delete_app_container_profile(std::u16string_view name_nul) {
  const HRESULT result = DeleteAppContainerProfile(wide(name_nul));
  if (FAILED(result)) return std::unexpected(static_cast<std::uint32_t>(result));
  return {};
}

// An unresolved export gives ERROR_PROC_NOT_FOUND without calling anything; on success both
// system-allocated SID arrays are copied and freed by take_sid_array.
WinResult<DerivedCapabilitySids> WindowsPlatform::derive_capability_sids_from_name(
    std::u16string_view name_nul) {
  const auto function = derive_capability_sids_function();
  if (function == nullptr) return std::unexpected(static_cast<std::uint32_t>(ERROR_PROC_NOT_FOUND));
  PSID* groups = nullptr;
  DWORD group_count = 0;
  PSID* capabilities = nullptr;
  DWORD capability_count = 0;
  if (!function(wide(name_nul), &groups, &group_count, &capabilities, &capability_count)) {
    return last_error();
  }
  DerivedCapabilitySids derived;
  derived.group_sids = take_sid_array(groups, group_count);
  derived.capability_sids = take_sid_array(capabilities, capability_count);
  return derived;
}

// An empty list was never initialised, so it is skipped rather than passed to
// DeleteProcThreadAttributeList.
void WindowsPlatform::delete_proc_thread_attribute_list(AttributeList list) {
  if (!list.empty()) DeleteProcThreadAttributeList(attribute_list(list));
}

// CreateJobObjectW opens an existing job of the same name and reports success, so GetLastError
// must be read right after the call to see ERROR_ALREADY_EXISTS.
WinResult<Handle> WindowsPlatform::create_job_object(std::u16string_view name_nul) {
  HANDLE job = CreateJobObjectW(nullptr, wide(name_nul));
  if (job == nullptr) return last_error();
  // Someone else's job of that name was opened.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // The opened handle is closed so the caller only ever holds a job this call created itself.
    CloseHandle(job);
    return std::unexpected(static_cast<std::uint32_t>(ERROR_ALREADY_EXISTS));
  }
  return from_native(job);
}

WinResult<bool> WindowsPlatform::is_process_in_job(Handle process, Handle job) {
  BOOL in_job = FALSE;
  if (!IsProcessInJob(to_native(process), to_native(job), &in_job)) return last_error();
  return in_job != FALSE;
}

// The user SID comes from a two-call token query, the boundary descriptor holds that SID and the
// optional label, and the namespace is created with the optional DACL or opened if it already
// exists; the boundary is deleted on every path once the namespace call is done.
WinResult<Handle> WindowsPlatform::create_private_namespace(
    std::u16string_view alias_nul, std::span<const std::uint8_t> integrity_label,
    std::span<const std::uint8_t> dacl) {
  // The boundary holds the current user's SID: only a process of that user can create the
  // namespace, so no other user can make or hold the objects named in it first.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error();
  DWORD length = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  // The first query only reports the size; the buffer is rounded up to whole 64-bit words plus one
  // spare, e.g. 44 bytes give 6 + 1 = 7 words, so TOKEN_USER is aligned and fits.
  std::vector<std::uint64_t> user((length + 7) / 8 + 1, 0);
  const BOOL queried = GetTokenInformation(token, TokenUser, user.data(),
                                           static_cast<DWORD>(user.size() * 8), &length);
  // The error is taken before CloseHandle, which may overwrite the thread's last-error value.
  const DWORD query_error = GetLastError();
  CloseHandle(token);
  if (!queried) return std::unexpected(static_cast<std::uint32_t>(query_error));
  // The SID points inside the user buffer, which lives until the function returns, so it stays
  // valid while it is added to the boundary.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  HANDLE boundary = CreateBoundaryDescriptorW(wide(alias_nul), 0);
  if (boundary == nullptr) return last_error();
  if (!AddSIDToBoundaryDescriptor(&boundary, sid)) {
    const auto failed = last_error();
    DeleteBoundaryDescriptor(boundary);
    return failed;
  }
  // The integrity label: a process of the user below that level cannot create the namespace.
  AlignedBytes label(integrity_label);
  // The label buffer is built even when unused; an empty label skips
  // AddIntegrityLabelToBoundaryDescriptor and the namespace gets no integrity condition.
  if (!integrity_label.empty() &&
      !AddIntegrityLabelToBoundaryDescriptor(&boundary, label.words.data())) {
    const auto failed = last_error();
    DeleteBoundaryDescriptor(boundary);
    return failed;
  }
  // The namespace's own DACL; without one it would take the creator's default DACL, which for
  // an elevated creator leaves the user's other processes out.
  AlignedBytes acl(dacl);
  // The absolute descriptor keeps a pointer to acl.words rather than a copy, so acl must outlive
  // every CreatePrivateNamespaceW call in the loop below.
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  if (!dacl.empty() && (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
                        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl.acl(), FALSE))) {
    const auto failed = last_error();
    DeleteBoundaryDescriptor(boundary);
    return failed;
  }
  // Another process of the user may create or close the namespace in between: a few rounds.
  HANDLE space = nullptr;
  // Starts as ERROR_ALREADY_EXISTS so the value is defined even if no round sets it; after eight
  // rounds without a handle the last error seen is returned.
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int round = 0; round < 8 && space == nullptr; ++round) {
    space =
        CreatePrivateNamespaceW(dacl.empty() ? nullptr : &attributes, boundary, wide(alias_nul));
    if (space != nullptr) break;
    error = GetLastError();
    // Only "already exists" leads to an open attempt; if the open fails, for example because the
    // namespace was just closed, the next round tries to create it again.
    if (error != ERROR_ALREADY_EXISTS) break;
    space = OpenPrivateNamespaceW(boundary, wide(alias_nul));
    if (space == nullptr) error = GetLastError();
  }
  // The namespace handle does not depend on the boundary descriptor once returned, so it is freed
  // on both the success and failure paths here.
  DeleteBoundaryDescriptor(boundary);
  if (space == nullptr) return std::unexpected(static_cast<std::uint32_t>(error));
  return from_native(space);
}

// The flag 0 closes the handle without destroying the namespace for other holders.
WinStatus WindowsPlatform::close_private_namespace(Handle private_namespace) {
  if (!ClosePrivateNamespace(to_native(private_namespace), 0)) return last_error();
  return {};
}

WinStatus WindowsPlatform::set_information_job_object(Handle job, std::uint32_t information_class,
                                                      std::span<const std::uint8_t> information) {
  // The length passed is the original byte count, not the padded word count, so Windows checks the
  // size of the real structure.
  AlignedBytes aligned(information);
  if (!SetInformationJobObject(to_native(job), static_cast<JOBOBJECTINFOCLASS>(information_class),
                               aligned.words.data(), clamp_to_dword(information.size()))) {
    return last_error();
  }
  return {};
}

WinStatus WindowsPlatform::assign_process_to_job_object(Handle job, Handle process) {
  if (!AssignProcessToJobObject(to_native(job), to_native(process))) return last_error();
  return {};
}

// The list's capacity is its word count times 8; an empty list passes nullptr, which fails with
// ERROR_INSUFFICIENT_BUFFER but reports the needed bytes in size, e.g. 48 needed bytes lead the
// caller to allocate 6 words and call again.
WinStatus WindowsPlatform::initialize_proc_thread_attribute_list(AttributeList list,
                                                                 std::uint32_t attribute_count,
                                                                 std::size_t& size) {
  SIZE_T bytes = list.size() * sizeof(std::uint64_t);
  const BOOL ok = InitializeProcThreadAttributeList(list.empty() ? nullptr : attribute_list(list),
                                                    attribute_count, 0, &bytes);
  size = bytes;
  if (!ok) return last_error();
  return {};
}

// UpdateProcThreadAttribute keeps the value pointer rather than copying the data, so the value
// must stay alive until create_process has used the list.
WinStatus WindowsPlatform::update_proc_thread_attribute(AttributeList list, std::uint64_t attribute,
                                                        const void* value, std::size_t size) {
  if (!UpdateProcThreadAttribute(attribute_list(list), 0, static_cast<DWORD_PTR>(attribute),
                                 const_cast<void*>(value), size, nullptr, nullptr)) {
    return last_error();
  }
  return {};
}

// Fills a STARTUPINFOEXW from the portable StartupInfoEx; the attribute list is read only if
// creation_flags includes EXTENDED_STARTUPINFO_PRESENT, and the returned process and thread
// handles belong to the caller.
WinResult<ProcessInformation> WindowsPlatform::create_process(
    std::u16string_view application_nul, std::span<char16_t> command_line_nul, bool inherit_handles,
    std::uint32_t creation_flags, std::span<const char16_t> environment,
    std::u16string_view current_directory_nul, const StartupInfoEx& startup) {
  // cbReserved2 is a WORD, so a larger block could not be described and is refused before anything
  // is built.
  if (startup.reserved2.size() > std::numeric_limits<WORD>::max()) {
    return std::unexpected(std::uint32_t{ERROR_INVALID_PARAMETER});
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = startup.flags;
  info.StartupInfo.hStdInput = to_native(startup.std_input);
  info.StartupInfo.hStdOutput = to_native(startup.std_output);
  info.StartupInfo.hStdError = to_native(startup.std_error);
  info.StartupInfo.cbReserved2 = static_cast<WORD>(startup.reserved2.size());
  info.StartupInfo.lpReserved2 =
      startup.reserved2.empty() ? nullptr : const_cast<LPBYTE>(startup.reserved2.data());
  info.lpAttributeList =
      startup.attribute_list.empty() ? nullptr : attribute_list(startup.attribute_list);
  PROCESS_INFORMATION process{};
  // An empty view or one starting with NUL means no directory, so the child starts in the parent's
  // current directory.
  const bool has_directory = !current_directory_nul.empty() && current_directory_nul[0] != u'\0';
  // CreateProcessW may write into the command line, which is why it takes a mutable span; an empty
  // application leaves the program to be parsed from the command line.
  if (!CreateProcessW(application_nul.empty() ? nullptr : wide(application_nul),
                      reinterpret_cast<LPWSTR>(command_line_nul.data()), nullptr, nullptr,
                      inherit_handles ? TRUE : FALSE, creation_flags,
                      environment.empty() ? nullptr : const_cast<char16_t*>(environment.data()),
                      has_directory ? wide(current_directory_nul) : nullptr, &info.StartupInfo,
                      &process)) {
    return last_error();
  }
  return ProcessInformation{from_native(process.hProcess), from_native(process.hThread),
                            process.dwProcessId, process.dwThreadId};
}

WinStatus WindowsPlatform::terminate_process(Handle process, std::uint32_t exit_code) {
  if (!TerminateProcess(to_native(process), exit_code)) return last_error();
  return {};
}

// The result is the suspend count before the call, so 1 means a thread created suspended now runs;
// only the all-ones DWORD signals failure.
WinResult<std::uint32_t> WindowsPlatform::resume_thread(Handle thread) {
  const DWORD previous = ResumeThread(to_native(thread));
  if (previous == static_cast<DWORD>(-1)) return last_error();
  return previous;
}

WinResult<std::uint32_t> WindowsPlatform::get_exit_code_process(Handle process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(to_native(process), &code)) return last_error();
  return code;
}

// Only a DWORD-sized policy can be read, which the static_assert on the child-process policy
// guarantees for that policy.
WinResult<std::uint32_t> WindowsPlatform::get_process_mitigation_policy(Handle process,
                                                                        std::uint32_t policy) {
  DWORD value = 0;
  if (!GetProcessMitigationPolicy(to_native(process),
                                  static_cast<PROCESS_MITIGATION_POLICY>(policy), &value,
                                  sizeof(value))) {
    return last_error();
  }
  return value;
}

// Handle-relative file work.

WinResult<Handle> WindowsPlatform::open_relative(Handle directory, std::u16string_view name,
                                                 std::uint32_t access, std::uint32_t share) {
  // The limit keeps the byte length at or below 65534, which fits the USHORT Length of
  // UNICODE_STRING; an empty name would reopen the directory itself and is refused.
  if (name.empty() || name.size() > 32767) return std::unexpected(kErrorInvalidName);
  UNICODE_STRING text{};
  text.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(name.data()));
  text.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes{};
  // No attribute flags are set and the name is resolved relative to the directory handle, so the
  // name must be a relative NT path and needs no NUL.
  InitializeObjectAttributes(&attributes, &text, 0, to_native(directory), nullptr);
  IO_STATUS_BLOCK status_block{};
  HANDLE handle = nullptr;
  // SYNCHRONIZE is added because synchronous non-alertable I/O requires it; FILE_OPEN fails if the
  // object is missing, and FILE_OPEN_REPARSE_POINT opens a link itself rather than its target.
  const NTSTATUS status = NtCreateFile(
      &handle, access | SYNCHRONIZE, &attributes, &status_block, nullptr, 0, share, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  // The NTSTATUS is translated to a Win32 error so callers see the same codes as from the other
  // calls.
  if (status < 0) return std::unexpected(static_cast<std::uint32_t>(RtlNtStatusToDosError(status)));
  return from_native(handle);
}

// Gives a new handle to the same open file with different access or flags, without resolving any
// path again.
WinResult<Handle> WindowsPlatform::reopen_file(Handle file, std::uint32_t access,
                                               std::uint32_t share, std::uint32_t flags) {
  HANDLE handle = ReOpenFile(to_native(file), access, share, flags);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  return from_native(handle);
}

// The first call uses the restart class so the listing starts from the beginning even if the
// handle was used for a listing before; each later call continues where the previous one stopped.
WinResult<std::vector<FindData>> WindowsPlatform::list_directory_by_handle(Handle directory) {
  std::vector<FindData> entries;
  std::vector<std::uint64_t> buffer(64 * 1024 / 8);
  FILE_INFO_BY_HANDLE_CLASS information = FileFullDirectoryRestartInfo;
  while (true) {
    if (!GetFileInformationByHandleEx(to_native(directory), information, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * 8))) {
      // ERROR_NO_MORE_FILES ends the listing normally and returns everything gathered so far.
      if (GetLastError() == ERROR_NO_MORE_FILES) return entries;
      return last_error();
    }
    information = FileFullDirectoryInfo;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    std::size_t offset = 0;
    while (true) {
      // Records in each 64 KiB batch are chained by NextEntryOffset, and an offset of 0 marks the
      // last record in that batch.
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + offset);
      const auto* name = reinterpret_cast<const char16_t*>(entry->FileName);
      // FileNameLength is in bytes and the name is not NUL-terminated, so the length is divided by
      // the unit size to build the string.
      entries.push_back(
          {entry->FileAttributes, std::u16string(name, entry->FileNameLength / sizeof(WCHAR))});
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

WinStatus WindowsPlatform::set_file_disposition(Handle file, std::uint32_t flags) {
  // FileDispositionInfoEx (Windows 10 1607 and later), which the headers declare only for a newer
  // target than ours.
  constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  // The flags combine the disposition bits checked at the top, such as delete, POSIX semantics
  // and, where defined, ignoring the read-only attribute.
  FILE_DISPOSITION_INFO_EX information{flags};
  if (!SetFileInformationByHandle(to_native(file), kFileDispositionInfoEx, &information,
                                  sizeof(information))) {
    return last_error();
  }
  return {};
}

WinResult<std::vector<std::uint32_t>> WindowsPlatform::query_job_process_ids(Handle job) {
  // JOBOBJECT_BASIC_PROCESS_ID_LIST: two counts, then the ids; a few rounds as the job may grow.
  std::size_t room = 64;
  for (int round = 0; round < 4; ++round) {
    // Two header words hold the counts and padding, so 2 + room words leave space for at least
    // room ids.
    std::vector<std::uint64_t> buffer(2 + room, 0);
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    if (QueryInformationJobObject(to_native(job), JobObjectBasicProcessIdList, list,
                                  static_cast<DWORD>(buffer.size() * 8), nullptr)) {
      std::vector<std::uint32_t> ids;
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
        ids.push_back(static_cast<std::uint32_t>(list->ProcessIdList[i]));
      }
      return ids;
    }
    // Only ERROR_MORE_DATA is retried; the header counts are filled even then, so the next size
    // comes from them.
    if (GetLastError() != ERROR_MORE_DATA) return last_error();
    // Room doubles or jumps to the assigned count, e.g. 200 processes turn 64 into max(128, 200) =
    // 200; after four short rounds ERROR_MORE_DATA is returned.
    room = std::max<std::size_t>(room * 2, list->NumberOfAssignedProcesses);
  }
  return std::unexpected(static_cast<std::uint32_t>(ERROR_MORE_DATA));
}

// The handle is opened non-inheritable and must be closed by the caller.
WinResult<Handle> WindowsPlatform::open_process(std::uint32_t access, std::uint32_t process_id) {
  const HANDLE process = OpenProcess(access, FALSE, process_id);
  if (process == nullptr) return last_error();
  return from_native(process);
}

// Only the creation time is kept, joined into 100-nanosecond ticks in the same form as
// get_system_time_as_file_time.
WinResult<std::uint64_t> WindowsPlatform::get_process_creation_time(Handle process) {
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(to_native(process), &creation, &exit, &kernel, &user)) return last_error();
  return (std::uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
}

WinResult<std::uint64_t> WindowsPlatform::get_system_time_as_file_time() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

// The lengths are passed explicitly, so neither view needs a NUL; sizes above INT_MAX are refused
// because the API takes int lengths.
WinResult<bool> WindowsPlatform::compare_string_ordinal(std::u16string_view first,
                                                        std::u16string_view second,
                                                        bool ignore_case) {
  if (first.size() > std::numeric_limits<int>::max() ||
      second.size() > std::numeric_limits<int>::max()) {
    return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  }
  const int compared = CompareStringOrdinal(
      reinterpret_cast<LPCWCH>(first.data()), static_cast<int>(first.size()),
      reinterpret_cast<LPCWCH>(second.data()), static_cast<int>(second.size()), ignore_case);
  // 0 means the call failed; less-than and greater-than both become false, so the result only says
  // whether the strings are equal.
  if (compared == 0) return last_error();
  return compared == CSTR_EQUAL;
}

WinStatus WindowsPlatform::rename_by_handle(Handle file, Handle directory,
                                            std::u16string_view name) {
  // FILE_RENAME_INFO ends in the name's first unit: room for the whole name after it.
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer((bytes + 7) / 8, 0);
  auto* information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // With replacing off, a rename onto an existing name fails instead of overwriting it.
  information->ReplaceIfExists = FALSE;
  // The name is taken relative to this directory handle, so the target is found without a path
  // lookup from the root.
  information->RootDirectory = to_native(directory);
  information->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(information->FileName, name.data(), name.size() * sizeof(wchar_t));
  if (!SetFileInformationByHandle(to_native(file), FileRenameInfo, information,
                                  static_cast<DWORD>(bytes))) {
    return last_error();
  }
  return {};
}

WinStatus WindowsPlatform::set_kernel_object_security(Handle object, std::uint32_t information,
                                                      std::span<const std::uint8_t> dacl) {
  if (dacl.empty()) return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  const HANDLE native = to_native(object);
  // The kernel takes the DACL's control bits from the new descriptor: carry over the object's
  // protection and auto-inheritance so that only the entries change.
  DWORD needed = 0;
  (void)GetKernelObjectSecurity(native, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return last_error();
  std::vector<std::uint64_t> current((needed + 7) / 8);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetKernelObjectSecurity(native, DACL_SECURITY_INFORMATION, current.data(), needed,
                               &needed) ||
      !GetSecurityDescriptorControl(current.data(), &control, &revision)) {
    return last_error();
  }
  // Only the protection and auto-inheritance bits are carried over; a PROTECTED_DACL request adds
  // protection but never removes protection the object already had.
  control &= SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
  if ((information & PROTECTED_DACL_SECURITY_INFORMATION) != 0) control |= SE_DACL_PROTECTED;
  AlignedBytes acl(dacl);
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl.acl(), FALSE)) {
    return last_error();
  }
  // A fresh descriptor has neither bit set, so SetSecurityDescriptorControl is only needed when
  // something must be turned on.
  if (control != 0 && !SetSecurityDescriptorControl(
                          &descriptor, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED, control)) {
    return last_error();
  }
  if (!SetKernelObjectSecurity(native, DACL_SECURITY_INFORMATION, &descriptor)) {
    return last_error();
  }
  return {};
}

// The cached token is created lazily by access_check, so it is closed only if one was ever made.
WindowsPlatform::~WindowsPlatform() {
  if (is_real_handle(user_token_)) (void)CloseHandle(to_native(user_token_));
}

// On first use the process token is duplicated at identification level, as AccessCheck requires an
// impersonation token; the copy is cached in user_token_ and reused by later calls.
WinResult<bool> WindowsPlatform::access_check(std::span<const std::uint8_t> descriptor,
                                              std::uint32_t desired_access) {
  if (!is_real_handle(user_token_)) {
    HANDLE process_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process_token)) {
      return last_error();
    }
    HANDLE copy = nullptr;
    const BOOL duplicated = DuplicateToken(process_token, SecurityIdentification, &copy);
    // The error is captured before CloseHandle, which may overwrite the thread's last-error value.
    const DWORD error = GetLastError();
    (void)CloseHandle(process_token);
    if (!duplicated) return std::unexpected(static_cast<std::uint32_t>(error));
    user_token_ = from_native(copy);
  }
  // The descriptor is copied into 8-byte-aligned words for AccessCheck; the bytes must already
  // form a self-relative descriptor.
  std::vector<std::uint64_t> aligned((descriptor.size() + 7) / 8);
  std::memcpy(aligned.data(), descriptor.data(), descriptor.size());
  // Generic rights are mapped to file rights, so e.g. GENERIC_READ in desired_access becomes
  // FILE_GENERIC_READ before the check.
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD access = desired_access;
  MapGenericMask(&access, &mapping);
  // Room for the privileges a check may report; file rights use none.
  std::array<std::uint64_t, 32> privileges{};
  DWORD privileges_length = sizeof(privileges);
  DWORD granted = 0;
  BOOL status = FALSE;
  if (!AccessCheck(aligned.data(), to_native(user_token_), access, &mapping,
                   reinterpret_cast<PPRIVILEGE_SET>(privileges.data()), &privileges_length,
                   &granted, &status)) {
    return last_error();
  }
  // The call succeeding only means the check ran; status is true only if every requested right was
  // granted.
  return status != FALSE;
}

}  // namespace kavor::sandbox
