// Tests of the simulation platform: handles, the descriptor block, files, mutexes, security.

#include "backends/simulation/simulation_platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../air/small_stack.hpp"
#include "core/acl.hpp"
#include "core/security.hpp"
#include "core/security_descriptor.hpp"
#include "core/sid.hpp"
#include "core/wide_text.hpp"
#include "sim_world.hpp"
#include "test_aces.hpp"

namespace kavor::sandbox {
namespace {

TEST(SandboxSimulation, HandlesNameLinuxDescriptors) {
  // Each handle is four times one more than its descriptor: descriptor 0 gives (0+1)*4 = 4,
  // descriptor 4 gives (4+1)*4 = 20, and handle 24 goes back as 24/4-1 = 5.
  EXPECT_EQ(simulated_handle_for_descriptor(0), Handle{4});
  EXPECT_EQ(simulated_handle_for_descriptor(4), Handle{20});
  EXPECT_EQ(simulated_descriptor_for_handle(24), 5);
  // Handle 0 would give descriptor -1, and 22 is not a multiple of four. The invalid handle value
  // and a handle as large as 2^40 name no descriptor either.
  EXPECT_FALSE(simulated_descriptor_for_handle(0));
  EXPECT_FALSE(simulated_descriptor_for_handle(22));
  EXPECT_FALSE(simulated_descriptor_for_handle(kInvalidHandleValue));
  EXPECT_FALSE(simulated_descriptor_for_handle(Handle{1} << 40));
}

TEST(SandboxSimulation, DecodesTheBlockFromHex) {
  // Hex digits are read two to a byte, in either case. An odd count, a character that is not a hex
  // digit or a leading space fails the whole string instead of being skipped, while the empty
  // string gives an empty block.
  EXPECT_EQ(decode_hex("00ff0A"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x0A}));
  EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(decode_hex("0"));
  EXPECT_FALSE(decode_hex("0g"));
  EXPECT_FALSE(decode_hex(" 00"));

  // The same platform object answers differently after each setenv and unsetenv, so
  // get_startup_info reads the variable on every call rather than once at construction.
  SimulationPlatform platform{SimulationConfig{}};
  // Ten hex digits decode to five bytes, so cb_reserved2 is 5 and the byte at index 4 is 0x01.
  ASSERT_EQ(setenv(kSimulationDescriptorBlockVariable, "0100000001", 1), 0);
  StartupReserved info = platform.get_startup_info();
  EXPECT_EQ(info.cb_reserved2, 5U);
  ASSERT_TRUE(info.lp_reserved2);
  EXPECT_EQ(info.lp_reserved2->at(4), 1U);
  // 131072 hex digits would decode to 65536 bytes. A block that large is not handed out at all,
  // rather than handed out cut short.
  ASSERT_EQ(setenv(kSimulationDescriptorBlockVariable, std::string(2 * 65536, 'a').c_str(), 1), 0);
  info = platform.get_startup_info();
  EXPECT_FALSE(info.lp_reserved2);
  // Once the variable is unset there is no block, and no empty block either.
  ASSERT_EQ(unsetenv(kSimulationDescriptorBlockVariable), 0);
  EXPECT_FALSE(platform.get_startup_info().lp_reserved2);
}

TEST(SandboxSimulation, DuplicatesReadsWritesAndCloses) {
  // A default config is enough here, because only this process's own descriptors are used and no
  // drive path is resolved.
  SimulationPlatform platform{SimulationConfig{}};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Handle self = platform.get_current_process();
  // Duplicating from the current process into itself. The inherit argument decides FD_CLOEXEC on
  // the new descriptor: false for the reader sets it, true for the writer clears it, as the fcntl
  // checks below show.
  const auto reader = platform.duplicate_handle(self, simulated_handle_for_descriptor(fds[0]), self,
                                                0, false, kDuplicateSameAccess);
  const auto writer = platform.duplicate_handle(self, simulated_handle_for_descriptor(fds[1]), self,
                                                0, true, kDuplicateSameAccess);
  ASSERT_TRUE(reader && writer);
  // Both duplicates are handles of descriptors, so they can be turned back into the Linux
  // descriptors behind them.
  const int reader_fd = *simulated_descriptor_for_handle(*reader);
  const int writer_fd = *simulated_descriptor_for_handle(*writer);
  // Duplicates land at descriptor 10 or above.
  EXPECT_GE(reader_fd, 10);
  EXPECT_NE(fcntl(reader_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(writer_fd, F_GETFD) & FD_CLOEXEC, 0);
  // Closing the originals leaves the duplicates working, so the duplicates are descriptors of
  // their own, not other names for fds[0] and fds[1].
  close(fds[0]);
  close(fds[1]);

  const std::string text = "abc";
  EXPECT_EQ(platform.write_file(*writer,
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 3)),
            3U);
  // Closing the only write end first means the reader gets the three bytes and then the pipe's
  // end.
  EXPECT_TRUE(platform.close_handle(*writer));
  std::uint8_t buffer[8];
  EXPECT_EQ(platform.read_file(*reader, buffer), 3U);
  // The end of a pipe's data is a broken pipe, as on Windows.
  EXPECT_EQ(platform.read_file(*reader, buffer), std::unexpected(kErrorBrokenPipe));
  EXPECT_TRUE(platform.close_handle(*reader));

  // A closed descriptor, another process or other options name nothing.
  EXPECT_EQ(platform.duplicate_handle(self, *reader, self, 0, false, kDuplicateSameAccess),
            std::unexpected(kErrorInvalidHandle));
  // 0x40 is not the handle that get_current_process returned, so duplicating out of it is refused.
  EXPECT_FALSE(platform.duplicate_handle(0x40, simulated_handle_for_descriptor(2), self, 0, false,
                                         kDuplicateSameAccess));
  // With options 0, so without kDuplicateSameAccess, the call fails even for a valid descriptor of
  // this process.
  EXPECT_FALSE(
      platform.duplicate_handle(self, simulated_handle_for_descriptor(2), self, 0, false, 0));

  // Writing to a pipe without reader fails instead of raising SIGPIPE.
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, fds[1] has no reader left.
  close(fds[0]);
  EXPECT_EQ(platform.write_file(simulated_handle_for_descriptor(fds[1]),
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 3)),
            std::unexpected(kErrorNoData));
  close(fds[1]);
}

TEST(SandboxSimulation, EndOfAFileReadsAsZeroBytes) {
  SimulationPlatform platform{SimulationConfig{}};
  // A fresh temporary file is empty, so the first read is already at its end.
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::uint8_t buffer[4];
  // A successful read of zero bytes is a file's end. It does not fail the way a pipe's end fails
  // with kErrorBrokenPipe.
  EXPECT_EQ(platform.read_file(simulated_handle_for_descriptor(fileno(file)), buffer), 0U);
  std::fclose(file);
}

TEST(SandboxSimulationWorld, DrivePathsAndFinalPaths) {
  // Drives are indexed from A: at 0, so entries 2, 3 and 4 are C:, D: and E:, as the paths below
  // confirm.
  SimulationConfig config;
  config.drives[2] = "/srv/c";
  config.drives[3] = "/srv/c/sub";  // inside C: a substituted drive
  config.drives[4] = "/srv/e";
  EXPECT_EQ(config.linux_path(u"C:\\a\\b"), "/srv/c/a/b");
  EXPECT_EQ(config.linux_path(u"c:\\a\\b\0"), "/srv/c/a/b");
  EXPECT_EQ(config.linux_path(u"\\\\?\\C:\\a"), "/srv/c/a");
  EXPECT_EQ(config.linux_path(u"C:\\"), "/srv/c");
  // D: resolves through its own directory, although that directory lies inside C:'s.
  EXPECT_EQ(config.linux_path(u"D:\\x"), "/srv/c/sub/x");
  // Refused: a drive without a directory, a .. component, an empty component, a drive-relative
  // path, a UNC path and a forward slash. None of them yields a Linux path.
  for (const std::u16string_view bad :
       {u"F:\\a", u"C:\\a\\..\\b", u"C:\\a\\\\b", u"C:a", u"\\\\srv\\x", u"C:\\a/b"}) {
    EXPECT_FALSE(config.linux_path(bad));
  }
  // A Linux path below both C: and D: comes back through C:, as \\?\C:\sub\x. A drive's own
  // directory comes back as its root, with a trailing backslash.
  EXPECT_EQ(config.final_windows_path("/srv/c/sub/x"), u"\\\\?\\C:\\sub\\x");
  EXPECT_EQ(config.final_windows_path("/srv/e"), u"\\\\?\\E:\\");
  // Paths are matched by whole components: /srv/cc begins with the text /srv/c but does not lie
  // inside C:.
  EXPECT_FALSE(config.final_windows_path("/srv/other"));
  EXPECT_FALSE(config.final_windows_path("/srv/cc"));
}

TEST(SandboxSimulationWorld, FilesIdentityLocksAndDescriptors) {
  SimWorld world;
  world.make_file("f", "abc");
  world.make_directory("d");
  // The symlink l points at f by f's absolute Linux path.
  std::filesystem::create_symlink(world.on_disk("f"), world.on_disk("l"));
  SimulationPlatform platform(world.config);

  // A plain file reads as archive and a directory as directory. The symlink reads as a reparse
  // point, not as the file it points at.
  EXPECT_EQ(platform.get_file_attributes(u"C:\\f"), kFileAttributeArchive);
  EXPECT_EQ(platform.get_file_attributes(u"C:\\d"), kFileAttributeDirectory);
  EXPECT_EQ(platform.get_file_attributes(u"C:\\l"), kFileAttributeReparsePoint);
  // A missing last component gives file-not-found, and a missing directory above it gives
  // path-not-found, as on Windows.
  EXPECT_EQ(platform.get_file_attributes(u"C:\\missing"), std::unexpected(kErrorFileNotFound));
  EXPECT_EQ(platform.get_file_attributes(u"C:\\no\\missing"), std::unexpected(kErrorPathNotFound));

  // Own handles are 2 modulo 4: never a descriptor-block value.
  const auto file = platform.create_file(u"C:\\f", 0x60080, 7, kOpenExisting, 0x2200000);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file % 4, 2U);
  // Link count, file index and volume serial come from stat of the same file: the low 32 bits of
  // st_ino and of st_dev.
  const auto info = platform.get_file_information_by_handle(*file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->links, 1U);
  struct stat status {};
  ASSERT_EQ(::stat(world.on_disk("f").c_str(), &status), 0);
  EXPECT_EQ(info->index_low, static_cast<std::uint32_t>(status.st_ino));
  EXPECT_EQ(info->volume_serial, static_cast<std::uint32_t>(status.st_dev));
  std::u16string buffer(64, u'\0');
  // With room enough, the returned length leaves out the terminating NUL. With only 3 units the
  // call returns length+1, the size needed including the NUL, without failing.
  const auto length = platform.get_final_path_name_by_handle(*file, buffer, 0);
  ASSERT_TRUE(length);
  EXPECT_EQ(buffer.substr(0, *length), u"\\\\?\\C:\\f");
  std::u16string small(3, u'\0');
  EXPECT_EQ(platform.get_final_path_name_by_handle(*file, small, 0), *length + 1);

  // The default DACL: the user and LocalSystem, inherited, full access.
  const auto descriptor =
      platform.get_security_info(*file, kSeFileObject, kDaclSecurityInformation);
  ASSERT_TRUE(descriptor);
  // A file without a descriptor of its own, in a world where nothing has one, reads as the
  // platform's default descriptor.
  EXPECT_EQ(*descriptor, platform.default_security_descriptor());
  const auto dacl = *parse_security_descriptor(*descriptor)->dacl;
  // Copies the i-th entry of the parsed DACL into bytes, so it can be compared with an entry built
  // by make_ace.
  const auto entry = [&](std::uint32_t i) {
    const auto ace = *get_ace(dacl, i);
    return Bytes(ace.begin(), ace.end());
  };
  // Flags 0x13 and mask 0x1F01FF are the standard Windows values for inherited, object- and
  // container-inherit, and full file access.
  EXPECT_EQ(entry(0), make_ace(0, 0x13, 0x1F01FF, world.config.user_sid));
  EXPECT_EQ(entry(1), make_ace(0, 0x13, 0x1F01FF, local_system_sid()));
  // Owner and group are the user's, there exactly when asked for.
  for (const std::uint32_t asked : {kOwnerSecurityInformation, kGroupSecurityInformation,
                                    kOwnerSecurityInformation | kGroupSecurityInformation}) {
    const auto with =
        platform.get_security_info(*file, kSeFileObject, kDaclSecurityInformation | asked);
    // Each message carries the bits asked for, so a failure shows which combination broke.
    ASSERT_TRUE(with) << asked;
    const auto view = parse_security_descriptor(*with);
    ASSERT_TRUE(view) << asked;
    // Turns an optional SID part of the parsed descriptor into optional bytes, so that absent and
    // present can be compared with user_if's answer.
    const auto sid_of = [](std::optional<std::span<const std::uint8_t>> part) {
      return part ? std::optional<Bytes>(Bytes(part->begin(), part->end())) : std::nullopt;
    };
    const auto user_if = [&](std::uint32_t bit) {
      return (asked & bit) != 0 ? std::optional<Bytes>(world.config.user_sid) : std::nullopt;
    };
    EXPECT_EQ(sid_of(view->owner), user_if(kOwnerSecurityInformation)) << asked;
    EXPECT_EQ(sid_of(view->group), user_if(kGroupSecurityInformation)) << asked;
    // The DACL is the same whichever of owner and group is asked for as well.
    EXPECT_EQ(sid_of(view->dacl), Bytes(dacl.begin(), dacl.end())) << asked;
  }
  // Asking for the DACL alone leaves the owner out of the descriptor.
  EXPECT_FALSE(parse_security_descriptor(*descriptor)->owner);
  EXPECT_TRUE(platform.close_handle(*file));

  // A link opened without following is the link itself.
  const auto link = platform.create_file(u"C:\\l", 0x60080, 7, kOpenExisting, 0x2200000);
  ASSERT_TRUE(link);
  // With the open flags used above, the handle describes the link itself, not its target.
  EXPECT_EQ(platform.get_file_information_by_handle(*link)->attributes, kFileAttributeReparsePoint);
  EXPECT_TRUE(platform.close_handle(*link));
  // A directory needs backup semantics.
  EXPECT_EQ(platform.create_file(u"C:\\d", 0x60080, 7, kOpenExisting, 0),
            std::unexpected(kErrorAccessDenied));

  // An exclusive data open is a lock: a second one fails with a sharing violation.
  const auto live = platform.create_file(u"C:\\d\\live", kGenericWrite, 0, kCreateNew, 0);
  ASSERT_TRUE(live);
  // Share mode 0 on the first handle makes any second open of the same file fail, here with
  // kOpenAlways.
  EXPECT_EQ(platform.create_file(u"C:\\d\\live", kGenericWrite, 0, kOpenAlways, 0),
            std::unexpected(kErrorSharingViolation));
  // A create-new on the existing name reports that the file exists, even while the exclusive
  // handle is still open.
  EXPECT_EQ(platform.create_file(u"C:\\d\\live", kGenericWrite, 0, kCreateNew, 0),
            std::unexpected(kErrorAlreadyExists));
  EXPECT_TRUE(platform.close_handle(*live));
  // Once the exclusive handle is closed, the same open succeeds.
  const auto again = platform.create_file(u"C:\\d\\live", kGenericWrite, 0, kOpenAlways, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(platform.close_handle(*again));

  // Listings start with "." and ".."; the end is ERROR_NO_MORE_FILES.
  const auto first = platform.find_first_file(u"C:\\d\\*");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.name, u".");
  // find_next_file goes on from the search handle that find_first_file returned, one entry per
  // call.
  EXPECT_EQ(platform.find_next_file(first->search)->name, u"..");
  EXPECT_EQ(platform.find_next_file(first->search)->name, u"live");
  EXPECT_EQ(platform.find_next_file(first->search), std::unexpected(kErrorNoMoreFiles));
  EXPECT_TRUE(platform.find_close(first->search));

  // A DACL is stored canonically: revision 2, exactly as large as its entries.
  auto builder = AclBuilder::initialize(64, kAclRevisionDs);
  ASSERT_TRUE(builder->add_ace(make_ace(0, 0, 1, local_system_sid())));
  // kProtectedDaclSecurityInformation sets kSeDaclProtected in the stored descriptor, and the
  // expected descriptor carries it too.
  ASSERT_TRUE(platform.set_named_security_info(
      u"C:\\f", kSeFileObject, kDaclSecurityInformation | kProtectedDaclSecurityInformation,
      builder->bytes()));
  const std::vector<Bytes> aces = {make_ace(0, 0, 1, local_system_sid())};
  const Bytes expected_acl = make_acl(aces);
  EXPECT_EQ(
      *platform.get_named_security_info(u"C:\\f", kSeFileObject, kDaclSecurityInformation),
      make_security_descriptor(std::span<const std::uint8_t>(expected_acl), kSeDaclProtected));
}

TEST(SandboxSimulationWorld, NamedMutexesAcrossProcesses) {
  SimWorld world;
  SimulationPlatform platform(world.config);
  const std::u16string name = u"Global\\KavorAcl-S-1-5-21-1-2-3-1001";
  const auto mutex = platform.create_mutex(name);
  ASSERT_TRUE(mutex);
  // A freshly created mutex is not owned by its creator, so releasing it fails with
  // kErrorNotOwner.
  EXPECT_EQ(platform.release_mutex(*mutex), std::unexpected(kErrorNotOwner));
  EXPECT_EQ(platform.wait_for_single_object(*mutex, 0), kWaitObject0);
  // A second wait by the owner succeeds at once and counts as a second acquisition, so two
  // releases are needed.
  EXPECT_EQ(platform.wait_for_single_object(*mutex, 0), kWaitObject0) << "recursive";
  EXPECT_TRUE(std::filesystem::exists(world.root / "objects/mutex/KavorAcl-S-1-5-21-1-2-3-1001"));

  // Another process cannot own it meanwhile.
  const auto other_wait = [&](int milliseconds) {
    // The child opens the same mutex through its own platform on the same config. It exits with
    // the low byte of the wait result, or with 255 when the wait itself failed.
    const pid_t child = fork();
    if (child == 0) {
      SimulationPlatform other(world.config);
      const auto handle = other.create_mutex(name);
      const auto waited =
          other.wait_for_single_object(*handle, static_cast<std::uint32_t>(milliseconds));
      _exit(waited ? static_cast<int>(*waited & 0xFF) : 255);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WEXITSTATUS(status);
  };
  // The parent owns the mutex here, so the other process times out after 20 ms and exits with
  // kWaitTimeout's low byte.
  EXPECT_EQ(other_wait(20), static_cast<int>(kWaitTimeout & 0xFF));
  EXPECT_TRUE(platform.release_mutex(*mutex));
  EXPECT_EQ(other_wait(20), static_cast<int>(kWaitTimeout & 0xFF)) << "still owned once";
  EXPECT_TRUE(platform.release_mutex(*mutex));
  // The child gets the mutex at once (0 is the low byte of kWaitObject0) and exits without
  // releasing it.
  EXPECT_EQ(other_wait(0), 0) << "released: owned by the other process, which then dies";
  // The child's death leaves the mutex abandoned: the parent's next wait reports kWaitAbandoned
  // and still takes ownership, since the release that follows succeeds.
  EXPECT_EQ(platform.wait_for_single_object(*mutex, 0), kWaitAbandoned);
  EXPECT_TRUE(platform.release_mutex(*mutex));
  // After that release, the mutex is acquired normally again.
  EXPECT_EQ(platform.wait_for_single_object(*mutex, 0), kWaitObject0);
  EXPECT_TRUE(platform.close_handle(*mutex));
}

// SetSecurityInfo on a directory re-applies inheritance below it by the Windows rules;
// SetKernelObjectSecurity and SetNamedSecurityInfoW change their one object.
TEST(SandboxSimulationWorld, SetSecurityInfoReappliesInheritanceBelowADirectory) {
  SimWorld world;
  // p\plain never gets a DACL of its own, and p\link is a symlink inside p that points at a file
  // outside it.
  for (const char* file : {"p\\f", "p\\d\\g", "p\\plain", "p\\prot\\h", "outside"}) {
    world.make_file(file);
  }
  std::filesystem::create_symlink(world.on_disk("outside"), world.on_disk("p\\link"));
  SimulationPlatform platform(world.config);
  const Bytes user = *sid_from_string(kTestUserSid);
  const Bytes users = *sid_from_string("S-1-5-32-545");
  const Bytes x = *sid_from_string("S-1-5-32-546");
  const Bytes y = *sid_from_string("S-1-5-32-547");
  // own is an explicit full-access entry. stale carries flag 0x10, the inherited mark, like an
  // entry left by an earlier inheritance.
  const Bytes own = make_ace(kAccessAllowedAceType, 0, 0x1F01FF, user);
  const Bytes stale = make_ace(kAccessAllowedAceType, 0x10, 0x1, users);
  const auto descriptor = [&](const std::string& relative) {
    return *platform.get_named_security_info(to_wide_nul(SimWorld::drive(relative)), kSeFileObject,
                                             kDaclSecurityInformation);
  };
  const auto entries = [&](const std::string& relative) {
    const Bytes bytes = descriptor(relative);
    const auto dacl = *parse_security_descriptor(bytes)->dacl;
    std::vector<Bytes> aces;
    for (std::uint32_t i = 0; i < acl_size_information(dacl)->ace_count; ++i) {
      const auto ace = *get_ace(dacl, i);
      aces.emplace_back(ace.begin(), ace.end());
    }
    return aces;
  };
  const auto set = [&](const std::string& relative, const std::vector<Bytes>& aces,
                       std::uint32_t information = kDaclSecurityInformation) {
    ASSERT_TRUE(platform.set_named_security_info(to_wide_nul(SimWorld::drive(relative)),
                                                 kSeFileObject, information, make_acl(aces)));
  };
  // Every object except p, p\plain and p\prot gets own plus stale. p\prot gets the same entries,
  // but protected.
  for (const char* object : {"p\\f", "p\\d", "p\\d\\g", "p\\prot\\h", "outside"}) {
    set(object, {own, stale});
  }
  set("p\\prot", {own, stale}, kDaclSecurityInformation | kProtectedDaclSecurityInformation);
  // Snapshots taken after all the writes, to show afterwards that re-applying inheritance leaves
  // these three as they were.
  const Bytes untouched[] = {descriptor("p\\prot"), descriptor("p\\prot\\h"),
                             descriptor("outside")};

  // To files and directories; to files only; to the children only; not inherited.
  const auto allow = [](std::uint8_t flags, const Bytes& sid) {
    // One fixed mask for every entry, so that the entries differ only in their flags and SIDs.
    return make_ace(kAccessAllowedAceType, flags, 0x120089, sid);
  };
  const Bytes acl = make_acl(
      std::vector<Bytes>{allow(0x3, users), allow(0x1, x), allow(0x6, y), allow(0x0, user)});
  // A directory needs backup semantics to be opened. WRITE_DAC is asked for so that the DACL can
  // be set through this handle.
  const auto handle =
      platform.create_file(to_wide_nul(SimWorld::drive("p")), kReadControl | kWriteDac,
                           kFileShareRead, kOpenExisting, kFileFlagBackupSemantics);
  ASSERT_TRUE(handle);
  // Setting p's DACL by handle replaces every stale inherited entry below p and keeps the explicit
  // ones, with own first.
  ASSERT_TRUE(platform.set_security_info(*handle, kSeFileObject, kDaclSecurityInformation, acl));
  // On files the 0x3 and 0x1 entries arrive, flagged 0x10. y's 0x6 entry, which is for containers
  // and does not propagate, and the user's 0x0 entry do not arrive.
  EXPECT_EQ(entries("p\\f"), (std::vector<Bytes>{own, allow(0x10, users), allow(0x10, x)}));
  // On the subdirectory, users keep object- and container-inherit (0x13) and x arrives
  // inherit-only for files (0x19). y arrives with its flags cleared (0x10), so it goes no further,
  // as p\d\g shows.
  EXPECT_EQ(entries("p\\d"),
            (std::vector<Bytes>{own, allow(0x13, users), allow(0x19, x), allow(0x10, y)}));
  EXPECT_EQ(entries("p\\d\\g"), (std::vector<Bytes>{own, allow(0x10, users), allow(0x10, x)}));
  EXPECT_EQ(entries("p\\plain"), (std::vector<Bytes>{allow(0x10, users), allow(0x10, x)}))
      << "no DACL of its own: it follows its directory";
  EXPECT_EQ(descriptor("p\\prot"), untouched[0]) << "protected";
  EXPECT_EQ(descriptor("p\\prot\\h"), untouched[1]) << "below it, its own entries still hold";
  EXPECT_EQ(descriptor("outside"), untouched[2]) << "links are not followed";

  // The one object only.
  const Bytes before = descriptor("p\\f");
  // set_kernel_object_security by handle and set_named_security_info on p each change p alone: p\f
  // keeps what the earlier re-application gave it.
  ASSERT_TRUE(platform.set_kernel_object_security(*handle, kDaclSecurityInformation,
                                                  make_acl(std::vector<Bytes>{own})));
  set("p", {own});
  EXPECT_EQ(descriptor("p\\f"), before);
  EXPECT_EQ(entries("p"), std::vector<Bytes>{own});
  ASSERT_TRUE(platform.close_handle(*handle));
}

// The descriptor that holds exactly these entries, in the form the simulation keeps.
Bytes descriptor_with(const std::vector<Bytes>& aces) {
  // No owner, group or control flags are given, which matches reads that ask for the DACL only.
  const Bytes acl = make_acl(aces);
  return make_security_descriptor(std::span<const std::uint8_t>(acl));
}

// An object without a descriptor of its own reads, by handle and by path, as what it inherits by
// the Windows rules from the nearest directory above it that has one: a file takes the
// object-inherit entries, a directory the container-inherit ones with their flags (none after
// no-propagate) and the object-inherit ones as inherit-only, each marked inherited; a file one
// level further takes what that directory passes on. In a world without descriptors, and below
// a directory that passes nothing on, everything reads as the default DACL.
TEST(SandboxSimulationWorld, ObjectsWithoutADescriptorInheritFromTheirDirectory) {
  SimWorld world;
  // p and none\d\f exist without descriptors, and the drive root has none either, since
  // describe_drive is not called.
  world.make_directory("p");
  world.make_file("none\\d\\f");
  SimulationPlatform platform(world.config);
  const auto sid = [](int rid) { return *sid_from_string("S-1-5-32-" + std::to_string(rid)); };
  const auto allow = [&](std::uint8_t flags, std::uint32_t mask, int rid) {
    return make_ace(kAccessAllowedAceType, flags, mask, sid(rid));
  };
  const Bytes deny = make_ace(kAccessDeniedAceType, 0xB, 0x8, sid(548));  // inherit-only
  const auto denied = [&](std::uint8_t flags) {
    return make_ace(kAccessDeniedAceType, flags, 0x8, sid(548));
  };
  // Reads an object's descriptor both by handle and by path. A directory needs backup semantics to
  // be opened. A failed open returns two empty descriptors, so the comparison after it fails as
  // well.
  const auto read = [&](const std::u16string& path, bool directory) {
    const auto handle =
        platform.create_file(to_wide_nul(from_wide(path)), kReadControl, 7, kOpenExisting,
                             directory ? kFileFlagBackupSemantics : 0);
    EXPECT_TRUE(handle) << from_wide(path);
    if (!handle) return std::pair<Bytes, Bytes>{};
    auto by_handle = platform.get_security_info(*handle, kSeFileObject, kDaclSecurityInformation);
    EXPECT_TRUE(platform.close_handle(*handle));
    auto by_path = platform.get_named_security_info(to_wide_nul(from_wide(path)), kSeFileObject,
                                                    kDaclSecurityInformation);
    return std::pair{by_handle.value_or(Bytes{}), by_path.value_or(Bytes{})};
  };
  const Bytes fallback = platform.default_security_descriptor();
  for (const auto& [path, directory] :
       {std::pair{u"C:\\p", true}, {u"C:\\none\\d", true}, {u"C:\\none\\d\\f", false}}) {
    // Objects with no descriptor anywhere up to the root read as the default DACL, both by handle
    // and by path.
    EXPECT_EQ(read(path, directory), std::pair(fallback, fallback))
        << from_wide(path) << ": no descriptor up to the root";
  }

  // To files; to directories; to both; to both but not itself (a deny); to the next level only;
  // to nothing; to the directories of the next level; to the files of the next level.
  ASSERT_TRUE(platform.set_named_security_info(
      u"C:\\p", kSeFileObject, kDaclSecurityInformation,
      make_acl(std::vector<Bytes>{allow(0x1, 0x1, 545), allow(0x2, 0x2, 546), allow(0x3, 0x4, 547),
                                  deny, allow(0x7, 0x10, 549), allow(0x0, 0x20, 550),
                                  allow(0x6, 0x40, 551), allow(0x5, 0x80, 552)})));
  // none's only entry has flags 0, so it passes nothing on to none\d or to the file below it.
  ASSERT_TRUE(
      platform.set_named_security_info(u"C:\\none", kSeFileObject, kDaclSecurityInformation,
                                       make_acl(std::vector<Bytes>{allow(0x0, 0x1F01FF, 545)})));
  // f, d and d\g are created only after p's DACL has been set.
  const auto file = platform.create_file(u"C:\\p\\f", kGenericWrite, 7, kCreateNew, 0);
  ASSERT_TRUE(file);
  EXPECT_TRUE(platform.close_handle(*file));
  ASSERT_TRUE(platform.create_directory(u"C:\\p\\d", {}));
  const auto below = platform.create_file(u"C:\\p\\d\\g", kGenericWrite, 7, kCreateNew, 0);
  ASSERT_TRUE(below);
  EXPECT_TRUE(platform.close_handle(*below));
  struct Case {
    std::u16string path;
    bool directory;
    Bytes expected;
  };
  // f takes the object-inherit entries 545, 547, the deny, 549 and 552, each as 0x10. On d, 545
  // becomes inherit-only (0x19), 546 and 547 keep their container flags, the deny loses
  // inherit-only (0x13), and the no-propagate 549 and 551 arrive as plain 0x10. g keeps only what
  // d passes on to files.
  const Case cases[] = {
      {u"C:\\p\\f", false,
       descriptor_with({allow(0x10, 0x1, 545), allow(0x10, 0x4, 547), denied(0x10),
                        allow(0x10, 0x10, 549), allow(0x10, 0x80, 552)})},
      {u"C:\\p\\d", true,
       descriptor_with({allow(0x19, 0x1, 545), allow(0x12, 0x2, 546), allow(0x13, 0x4, 547),
                        denied(0x13), allow(0x10, 0x10, 549), allow(0x10, 0x40, 551)})},
      {u"C:\\p\\d\\g", false,
       descriptor_with({allow(0x10, 0x1, 545), allow(0x10, 0x4, 547), denied(0x10)})},
      {u"C:\\none\\d", true, fallback},
      {u"C:\\none\\d\\f", false, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.path, c.directory), std::pair(c.expected, c.expected)) << from_wide(c.path);
  }
}

// Three thousand directories without descriptors below one that has one: the bottom reads what
// the top passes down, without recursing as deep as the chain, through the handles opened on
// the way and again once the top's DACL has changed.
TEST(SandboxSimulationWorld, TheBottomOfADeepChainReadsWhatTheTopPassesOn) {
  SimWorld world;
  // Built with openat level by level: 3000 directories named d below top, and f at the bottom.
  world.make_deep_tree("top", 3000);
  SimulationPlatform platform(world.config);
  const Bytes users = *sid_from_string("S-1-5-32-545");
  const Bytes guests = *sid_from_string("S-1-5-32-546");
  const auto allow = [](std::uint8_t flags, std::uint32_t mask, const Bytes& sid) {
    return make_ace(kAccessAllowedAceType, flags, mask, sid);
  };
  const auto set_top = [&](const std::vector<Bytes>& aces) {
    ASSERT_TRUE(platform.set_named_security_info(u"C:\\top", kSeFileObject,
                                                 kDaclSecurityInformation, make_acl(aces)));
  };
  // To both, to files only, to the first level only.
  set_top({allow(0x3, 0x120089, users), allow(0x1, 0x1, guests), allow(0x7, 0x2, guests)});
  // The whole walk and every read run on a 64 KiB stack, which limits how deep any lookup below
  // may recurse.
  kavor::testing::run_on_small_stack(64 * 1024, [&] {
    auto directory = platform.create_file(u"C:\\top", kFileReadAttributes, 7, kOpenExisting,
                                          kFileFlagBackupSemantics);
    ASSERT_TRUE(directory);
    // Each level is opened relative to the previous handle, and the previous handle is then
    // closed, so only one directory handle stays open at a time.
    for (int i = 0; i < 3000; ++i) {
      const auto next = platform.open_relative(*directory, u"d", kReadControl, 7);
      ASSERT_TRUE(next) << i;
      EXPECT_TRUE(platform.close_handle(*directory));
      directory = next;
    }
    const auto file = platform.open_relative(*directory, u"f", kReadControl, 7);
    ASSERT_TRUE(file);
    const auto read = [&](Handle handle) {
      return platform.get_security_info(handle, kSeFileObject, kDaclSecurityInformation)
          .value_or(Bytes{});
    };
    // At the bottom, users keep 0x13 and the file-only guests entry is inherit-only (0x19), while
    // the first-level-only entry is gone. The file gets users and the file-only entry, both as
    // 0x10.
    EXPECT_EQ(read(*directory),
              descriptor_with({allow(0x13, 0x120089, users), allow(0x19, 0x1, guests)}));
    EXPECT_EQ(read(*file),
              descriptor_with({allow(0x10, 0x120089, users), allow(0x10, 0x1, guests)}));
    // Changing top's DACL while these handles are open shows up on the very next read through
    // them.
    set_top({allow(0x1, 0x1F01FF, users)});
    EXPECT_EQ(read(*directory), descriptor_with({allow(0x19, 0x1F01FF, users)}));
    EXPECT_EQ(read(*file), descriptor_with({allow(0x10, 0x1F01FF, users)}));
    EXPECT_TRUE(platform.close_handle(*file));
    EXPECT_TRUE(platform.close_handle(*directory));
  });
}

// What an open object without a descriptor of its own reads follows every change above it: a
// new DACL of an ancestor written by this platform, by another one in the process or by another
// process, and a move of its directory (on Windows a moved object keeps what it inherited).
TEST(SandboxSimulationWorld, AnOpenObjectFollowsChangesAboveIt) {
  SimWorld world;
  world.make_file("top\\mid\\f");
  world.make_directory("other");
  SimulationPlatform platform(world.config);
  const auto entry = [](std::uint32_t mask) {
    // Flags 0x3 pass the entry to files and directories, so the file two levels down reads it
    // marked inherited (0x10).
    return make_ace(kAccessAllowedAceType, 0x3, mask, *sid_from_string("S-1-5-32-545"));
  };
  const auto set = [&](Platform& writer, const char16_t* path, std::uint32_t mask) {
    return writer
        .set_named_security_info(path, kSeFileObject, kDaclSecurityInformation,
                                 make_acl(std::vector<Bytes>{entry(mask)}))
        .has_value();
  };
  // top and other get different masks, so the file's read shows which ancestor it currently
  // follows.
  ASSERT_TRUE(set(platform, u"C:\\top", 0x1));
  ASSERT_TRUE(set(platform, u"C:\\other", 0x2));
  const auto mid = platform.create_file(u"C:\\top\\mid", kReadControl, 7, kOpenExisting,
                                        kFileFlagBackupSemantics);
  ASSERT_TRUE(mid);
  // f is opened relative to mid's handle, not by its path.
  const auto file = platform.open_relative(*mid, u"f", kReadControl, 7);
  ASSERT_TRUE(file);
  const auto reads = [&](std::uint32_t mask) {
    const auto expected = descriptor_with(
        {make_ace(kAccessAllowedAceType, 0x10, mask, *sid_from_string("S-1-5-32-545"))});
    return platform.get_security_info(*file, kSeFileObject, kDaclSecurityInformation) == expected;
  };
  EXPECT_TRUE(reads(0x1));
  ASSERT_TRUE(set(platform, u"C:\\top", 0x4));
  EXPECT_TRUE(reads(0x4)) << "this platform";
  {
    // A second platform on the same config, in this process, writes the new DACL and then goes out
    // of scope.
    SimulationPlatform another(world.config);
    ASSERT_TRUE(set(another, u"C:\\top", 0x8));
  }
  EXPECT_TRUE(reads(0x8)) << "another platform";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SimulationPlatform elsewhere(world.config);
    // The child writes top's DACL through its own platform and reports success through its exit
    // status.
    _exit(set(elsewhere, u"C:\\top", 0x10) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(reads(0x10)) << "another process";
  // mid's handle is closed before the move, while the file's handle stays open across it.
  EXPECT_TRUE(platform.close_handle(*mid));
  ASSERT_TRUE(platform.move_file_ex(u"C:\\top\\mid", u"C:\\other\\mid", 0));
  // After the move, other is f's nearest ancestor with a DACL, so f reads mask 0x2.
  EXPECT_TRUE(reads(0x2)) << "moved";
  EXPECT_TRUE(platform.close_handle(*file));
}

// The access check reads inherited entries like explicit ones and passes over inherit-only
// ones: an inherit-only deny of listing refuses nothing on its own directory, while what
// inherits it below is refused (a file its data, a directory its listing); DELETE is refused
// when both the object and its directory inherit denials of it.
TEST(SandboxSimulationWorld, TheAccessCheckTakesInheritedEntriesButNotInheritOnlyOnes) {
  SimWorld world;
  world.make_file("io\\f");
  world.make_directory("io\\sub");
  world.make_file("del\\d\\f");
  SimulationPlatform platform(world.config);
  const Bytes user = *sid_from_string(kTestUserSid);
  const auto deny = [&](const char16_t* path, std::uint8_t flags, std::uint32_t mask) {
    ASSERT_TRUE(platform.set_named_security_info(
        path, kSeFileObject, kDaclSecurityInformation,
        make_acl(std::vector<Bytes>{make_ace(kAccessDeniedAceType, flags, mask, user)})));
  };
  // 0xB is object- and container-inherit plus inherit-only, so the deny applies below io but not
  // to io's own opens.
  deny(u"C:\\io", 0xB, kFileListDirectory);
  // 0x3 passes the deny of DELETE and FILE_DELETE_CHILD on to d and on to f, so f's DELETE is
  // denied by its own inherited entry and by d's.
  deny(u"C:\\del", 0x3, kDelete | kFileDeleteChild);
  const auto io = platform.create_file(u"C:\\io", kFileListDirectory, 7, kOpenExisting,
                                       kFileFlagBackupSemantics);
  ASSERT_TRUE(io) << "inherit-only";
  struct Case {
    std::u16string path;
    std::uint32_t access;
    bool refused;
  };
  // On f the inherited deny of kFileListDirectory covers the data read that GENERIC_READ asks for,
  // while attributes and READ_CONTROL stay open. On sub it refuses listing but not adding a file.
  const Case cases[] = {
      {u"C:\\io\\f", kGenericRead, true},
      {u"C:\\io\\f", kFileReadAttributes | kReadControl, false},
      {u"C:\\io\\sub", kFileListDirectory, true},
      {u"C:\\io\\sub", kFileAddFile, false},
      {u"C:\\del\\d\\f", kDelete, true},
      {u"C:\\del\\d\\f", kGenericWrite, false},
  };
  for (const auto& c : cases) {
    const std::string row = from_wide(c.path) + " " + std::to_string(c.access);
    // Each row is tried by path and then relative to its parent directory, and both must give the
    // same answer.
    const auto by_path = platform.create_file(to_wide_nul(from_wide(c.path)), c.access, 7,
                                              kOpenExisting, kFileFlagBackupSemantics);
    EXPECT_EQ(!by_path, c.refused) << row;
    if (by_path) {
      EXPECT_TRUE(platform.close_handle(*by_path));
    }
    // Splits at the last backslash: the part before it is the parent, opened with read attributes
    // only, and the rest is the name handed to open_relative.
    const auto slash = c.path.rfind(u'\\');
    const auto directory =
        platform.create_file(to_wide_nul(from_wide(c.path.substr(0, slash))), kFileReadAttributes,
                             7, kOpenExisting, kFileFlagBackupSemantics);
    ASSERT_TRUE(directory) << row;
    const auto relative = platform.open_relative(*directory, c.path.substr(slash + 1), c.access, 7);
    EXPECT_EQ(!relative, c.refused) << row << " relative";
    if (relative) {
      EXPECT_TRUE(platform.close_handle(*relative));
    }
    EXPECT_TRUE(platform.close_handle(*directory));
  }
  const auto listing = platform.find_first_file(u"C:\\io\\*");
  ASSERT_TRUE(listing) << "inherit-only";
  EXPECT_TRUE(platform.find_close(listing->search));
  // Listing sub is refused through the deny it inherits, while io's own listing just above was
  // not.
  EXPECT_EQ(platform.find_first_file(u"C:\\io\\sub\\*"), std::unexpected(kErrorAccessDenied));
  EXPECT_TRUE(platform.close_handle(*io));
}

// DELETE comes through the object's DACL or its directory's FILE_DELETE_CHILD, as on Windows: an
// open asking for it is refused only when both deny it (by entries of the user, of Everyone, of
// Authenticated Users or of OWNER RIGHTS, generic rights counting as the file rights they map
// to), whether the open goes by path, relative to the directory or by handle.
TEST(SandboxSimulationWorld, DeleteIsRefusedOnlyWhenTheObjectAndItsDirectoryDenyIt) {
  const Bytes user = *sid_from_string(kTestUserSid);
  const Bytes owner_rights = *sid_from_string("S-1-3-4");
  const Bytes everyone = *sid_from_string("S-1-1-0");
  const Bytes authenticated_users = *sid_from_string("S-1-5-11");
  const Bytes another_user = *sid_from_string("S-1-5-21-9-9-9-1001");
  struct Case {
    std::uint32_t object;
    std::uint32_t directory;
    const Bytes& sid;
    bool refused;
  };
  // DELETE denied on the object alone, or FILE_DELETE_CHILD denied on the directory alone, refuses
  // nothing. A directory that denies everything except FILE_DELETE_CHILD still lets DELETE
  // through. GENERIC_ALL on both refuses, and GENERIC_WRITE contains no DELETE.
  const Case cases[] = {
      {0, 0, user, false},
      {kDelete, 0, user, false},
      {0, kFileDeleteChild, user, false},
      {kDelete, kFileAllAccess & ~kFileDeleteChild, user, false},
      {kDelete, kFileDeleteChild, user, true},
      {kDelete, kFileDeleteChild, owner_rights, true},
      {kDelete, kFileDeleteChild, everyone, true},
      {kDelete, kFileDeleteChild, authenticated_users, true},
      {kDelete, kFileDeleteChild, another_user, false},
      {kGenericAll, kGenericAll, user, true},
      {kGenericAll, kGenericAll, everyone, true},
      {kGenericWrite, kGenericWrite, user, false},
  };
  for (const auto& c : cases) {
    // A fresh world for each case, since every case writes DACLs on the same names.
    SimWorld world;
    world.make_file("d\\f");
    SimulationPlatform platform(world.config);
    const auto deny = [&](const char16_t* path, std::uint32_t mask) {
      std::vector<Bytes> aces;
      // A mask of 0 writes an empty DACL, which here refuses nothing, as the first case shows.
      if (mask != 0) aces.push_back(make_ace(kAccessDeniedAceType, 0, mask, c.sid));
      ASSERT_TRUE(platform.set_named_security_info(path, kSeFileObject, kDaclSecurityInformation,
                                                   make_acl(aces)));
    };
    deny(u"C:\\d\\f", c.object);
    deny(u"C:\\d", c.directory);
    const std::string row =
        std::to_string(c.object) + " " + std::to_string(c.directory) + " " + sid_to_string(c.sid);
    // A refusal has to come as kErrorAccessDenied, not as some other failure.
    const auto check = [&](WinResult<Handle> opened, const char* how) {
      EXPECT_EQ(!opened, c.refused) << row << " " << how;
      if (opened) {
        EXPECT_TRUE(platform.close_handle(*opened));
      } else {
        EXPECT_EQ(opened.error(), kErrorAccessDenied) << row << " " << how;
      }
    };
    check(platform.create_file(u"C:\\d\\f", kDelete, kFileShareRead, kOpenExisting, 0), "path");
    const auto directory = platform.create_file(u"C:\\d", kFileReadAttributes, kFileShareRead,
                                                kOpenExisting, kFileFlagBackupSemantics);
    ASSERT_TRUE(directory);
    check(platform.open_relative(*directory, u"f", kDelete | kFileReadAttributes, kFileShareRead),
          "relative");
    // Opened for attributes only, then reopened asking for DELETE, so that the check also runs
    // when access is asked for by handle.
    const auto attributes = platform.open_relative(*directory, u"f", kFileReadAttributes, 0);
    ASSERT_TRUE(attributes) << row;
    check(platform.reopen_file(*attributes, kDelete, kFileShareRead, 0), "reopened");
    EXPECT_TRUE(platform.close_handle(*attributes));
    EXPECT_TRUE(platform.close_handle(*directory));
  }
}

// The user half of one path of an access check (AccessCheck) follows the rule by which the
// simulation refuses the user's opens: what the DACL's entries of the user, of Everyone and of
// Authenticated Users (but READ_CONTROL and WRITE_DAC, which the owner keeps) and of OWNER
// RIGHTS deny, generic rights counting as the file rights they map to, and what an entry that
// cannot be evaluated could name; allows change nothing. One descriptor is one path: a DELETE
// denied by it is refused whatever a directory grants. As on Windows, a descriptor without an
// owner or a group fails the call.
TEST(SandboxSimulationWorld, UserHalfOfAnAccessCheck) {
  SimWorld world;
  SimulationPlatform platform(world.config);
  const Bytes user = *sid_from_string(kTestUserSid);
  const Bytes owner_rights = *sid_from_string("S-1-3-4");
  const Bytes everyone = *sid_from_string("S-1-1-0");
  const Bytes authenticated_users = *sid_from_string("S-1-5-11");
  const Bytes another_user = *sid_from_string("S-1-5-21-9-9-9-1001");
  const Bytes restricted = *sid_from_string("S-1-15-2-2");
  // Entries default to flags 0: explicit, and applying to the object itself.
  const auto deny = [](const Bytes& sid, std::uint32_t mask, std::uint8_t flags = 0) {
    return make_ace(kAccessDeniedAceType, flags, mask, sid);
  };
  // Rights not defined elsewhere in this file, with their standard Windows values.
  constexpr std::uint32_t kGenericExecute = 0x20000000;
  constexpr std::uint32_t kFileReadData = 0x1;
  constexpr std::uint32_t kFileWriteData = 0x2;
  constexpr std::uint32_t kFileExecute = 0x20;
  const struct {
    const char* name;
    std::vector<Bytes> aces;
    std::uint32_t right;
    bool granted;
  } cases[] = {
      {"no entries", {}, kDelete, true},
      {"the user's deny", {deny(user, kDelete)}, kDelete, false},
      {"the user's deny of another right", {deny(user, kFileDeleteChild)}, kDelete, true},
      {"FILE_DELETE_CHILD denied", {deny(user, kFileDeleteChild)}, kFileDeleteChild, false},
      {"OWNER RIGHTS", {deny(owner_rights, kDelete)}, kDelete, false},
      {"the owner keeps READ_CONTROL", {deny(user, kReadControl | kWriteDac)}, kReadControl, true},
      {"unless OWNER RIGHTS denies it", {deny(owner_rights, kReadControl)}, kReadControl, false},
      {"inherit-only", {deny(user, kDelete, kInheritOnlyAce | kObjectInheritAce)}, kDelete, true},
      {"inherited", {deny(user, kDelete, kInheritedAce)}, kDelete, false},
      {"another SID", {deny(restricted, kDelete)}, kDelete, true},
      {"another user", {deny(another_user, kFileDeleteChild)}, kFileDeleteChild, true},
      {"Everyone", {deny(everyone, kFileDeleteChild)}, kFileDeleteChild, false},
      {"Authenticated Users", {deny(authenticated_users, kDelete)}, kDelete, false},
      {"the owner keeps READ_CONTROL against Everyone",
       {deny(everyone, kReadControl)},
       kReadControl,
       true},
      {"GENERIC_ALL", {deny(user, kGenericAll)}, kFileDeleteChild, false},
      {"GENERIC_ALL of Everyone", {deny(everyone, kGenericAll)}, kDelete, false},
      {"GENERIC_WRITE names no DELETE", {deny(user, kGenericWrite)}, kDelete, true},
      {"GENERIC_WRITE names FILE_WRITE_DATA", {deny(user, kGenericWrite)}, kFileWriteData, false},
      {"GENERIC_READ names FILE_READ_DATA", {deny(user, kGenericRead)}, kFileReadData, false},
      {"GENERIC_EXECUTE names FILE_EXECUTE", {deny(user, kGenericExecute)}, kFileExecute, false},
      {"GENERIC_EXECUTE names no FILE_DELETE_CHILD",
       {deny(user, kGenericExecute)},
       kFileDeleteChild,
       true},
      {"an allow after the deny",
       {deny(user, kDelete), make_ace(kAccessAllowedAceType, 0, kDelete, user)},
       kDelete,
       false},
      {"a conditional deny",
       {conditional_ace(kAccessDeniedCallbackAceType, kDelete, user)},
       kDelete,
       false},
      {"an object deny",
       {object_ace(kAccessDeniedObjectAceType, kDelete, user, kObjectTypePresent)},
       kDelete,
       false},
      {"a conditional allow",
       {conditional_ace(kAccessAllowedCallbackAceType, kDelete, user)},
       kDelete,
       true},
      {"an unknown type", {make_ace(0x11, 0, kDelete, user)}, kDelete, false},
      {"an unknown type naming another right",
       {make_ace(0x11, 0, kFileDeleteChild, user)},
       kDelete,
       true},
      {"an unknown type naming GENERIC_ALL",
       {make_ace(0x11, 0, kGenericAll, user)},
       kDelete,
       false},
      {"an unreadable SID", {deny(Bytes{1, 5, 0, 0}, kDelete)}, kDelete, false},
      {"an allow whose SID cannot be read",
       {make_ace(kAccessAllowedAceType, 0, kDelete, Bytes{1, 5, 0, 0})},
       kDelete,
       false},
  };
  // access_check needs an owner and a group. Both are the user here, so only the DACL differs
  // between cases.
  const auto with_owner_and_group = [&](std::optional<std::span<const std::uint8_t>> dacl) {
    return make_security_descriptor(dacl, 0, user, user);
  };
  for (const auto& c : cases) {
    const Bytes acl = make_acl(c.aces);
    // Comparing with a plain bool expects the call to succeed with that value.
    EXPECT_EQ(platform.access_check(with_owner_and_group(acl), c.right), c.granted) << c.name;
  }
  // A null DACL denies nothing, so DELETE is granted.
  EXPECT_EQ(platform.access_check(with_owner_and_group(std::nullopt), kDelete), true)
      << "a null DACL";
  // A few bytes that do not form a descriptor fail the call instead of yielding false.
  EXPECT_EQ(platform.access_check(Bytes{1, 0, 4, 0x80}, kDelete),
            std::unexpected(kErrorInvalidSecurityDescriptor));
  // Without an owner or a group the call fails, whatever the DACL.
  const Bytes empty = make_acl({});
  const std::span<const std::uint8_t> sid(user);
  // Owner only, group only, and neither, each over an empty DACL.
  for (const auto& [owner, group] :
       {std::pair{std::optional(sid), std::optional<std::span<const std::uint8_t>>()},
        std::pair{std::optional<std::span<const std::uint8_t>>(), std::optional(sid)},
        std::pair{std::optional<std::span<const std::uint8_t>>(),
                  std::optional<std::span<const std::uint8_t>>()}}) {
    EXPECT_EQ(platform.access_check(make_security_descriptor(empty, 0, owner, group), kDelete),
              std::unexpected(kErrorInvalidSecurityDescriptor))
        << "owner " << owner.has_value() << ", group " << group.has_value();
  }
}

// A directory is renamed only while no handle is open on anything below it (a file two levels
// down, a directory one level down); handles of the directory itself, of its parent or of the
// target do not count.
TEST(SandboxSimulationWorld, ADirectoryWithAHandleOpenBelowItIsNotRenamed) {
  SimWorld world;
  world.make_file("d\\e\\f");
  world.make_directory("to");
  SimulationPlatform platform(world.config);
  // All three share modes are given, so these opens never conflict with each other. Backup
  // semantics lets the directories and the file be opened the same way.
  const auto open = [&](const char16_t* path, std::uint32_t access) {
    const auto opened =
        platform.create_file(path, access, kFileShareRead | kFileShareWrite | kFileShareDelete,
                             kOpenExisting, kFileFlagBackupSemantics);
    EXPECT_TRUE(opened);
    return opened.value_or(kNullHandle);
  };
  // moved asks for DELETE on d. target asks for the rights to add files and subdirectories to the
  // new parent.
  const Handle moved = open(u"C:\\d", kDelete | kFileReadAttributes);
  const Handle target = open(u"C:\\to", kFileAddFile | kFileAddSubdirectory);
  const Handle parent = open(u"C:\\", kFileReadAttributes);
  const Handle same = open(u"C:\\d", kFileReadAttributes);
  for (const char16_t* below : {u"C:\\d\\e\\f", u"C:\\d\\e"}) {
    // A handle open two levels below d, and then one open one level below it, each block the
    // rename. Closing the handle lifts the block for the next round.
    const Handle inside = open(below, kFileReadAttributes);
    EXPECT_EQ(platform.rename_by_handle(moved, target, u"d"), std::unexpected(kErrorAccessDenied));
    EXPECT_TRUE(platform.close_handle(inside));
  }
  // With only d's own handles, its parent's and the target's open, the rename succeeds and carries
  // the whole tree along.
  EXPECT_TRUE(platform.rename_by_handle(moved, target, u"d"));
  EXPECT_TRUE(std::filesystem::exists(world.on_disk("to\\d\\e\\f")));
  for (const Handle handle : {moved, target, parent, same})
    EXPECT_TRUE(platform.close_handle(handle));
}

TEST(SandboxSimulationWorld, RemovalsAndTheWindowsDirectory) {
  SimWorld world;
  world.make_file("d\\f");
  SimulationPlatform platform(world.config);
  // A non-empty directory is not removed, and delete_file refuses a directory with
  // kErrorAccessDenied.
  EXPECT_EQ(platform.remove_directory(u"C:\\d"), std::unexpected(kErrorDirNotEmpty));
  EXPECT_EQ(platform.delete_file(u"C:\\d"), std::unexpected(kErrorAccessDenied));
  EXPECT_TRUE(platform.delete_file(u"C:\\d\\f"));
  // A second delete of the same file finds nothing.
  EXPECT_EQ(platform.delete_file(u"C:\\d\\f"), std::unexpected(kErrorFileNotFound));
  EXPECT_TRUE(platform.remove_directory(u"C:\\d"));
  EXPECT_FALSE(std::filesystem::exists(world.on_disk("d")));

  // 32768 units hold any Windows path, and the returned length leaves out the NUL.
  std::u16string buffer(32768, u'\0');
  const auto length = platform.get_windows_directory(buffer);
  ASSERT_TRUE(length);
  EXPECT_EQ(buffer.substr(0, *length), u"C:\\Windows");
  // C:\Windows is 10 units, so a 10-unit buffer gets 11 back: the size needed including the NUL.
  std::u16string small(10, u'\0');
  EXPECT_EQ(platform.get_windows_directory(small), 11U);
}

}  // namespace
}  // namespace kavor::sandbox
