#pragma once
// The state of one sandbox run, owned by the main flow from state preparation until the
// process ends. Move-only: it owns the live marker and the grant handles.

#include <cstdint>
#include <string>
#include <vector>

#include "core/journal.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

// One planned ACL grant; the handle is open without delete sharing until the cleanup.
struct AclGrant {
  Handle handle = kNullHandle;
  Identity identity;
  bool is_directory = false;
  std::uint32_t mask = 0;
  bool recursive = false;
};

// A process left in the handler's job when it would not drain: its id and creation time, which
// together name it even after the id is reused.
struct LeftProcess {
  std::uint32_t id = 0;
  std::uint64_t created = 0;
};

struct SandboxLease {
  SandboxLease() = default;
  SandboxLease(const SandboxLease&) = delete;
  SandboxLease& operator=(const SandboxLease&) = delete;
  SandboxLease(SandboxLease&&) = default;
  SandboxLease& operator=(SandboxLease&&) = default;
  ~SandboxLease() = default;

  Handle live_marker = kNullHandle;
  std::string profile_name;
  std::string scratch_path;
  std::string run_directory;
  Journal journal;
  std::vector<AclGrant> grants;
  Bytes profile_sid;
  // The handler's job was not seen empty: the cleanup keeps the run directory (scratch may
  // still be written) with its journal and marker, for a later recovery once the job is empty.
  bool job_left_running = false;
  // The job's processes at that moment; the cleanup records them in the run directory, so that
  // a recovery ends exactly those once the job's name is gone.
  std::vector<LeftProcess> left_processes;
  bool left_recorded = false;
  bool cleaned = false;
};

}  // namespace kavor::sandbox
