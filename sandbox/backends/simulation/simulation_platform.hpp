#pragma once
// Linux simulation of the sandbox's Windows calls, a persistent world split by area:
// - configuration (simulation_config.cpp): drives mapped onto directories, the named-object
//   directory, the user's SID, the Windows directory, the random seed, all from the
//   environment;
// - handle table (simulation_handles.cpp): the simulation's own handles are 2 modulo 4, so
//   they never collide with descriptor-block values, where handle h names Linux descriptor
//   h / 4 - 1; plain I/O on both kinds;
// - files (simulation_files.cpp): opens, attributes, identity, final paths, listings, moves;
// - security (simulation_security.cpp): DACLs in the extended attribute user.kavor.sd (an
//   object without one reads as what it inherits from above), the tokens and their information
//   classes, random numbers;
// - named objects (simulation_objects.cpp): AppContainer profiles and capability SIDs, named
//   mutexes (a lock file held with flock), private namespaces, waits;
// - processes and jobs (simulation_processes.cpp): attribute lists, handlers started as real
//   suspended Linux processes, their tokens (tokens/<pid>.json), exit codes, and jobs (a file
//   jobs/<name> naming a process group).
// The simulation isolates nothing and enforces no DACL. The program refuses to run on it
// unless KAVOR_SANDBOX_SIMULATION is set to 1.

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.hpp"

namespace kavor::sandbox {

inline constexpr const char* kSimulationEnableVariable = "KAVOR_SANDBOX_SIMULATION";
inline constexpr const char* kSimulationDescriptorBlockVariable =
    "KAVOR_SANDBOX_SIM_DESCRIPTOR_BLOCK";
inline constexpr const char* kSimulationDrivesVariable = "KAVOR_SANDBOX_SIM_DRIVES";
inline constexpr const char* kSimulationObjectsVariable = "KAVOR_SANDBOX_SIM_OBJECTS";
inline constexpr const char* kSimulationUserSidVariable = "KAVOR_SANDBOX_SIM_USER_SID";
inline constexpr const char* kSimulationWindowsDirectoryVariable = "KAVOR_SANDBOX_SIM_WINDIR";
inline constexpr const char* kSimulationRandomSeedVariable = "KAVOR_SANDBOX_SIM_RANDOM_SEED";
inline constexpr const char* kSimulationTamperVariable = "KAVOR_SANDBOX_SIM_TAMPER";
inline constexpr const char* kSimulationTimeScaleVariable = "KAVOR_SANDBOX_SIM_TIME_SCALE";
inline constexpr const char* kSimulationElevatedVariable = "KAVOR_SANDBOX_SIM_ELEVATED";
inline constexpr std::uint32_t kSimulationTimeScaleMax = 1000;
inline constexpr const char* kSecurityDescriptorAttribute = "user.kavor.sd";

constexpr Handle simulated_handle_for_descriptor(int descriptor) {
  return 4 * (static_cast<Handle>(descriptor) + 1);
}
std::optional<int> simulated_descriptor_for_handle(Handle handle);

// True when KAVOR_SANDBOX_SIMULATION is exactly "1".
bool simulation_enabled();

// Bytes of a hexadecimal text (either case, two digits a byte); nullopt when it is malformed.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex);

// Whether the process with this id and start time (clock ticks after boot) is still running;
// a zombie has ended.
bool simulated_process_running(int pid, std::uint64_t start);

// The argument vector a Windows C-runtime program makes of its command line.
std::vector<std::string> split_command_line(std::u16string_view command_line);

// Test-only misbehaviour of the simulated system (KAVOR_SANDBOX_SIM_TAMPER, "key[=value],...").
struct SimulationTamper {
  // DeriveCapabilitySidsFromName returns this many capability SIDs.
  std::optional<std::uint32_t> capability_sid_count;
  // A handler token's capabilities carry these attributes instead of SE_GROUP_ENABLED.
  std::optional<std::uint32_t> token_capability_attributes;
  // A handler token's integrity SID is S-1-16-<rid>.
  std::optional<std::uint32_t> token_integrity_rid;
  // A handler token holds one capability more than it was given.
  bool token_extra_capability = false;
  // GetProcessMitigationPolicy reports the child-process restriction inverted.
  bool mitigation_flip = false;
  // A job always reports at least one active process.
  bool job_never_empty = false;
  // Ending a job (TerminateJobObject, kill on close) leaves its processes running, as a process
  // the system cannot end at once.
  bool job_unkillable = false;
  // A handler token is a plain AppContainer token, not a less-privileged one.
  bool token_not_lpac = false;
  // "FROM|TO", drive paths: right before the first CreateFileW of a path below FROM, another
  // user moves the directory FROM aside (to FROM~) and puts a symbolic link to TO in its place.
  std::optional<std::pair<std::string, std::string>> link_swap;

  static std::expected<SimulationTamper, std::string> parse(std::string_view text);
};

struct SimulatedCapability {
  std::string name;
  Bytes sid;
  std::uint32_t attributes = 0;
};

// What a token reports. The sandbox's own token knows only its user; a handler's token is made
// from the attribute list at its creation and written to tokens/<pid>.json.
struct SimulatedToken {
  std::optional<Bytes> app_container_sid;
  bool lpac = false;
  std::vector<SimulatedCapability> capabilities;
  Bytes integrity_sid;
  bool child_process_restricted = false;
};

// One token information class (TokenUser, TokenIntegrityLevel, TokenIsAppContainer,
// TokenCapabilities, TokenAppContainerSid, TokenIsLessPrivilegedAppContainer) in the 64-bit Windows
// layout for a buffer at `base`; nullopt for another class.
std::optional<Bytes> simulated_token_information(const SimulatedToken& token, const Bytes& user_sid,
                                                 std::uint32_t information_class,
                                                 std::uintptr_t base);

struct SimulationConfig {
  // Canonical Linux directory of each drive letter A to Z.
  std::array<std::optional<std::string>, 26> drives;
  std::string objects_directory;
  Bytes user_sid;
  std::string windows_directory = "C:\\Windows";
  std::optional<std::uint64_t> random_seed;
  // Simulated time runs this many times faster than real time in Sleep and in waits with a
  // time-out, so that long waits can be tested quickly.
  std::uint32_t time_scale = 1;
  // The process's own token is an elevated one of the user: high integrity, and a default DACL
  // for a private namespace it creates that gives Administrators and LocalSystem, not the user.
  bool elevated = false;
  SimulationTamper tamper;

  // The real time that `milliseconds` of simulated time take.
  std::chrono::microseconds real_time(std::uint32_t milliseconds) const {
    return std::chrono::microseconds(std::uint64_t{milliseconds} * 1000 / time_scale);
  }

  static std::expected<SimulationConfig, std::string> from_environment();

  // The Linux path of a Windows drive path ("X:\a\b", also behind "\\?\"); nullopt for an
  // unmapped drive or a path the simulation does not know.
  std::optional<std::string> linux_path(std::u16string_view windows_path) const;
  // "\\?\X:\a\b" for a Linux path below a drive root that lies in no other root.
  std::optional<std::u16string> final_windows_path(std::string_view linux_path) const;
};

class SimulationPlatform final : public Platform {
 public:
  explicit SimulationPlatform(SimulationConfig config);
  ~SimulationPlatform() override;

  // The configuration from the environment, with a check that the drives take user.*
  // extended attributes.
  static std::expected<std::unique_ptr<SimulationPlatform>, std::string> from_environment();

  const SimulationConfig& config() const { return config_; }

  KAVOR_SANDBOX_PLATFORM_METHODS(override)

  // The security descriptor the simulation reports for an object without user.kavor.sd that
  // inherits nothing.
  Bytes default_security_descriptor() const;

 private:
  // What a directory passes on to the objects below it that have no descriptor of their own:
  // its effective DACL, or null when it passes nothing (no ancestor up to the root has a
  // descriptor, its DACL is null, or it inherited nothing and reads as the default, whose
  // entries Windows would not pass on).
  using Passed = std::shared_ptr<const Bytes>;
  // What the directory above an open object passes on to it, known while `epoch` is the
  // current inheritance epoch (0: not known).
  struct Above {
    Passed acl;
    std::uint64_t epoch = 0;
  };
  // An open file or directory. `parent` (an O_PATH descriptor) and `name` say where it was
  // opened, for deletion by handle and, for a file, for what it inherits.
  struct FileObject {
    int descriptor = -1;
    std::uint32_t access = 0;
    int parent = -1;
    std::string name;
    // Held (flock LOCK_SH on nodelete/<dev>-<ino>) while opened without FILE_SHARE_DELETE.
    int delete_guard = -1;
    Above above{};
    // The epoch in which this directory was noted in `through_` (0: never).
    std::uint64_t noted = 0;
  };
  struct Search {
    std::vector<FindData> remaining;
  };
  struct Token {
    SimulatedToken data;
  };
  // A job: the process group of its processes, recorded in jobs/<name> as
  // "<group> <start time of the group's first leader>" (group 0: none yet); a group whose number
  // now leads another process is none of the job's. Limits bind the handle that set them.
  struct JobRecord {
    int process_group = 0;
    std::uint64_t leader_start = 0;
    std::uint32_t limit_flags = 0;
  };
  // `holder` holds flock(LOCK_SH) on jobs/<name>.handles while the handle is open, so that the
  // last handle of any process can tell it is the last.
  struct Job {
    std::string name;
    JobRecord record;
    int holder = -1;
  };
  // A handler process, shared by its process and thread handles. Until it is resumed it waits
  // on the read end of a pipe whose write end the simulation holds: 'A' tells it that it is in
  // a job, 'R' lets it run; at the end of the pipe it exits, or stays when it is in a job.
  struct ChildProcess {
    int pid = 0;
    int resume_descriptor = -1;
    std::uint32_t suspend_count = 0;
    std::optional<std::uint32_t> exit_code;  // once reaped
    std::optional<std::uint32_t> terminate_code;
    SimulatedToken token;
    std::optional<std::string> job;
    std::vector<std::uint8_t> descriptor_flags;
  };
  struct Process {
    std::shared_ptr<ChildProcess> child;
  };
  struct Thread {
    std::shared_ptr<ChildProcess> child;
  };
  // A named mutex: its lock file, held with flock while owned; `count` for recursive waits.
  struct Mutex {
    int descriptor = -1;
    std::uint32_t count = 0;
  };
  // A private namespace of the alias and boundary recorded in namespaces/<alias><suffix>;
  // `suffix` is empty for the medium label's boundary, else "@<label>" (or "@none"), and an
  // object named "<alias>\<name>" in it is the named object "<name><suffix>". `holder` holds
  // flock(LOCK_SH) on the record's ".handles" file while the handle is open, so that the last
  // one can tell.
  struct PrivateNamespace {
    std::string alias;
    std::string suffix;
    int holder = -1;
  };
  // A process this one did not create (OpenProcess): its id and start time, so that a reused id
  // names nothing.
  struct ForeignProcess {
    int pid = 0;
    std::uint64_t start = 0;
  };
  using Object = std::variant<FileObject, Search, Token, Mutex, Job, Process, Thread,
                              PrivateNamespace, ForeignProcess>;

  Handle insert(Object object);
  FileObject* find_file(Handle handle);
  // Makes a file handle of an open object: refused when its DACL denies the user a right
  // asked for (see `refused`); guarded against renames and deletion when `share` lacks
  // FILE_SHARE_DELETE. `through` is the handle of the directory it was opened in, if any.
  WinResult<Handle> insert_file(FileObject file, std::uint32_t share,
                                FileObject* through = nullptr);
  // Whether the user is refused an open of the object (not a link) with `access`: its DACL
  // denies a right asked for (but DELETE and FILE_READ_ATTRIBUTES, which Windows also grants
  // through the parent directory), or, with `parent_too`, DELETE is asked for and both its DACL
  // and its parent directory's DACL (FILE_DELETE_CHILD) deny it.
  bool refused(FileObject& file, bool directory, std::uint32_t access, bool parent_too,
               FileObject* through = nullptr) const;
  // Every right an ACL denies the user: its access-denied entries (plain, conditional or
  // object) of the user, of Everyone and of Authenticated Users (but READ_CONTROL and
  // WRITE_DAC, which the owner keeps) and of OWNER RIGHTS, and what an entry that cannot be
  // evaluated could name (an unknown type, an unreadable SID or mask, also of an allow). Generic
  // rights in a mask count as the file rights they map to. Allow entries change nothing: what is
  // not denied is granted. Inherit-only entries take no part. The access check of a path is this
  // rule too.
  std::uint32_t denied_by(std::span<const std::uint8_t> acl) const;
  // The rights among `access` that a security descriptor denies the user; never DELETE or
  // FILE_READ_ATTRIBUTES, which Windows also grants through the parent directory.
  std::uint32_t denied_rights(std::span<const std::uint8_t> descriptor, std::uint32_t access) const;
  // True when a file handle of this process is open on an object below the directory (an open
  // descriptor of it), which Windows then refuses to rename.
  bool handle_open_below(int directory) const;
  // True when some handle holds the object open without FILE_SHARE_DELETE.
  bool delete_shared_denied(const struct stat& status) const;
  std::string delete_guard_path(const struct stat& status) const;
  static void close_file(const FileObject& file);
  Object* find(Handle handle);
  // The Linux descriptor behind a descriptor-block handle or an open file handle.
  std::optional<int> descriptor_of(Handle handle);
  // The security descriptor an object reads as: its own user.kavor.sd, else what it inherits
  // down from the nearest ancestor that has one (see `Passed`), else the default. A directory
  // inherits from "..", a file from the directory it was opened in (`through` when that handle
  // is at hand, else `parent`).
  WinResult<Bytes> effective_descriptor(FileObject& file, bool directory,
                                        FileObject* through = nullptr) const;
  // The same for a Linux path; a file inherits from the path's directory.
  WinResult<Bytes> effective_descriptor(const std::string& path) const;
  // An object's descriptor as GetSecurityInfo gives it for `information`: with the user's SID as
  // owner and as group exactly when they are asked.
  Bytes as_asked(Bytes descriptor, std::uint32_t information) const;
  // What the directory above the object passes on to it (cached in the handle).
  const Passed& above_of(FileObject& file, bool directory, FileObject* through) const;
  // What an open directory passes on: from its own descriptor, else from its cached `above`.
  Passed passed_by(FileObject& directory) const;
  // The descriptor of an object without one of its own below a directory that passes `above`.
  Bytes descriptor_below(const Passed& above, bool directory) const;
  // What a directory (an open descriptor) passes on, found by walking up its ancestors one ".."
  // at a time; `record`: the directories walked are noted for the cache (see `through_`).
  Passed walk_up(int directory, bool record) const;
  // The current inheritance epoch, 0 when nothing may be cached. Moves and descriptor writes
  // of directories, here and in every process sharing the named-object directory, end it when
  // they may change what a cached `Above` holds.
  std::uint64_t inheritance_epoch() const;
  // Records a descriptor write of an object (`status`; null for a move or for any object).
  void note_descriptor_change(const struct stat* status) const;
  WinStatus write_descriptor_attribute(const std::string& path, std::uint32_t information,
                                       std::span<const std::uint8_t> dacl);
  // Re-applies inheritance below a directory (an open descriptor of it), as SetSecurityInfo does.
  void propagate_inheritance(int directory) const;
  // The link-swap tamper, once, when `path` lies below its directory.
  void swap_link_before_open(const std::string& path);

  std::shared_ptr<ChildProcess> child_of(Handle handle);
  // Collects the exit status once the process has ended: true when it has (`block`: waits).
  WinResult<bool> reap(ChildProcess& child, bool block);
  WinResult<std::uint32_t> wait_for_process(ChildProcess& child, std::uint32_t milliseconds);
  void release_process(ChildProcess& child);
  void release_job(const Job& job);
  // A job handle of `name`: its record and its hold on the name.
  Handle insert_job(const std::string& name, const JobRecord& record);
  WinResult<std::uint32_t> resume(ChildProcess& child);
  WinStatus write_token_file(const ChildProcess& child) const;
  Job* find_job(Handle handle);
  // The record in jobs/<name> (group -1 when it is malformed); nullopt when there is none.
  std::optional<JobRecord> read_job_record(const std::string& name) const;
  WinStatus write_job_record(const Job& job) const;
  std::string token_path(int pid) const;
  // The file name of a named object: one in a private namespace that this process opened gets
  // the namespace's suffix. ERROR_PATH_NOT_FOUND when that namespace is not open here,
  // ERROR_INVALID_PARAMETER for a name that cannot be a file name.
  WinResult<std::string> named_object_file(std::u16string_view name_nul);
  // Whether the DACL lets this process's token in: its user, and Administrators when elevated.
  bool dacl_admits(std::span<const std::uint8_t> dacl) const;
  void release_namespace(const PrivateNamespace& space);
  std::string job_path(const std::string& name) const;

  SimulationConfig config_;
  // The names behind the capability SIDs derived so far, for the tokens.
  std::map<Bytes, std::string> capability_names_;
  std::map<Handle, Object> handles_;
  Handle next_handle_ = 0x10002;
  std::optional<std::mt19937_64> random_;
  bool link_swapped_ = false;
  // The count of directory descriptor writes and moves of all processes of the named-object
  // directory (descriptor-changes there, mapped shared), the count this process's caches
  // follow, and its inheritance epoch.
  mutable std::uint64_t* changes_ = nullptr;
  mutable bool changes_mapped_ = false;
  mutable std::uint64_t changes_seen_ = 0;
  mutable std::uint64_t epoch_ = 1;
  // The directories (device, inode) that a cached `Above` of this epoch was read through: a
  // descriptor write of another directory changes none of them.
  mutable std::set<std::pair<dev_t, ino_t>> through_;
};

}  // namespace kavor::sandbox
