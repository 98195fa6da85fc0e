#pragma once
// Linux simulation of the sandbox's Windows calls, a persistent world split by area:
// - configuration (simulation_config.cpp): drives mapped onto directories, the named-object
//   directory, the user's SID, the Windows directory, the random seed, all from the
//   environment;
// - handle table (simulation_handles.cpp): the simulation's own handles are 2 modulo 4, so
//   they never collide with descriptor-block values, where handle h names Linux descriptor
//   h / 4 - 1; plain I/O on both kinds;
// - files (simulation_files.cpp): opens, attributes, identity, final paths, listings, moves;
// - security (simulation_security.cpp): DACLs in the extended attribute user.kavor.sd, the
//   process token, random numbers;
// - named objects (simulation_objects.cpp): AppContainer profiles and capability SIDs, named
//   mutexes (a lock file held with flock) and jobs (a file naming a process group), waits.
// The simulation isolates nothing and enforces no DACL. The program refuses to run on it
// unless KAVOR_SANDBOX_SIMULATION is set to 1.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <random>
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
inline constexpr const char* kSecurityDescriptorAttribute = "user.kavor.sd";

constexpr Handle simulated_handle_for_descriptor(int descriptor) {
  return 4 * (static_cast<Handle>(descriptor) + 1);
}
std::optional<int> simulated_descriptor_for_handle(Handle handle);

// True when KAVOR_SANDBOX_SIMULATION is exactly "1".
bool simulation_enabled();

// Bytes of a hexadecimal text (either case, two digits a byte); nullopt when it is malformed.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex);

struct SimulationConfig {
  // Canonical Linux directory of each drive letter A to Z.
  std::array<std::optional<std::string>, 26> drives;
  std::string objects_directory;
  Bytes user_sid;
  std::string windows_directory = "C:\\Windows";
  std::optional<std::uint64_t> random_seed;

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

  // The security descriptor the simulation reports for an object without user.kavor.sd.
  Bytes default_security_descriptor() const;

 private:
  struct FileObject {
    int descriptor = -1;
  };
  struct Search {
    std::vector<FindData> remaining;
  };
  struct Token {};
  // A named mutex: its lock file, held with flock while owned; `count` for recursive waits.
  struct Mutex {
    int descriptor = -1;
    std::uint32_t count = 0;
  };
  // A job: the process group of its processes.
  struct Job {
    int process_group = 0;
  };
  using Object = std::variant<FileObject, Search, Token, Mutex, Job>;

  Handle insert(Object object);
  Object* find(Handle handle);
  // The Linux descriptor behind a descriptor-block handle or an open file handle.
  std::optional<int> descriptor_of(Handle handle);
  WinResult<Bytes> read_descriptor_attribute(const std::string& path) const;
  WinStatus write_descriptor_attribute(const std::string& path, std::uint32_t information,
                                       std::span<const std::uint8_t> dacl);

  SimulationConfig config_;
  std::map<Handle, Object> handles_;
  Handle next_handle_ = 0x10002;
  std::optional<std::mt19937_64> random_;
};

}  // namespace kavor::sandbox
