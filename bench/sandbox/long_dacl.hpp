#pragma once
// The DACL entries both sandbox benchmarks check: allow entries of SIDs that take no part in
// either half (S-1-9-<n>, one sub-authority: 20 bytes an entry) naming every file right, then the
// entry that decides the AppContainer half, ALL RESTRICTED APPLICATION PACKAGES (S-1-15-2-2)
// allowed DELETE, and last an allow of the user. Every check walks every entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/acl.hpp"
#include "core/security.hpp"
#include "core/sid.hpp"

namespace kavor::bench {

// `count` entries (at least 2) of the shape above.
inline std::vector<sandbox::Bytes> long_dacl_entries(std::size_t count,
                                                     std::span<const std::uint8_t> user) {
  std::vector<sandbox::Bytes> entries;
  for (std::uint32_t n = 1; n + 2 <= count; ++n) {
    entries.push_back(sandbox::make_ace(sandbox::kAccessAllowedAceType, 0, sandbox::kFileAllAccess,
                                        sandbox::make_sid(9, std::array<std::uint32_t, 1>{n})));
  }
  entries.push_back(sandbox::make_ace(sandbox::kAccessAllowedAceType, 0, sandbox::kDelete,
                                      sandbox::make_sid(15, std::array<std::uint32_t, 2>{2, 2})));
  entries.push_back(
      sandbox::make_ace(sandbox::kAccessAllowedAceType, 0, sandbox::kFileAllAccess, user));
  return entries;
}

// The most entries of that shape an ACL can hold (0xFFFC bytes).
inline std::size_t most_long_dacl_entries(std::span<const std::uint8_t> user) {
  const auto two = long_dacl_entries(2, user);
  const auto three = long_dacl_entries(3, user);
  const std::size_t last_two = two[0].size() + two[1].size();
  return 2 + (sandbox::kAclMaxSize - sandbox::kAclHeaderSize - last_two) / three[0].size();
}

}  // namespace kavor::bench
