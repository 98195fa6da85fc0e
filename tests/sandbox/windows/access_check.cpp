// Smoke test of the Windows backend's access check, the user half of the removal's: objects given
// chosen DACLs through the backend, their descriptors read through a handle with READ_CONTROL only
// as the removal reads them (owner, group and DACL), then checked for DELETE and FILE_DELETE_CHILD.
// First, a folder made with a security descriptor in the creating call.
//
// Each DACL is set on a mutex, whose descriptor Windows and wine both keep as set. Wine keeps a
// file's DACL only as its unix mode bits and reads back a DACL made from them (the system, the
// owner and Everyone, each with what its bits give), and opens no file those bits leave
// unreadable, so a DACL is set on a file as well only where its answers and the reading survive
// that.
//
// usage: kavor_sandbox_test_access_check

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/windows/windows_platform.hpp"
#include "core/acl.hpp"
#include "core/security.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"

namespace {

using namespace kavor::sandbox;

constexpr std::uint32_t kSeKernelObject = 6;
constexpr std::uint32_t kFileGenericRead = 0x120089;
constexpr std::uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;
constexpr std::uint32_t kRemovalRead =
    kOwnerSecurityInformation | kGroupSecurityInformation | kDaclSecurityInformation;

struct Case {
  std::string what;
  std::vector<Bytes> aces;
  // DELETE; not asked where Windows refuses it: wine gives an object's owner every standard right,
  // DELETE among them, whatever the DACL (Windows gives it READ_CONTROL and WRITE_DAC), and the
  // objects here are owned through the user's token.
  std::optional<bool> deletes;
  bool deletes_children;  // FILE_DELETE_CHILD
  bool on_file;           // set on a file as well
};

int failures = 0;

void report(bool passed, const std::string& what) {
  std::printf("%s: %s\n", passed ? "ok" : "FAIL", what.c_str());
  if (!passed) ++failures;
}

std::string describe(const WinResult<bool>& result) {
  if (!result) return "error " + std::to_string(result.error());
  return *result ? "granted" : "refused";
}

std::string describe(bool granted) {
  return granted ? "granted" : "refused";
}

// Checks the case's answers on a descriptor read back; `dacl_kept`: it must hold the DACL set.
void check(Platform& platform, const Case& one, const std::string& object,
           const WinResult<Bytes>& descriptor, const Bytes& dacl, bool dacl_kept) {
  const std::string what = one.what + " (" + object + ")";
  if (!descriptor) {
    report(false, what + ": no descriptor (error " + std::to_string(descriptor.error()) + ")");
    return;
  }
  const auto view = parse_security_descriptor(*descriptor);
  if (dacl_kept && (!view || !view->dacl || !std::ranges::equal(*view->dacl, dacl))) {
    report(false, what + ": the descriptor read back does not hold the DACL set");
    return;
  }
  const auto deletes_children = platform.access_check(*descriptor, kFileDeleteChild);
  bool passed = deletes_children == one.deletes_children;
  std::string answers = "FILE_DELETE_CHILD " + describe(deletes_children);
  std::string expected = describe(one.deletes_children);
  if (one.deletes) {
    const auto deletes = platform.access_check(*descriptor, kDelete);
    passed = passed && deletes == *one.deletes;
    answers = "DELETE " + describe(deletes) + ", " + answers;
    expected = describe(*one.deletes) + ", " + expected;
  }
  report(passed, what + ": " + answers + (passed ? "" : " (expected " + expected + ")"));
}

// A mutex with the DACL, read through a duplicate of its handle with READ_CONTROL only.
WinResult<Bytes> mutex_descriptor(Platform& platform, std::u16string_view name_nul,
                                  const Bytes& dacl) {
  const auto mutex = platform.create_mutex(name_nul);
  if (!mutex) return std::unexpected(mutex.error());
  const Handle self = platform.get_current_process();
  const auto set = platform.set_kernel_object_security(*mutex, kDaclSecurityInformation, dacl);
  const auto reader = set ? platform.duplicate_handle(self, *mutex, self, kReadControl, false, 0)
                          : WinResult<Handle>(std::unexpected(set.error()));
  (void)platform.close_handle(*mutex);
  if (!reader) return std::unexpected(reader.error());
  auto descriptor = platform.get_security_info(*reader, kSeKernelObject, kRemovalRead);
  (void)platform.close_handle(*reader);
  return descriptor;
}

// Sets the file's DACL through a new handle with READ_CONTROL and WRITE_DAC.
WinStatus set_file_dacl(Platform& platform, std::u16string_view path_nul, std::uint32_t disposition,
                        const Bytes& dacl) {
  const auto file =
      platform.create_file(path_nul, kReadControl | kWriteDac, kShareAll, disposition, 0);
  if (!file) return std::unexpected(file.error());
  const auto set = platform.set_kernel_object_security(*file, kDaclSecurityInformation, dacl);
  (void)platform.close_handle(*file);
  return set;
}

// The file's descriptor through a new handle with READ_CONTROL only.
WinResult<Bytes> file_descriptor(Platform& platform, std::u16string_view path_nul,
                                 std::uint32_t information) {
  const auto file = platform.create_file(path_nul, kReadControl, kShareAll, kOpenExisting, 0);
  if (!file) return std::unexpected(file.error());
  auto descriptor = platform.get_security_info(*file, kSeFileObject, information);
  (void)platform.close_handle(*file);
  return descriptor;
}

}  // namespace

int main() {
  WindowsPlatform platform;
  const auto user_text = current_user_sid_string(platform);
  const auto user = user_text ? sid_from_string(*user_text) : std::nullopt;
  const auto temp = platform.get_environment_variable(to_wide_nul("TEMP"));
  const auto random = random_hex_name(platform);
  if (!user || !temp || !random) {
    std::fprintf(stderr, "cannot read the user's SID, TEMP or a random name\n");
    return 2;
  }
  const std::u16string name = u"kavor-access-" + to_wide(*random);
  const std::u16string directory = *temp + u"\\" + name;
  const std::u16string directory_nul = directory + u'\0';
  if (!platform.create_directory(directory_nul, {})) {
    std::fprintf(stderr, "cannot create a folder in TEMP\n");
    return 2;
  }

  // A state folder is made with its protected DACL in the creating call. Wine keeps a folder's
  // DACL as mode bits, so what it reads back says nothing of the protection; that the
  // descriptor reaches the call shows in a malformed one, which makes nothing.
  const std::u16string state_nul = directory + u"\\state" + u'\0';
  const auto state_descriptor = state_directory_descriptor(platform);
  if (!state_descriptor) {
    std::fprintf(stderr, "cannot build the state directories' descriptor\n");
    return 2;
  }
  Bytes malformed = *state_descriptor;
  malformed[0] = 9;  // revision
  const auto refused = platform.create_directory(state_nul, malformed);
  report(
      !refused && !platform.get_file_attributes(state_nul),
      "a folder is not made with a malformed descriptor" +
          (refused ? std::string(" (made)") : " (error " + std::to_string(refused.error()) + ")"));
  const auto made = platform.create_directory(state_nul, *state_descriptor);
  report(made.has_value(),
         "a folder is made with the state directories' protected descriptor" +
             (made ? std::string() : " (error " + std::to_string(made.error()) + ")"));
  if (made) report(platform.remove_directory(state_nul).has_value(), "the state folder is removed");

  const Bytes other = *sid_from_string("S-1-5-21-1-2-3-1001");
  const Bytes everyone = *sid_from_string("S-1-1-0");
  const auto allow = [](std::uint32_t mask, const Bytes& sid) {
    return make_ace(kAccessAllowedAceType, 0, mask, sid);
  };
  const auto deny = [](std::uint32_t mask, const Bytes& sid) {
    return make_ace(kAccessDeniedAceType, 0, mask, sid);
  };
  const std::vector<Case> cases = {
      {"all to the user", {allow(kFileAllAccess, *user)}, true, true, true},
      {"DELETE denied to the user, then all allowed",
       {deny(kDelete, *user), allow(kFileAllAccess, *user)},
       std::nullopt,
       true,
       false},
      {"FILE_DELETE_CHILD denied to the user, then all allowed",
       {deny(kFileDeleteChild, *user), allow(kFileAllAccess, *user)},
       true,
       false,
       false},
      {"all allowed to the user, then DELETE denied",
       {allow(kFileAllAccess, *user), deny(kDelete, *user)},
       true,
       true,
       false},
      {"reading only to the user", {allow(kFileGenericRead, *user)}, std::nullopt, false, true},
      {"no entries", {}, std::nullopt, false, false},
      {"all to another SID only", {allow(kFileAllAccess, other)}, std::nullopt, false, false},
      {"all to Everyone, a group of the token",
       {allow(kFileAllAccess, everyone)},
       true,
       true,
       false},
  };

  std::vector<std::u16string> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& one = cases[i];
    const Bytes dacl = make_acl(one.aces);
    const std::u16string index = to_wide_nul(std::to_string(i));
    check(platform, one, "mutex", mutex_descriptor(platform, name + u"-" + index, dacl), dacl,
          true);
    if (!one.on_file) continue;
    files.push_back(directory + u"\\file-" + index);
    if (const auto set = set_file_dacl(platform, files.back(), kCreateNew, dacl); !set) {
      report(false, one.what + " (file): the file cannot be made with the DACL (error " +
                        std::to_string(set.error()) + ")");
      continue;
    }
    check(platform, one, "file", file_descriptor(platform, files.back(), kRemovalRead), dacl,
          false);
  }

  // Without owner and group the check fails as a call, whatever the DACL would answer.
  const auto dacl_only = file_descriptor(platform, files.front(), kDaclSecurityInformation);
  const auto unowned = dacl_only ? platform.access_check(*dacl_only, kDelete)
                                 : WinResult<bool>(std::unexpected(dacl_only.error()));
  report(!unowned && unowned.error() == kErrorInvalidSecurityDescriptor,
         "a file's descriptor read without owner and group: " + describe(unowned));

  // Each file gets the user's DACL back first: wine makes a file whose DACL leaves its owner no
  // write read-only, and a read-only file is not deleted.
  const Bytes user_dacl = make_acl(cases.front().aces);
  bool removed = true;
  for (const auto& file : files) {
    removed = set_file_dacl(platform, file, kOpenExisting, user_dacl).has_value() &&
              platform.delete_file(file).has_value() && removed;
  }
  removed = platform.remove_directory(directory_nul).has_value() && removed;
  report(removed, "the files and their folder are removed");
  return failures == 0 ? 0 : 1;
}
