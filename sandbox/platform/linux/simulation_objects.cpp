// Named objects of the simulated world, shared by all sandbox processes of one test through
// the directory KAVOR_SANDBOX_SIM_OBJECTS: profiles/<name> exists while an AppContainer profile
// exists and holds its SID string. SIDs derived from names are stable hashes of the name.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sid.hpp"
#include "core/wide_text.hpp"
#include "platform/linux/simulation_errors.hpp"
#include "platform/linux/simulation_platform.hpp"

namespace kavor::sandbox {

namespace {

// Returned by the three profile calls when the name fails usable_name.
constexpr std::uint32_t kHresultInvalidArgument = 0x80070057;

// Callers pass NUL-terminated views, so trailing NULs are stripped before conversion. For example,
// u"box\0" becomes "box".
std::string trimmed_text(std::u16string_view text_nul) {
  while (!text_nul.empty() && text_nul.back() == u'\0') text_nul.remove_suffix(1);
  return from_wide(text_nul);
}

// FNV-1a over the lower-cased name, one 32-bit value per salt.
std::vector<std::uint32_t> name_hash(std::string_view name, std::size_t count) {
  std::vector<std::uint32_t> values;
  for (std::size_t salt = 0; salt < count; ++salt) {
    // Each salt gives a different starting value, so one name yields count unrelated 32-bit
    // values. Salt 0 starts from the plain FNV-1a offset basis.
    std::uint32_t hash = 2166136261U ^ static_cast<std::uint32_t>(salt * 0x9E3779B9U);
    for (const char c : name) {
      // Only ASCII letters are folded, so "Box" and "box" hash alike, while other bytes are used
      // as they are.
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      hash = (hash ^ static_cast<std::uint8_t>(lower)) * 16777619U;
    }
    values.push_back(hash);
  }
  return values;
}

// The name becomes a file name under profiles/, so empty, dot, dot-dot and slash-containing names
// are refused.
bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Gives eight sub-authorities: 2, followed by seven name hashes. Because of this,
// create_app_container_profile and derive_app_container_sid_from_app_container_name return the
// same SID for the same name, whatever its letter case.
Bytes app_container_sid(std::string_view name) {
  std::vector<std::uint32_t> subs = {2};
  const auto hash = name_hash(name, 7);
  subs.insert(subs.end(), hash.begin(), hash.end());
  return make_sid(15, subs);
}

// Creates every prefix ending at a slash and then the full path, tolerating those that already
// exist. For example, "/o/profiles" tries "/o" and then "/o/profiles". The empty prefix before a
// leading slash is skipped.
bool make_directories(const std::string& path) {
  std::string partial;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    partial = path.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

WinResult<Bytes> SimulationPlatform::create_app_container_profile(
    std::u16string_view name_nul, std::u16string_view /*display_name_nul*/,
    std::u16string_view /*description_nul*/) {
  const std::string name = trimmed_text(name_nul);
  if (!usable_name(name)) return std::unexpected(kHresultInvalidArgument);
  const std::string directory = config_.objects_directory + "/profiles";
  if (!make_directories(directory)) return std::unexpected(kHresultAccessDenied);
  // O_EXCL turns a second create of the same name into kHresultAlreadyExists instead of
  // overwriting the first profile's file.
  const int file =
      ::open((directory + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (file < 0) {
    return std::unexpected(errno == EEXIST ? kHresultAlreadyExists : kHresultAccessDenied);
  }
  Bytes sid = app_container_sid(name);
  const std::string text = sid_to_string(sid) + "\n";
  const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(file);
  if (!written) return std::unexpected(kHresultAccessDenied);
  return sid;
}

// Does not look for the profile file, so it succeeds for any usable name, whether or not a profile
// exists.
WinResult<Bytes> SimulationPlatform::derive_app_container_sid_from_app_container_name(
    std::u16string_view name_nul) {
  const std::string name = trimmed_text(name_nul);
  if (!usable_name(name)) return std::unexpected(kHresultInvalidArgument);
  return app_container_sid(name);
}

WinStatus SimulationPlatform::delete_app_container_profile(std::u16string_view name_nul) {
  const std::string name = trimmed_text(name_nul);
  if (!usable_name(name)) return std::unexpected(kHresultInvalidArgument);
  // Removing a profile that does not exist gives kHresultFileNotFound. Any other unlink failure is
  // reported as access denied.
  if (::unlink((config_.objects_directory + "/profiles/" + name).c_str()) != 0) {
    return std::unexpected(errno == ENOENT ? kHresultFileNotFound : kHresultAccessDenied);
  }
  return {};
}

WinResult<DerivedCapabilitySids> SimulationPlatform::derive_capability_sids_from_name(
    std::u16string_view name_nul) {
  const std::string name = trimmed_text(name_nul);
  // Only emptiness is checked here, because this name is never used as a file name. Slashes and
  // dots are therefore accepted.
  if (name.empty()) return std::unexpected(kErrorInvalidParameter);
  // The same eight hash values form the tail of both the group SID and the capability SID, so both
  // are fixed by the name alone.
  const auto hash = name_hash(name, 8);
  std::vector<std::uint32_t> capability = {3, 1024};  // S-1-15-3-1024-...
  capability.insert(capability.end(), hash.begin(), hash.end());
  std::vector<std::uint32_t> group = {32};  // S-1-5-32-...
  group.insert(group.end(), hash.begin(), hash.end());
  DerivedCapabilitySids derived;
  derived.group_sids.push_back(make_sid(5, group));
  derived.capability_sids.push_back(make_sid(15, capability));
  return derived;
}

}  // namespace kavor::sandbox
