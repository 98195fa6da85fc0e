#include "platform/linux/simulation_platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kavor::sandbox {
namespace {

TEST(SandboxSimulation, HandlesNameLinuxDescriptors) {
  EXPECT_EQ(simulated_handle_for_descriptor(0), Handle{4});
  EXPECT_EQ(simulated_handle_for_descriptor(4), Handle{20});
  EXPECT_EQ(simulated_descriptor_for_handle(24), 5);
  EXPECT_FALSE(simulated_descriptor_for_handle(0));
  EXPECT_FALSE(simulated_descriptor_for_handle(22));
  EXPECT_FALSE(simulated_descriptor_for_handle(kInvalidHandleValue));
  EXPECT_FALSE(simulated_descriptor_for_handle(Handle{1} << 40));
}

TEST(SandboxSimulation, DecodesTheBlockFromHex) {
  EXPECT_EQ(decode_hex("00ff0A"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x0A}));
  EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(decode_hex("0"));
  EXPECT_FALSE(decode_hex("0g"));
  EXPECT_FALSE(decode_hex(" 00"));

  SimulationPlatform platform{SimulationConfig{}};
  ASSERT_EQ(setenv(kSimulationDescriptorBlockVariable, "0100000001", 1), 0);
  StartupReserved info = platform.get_startup_info();
  EXPECT_EQ(info.cb_reserved2, 5U);
  ASSERT_TRUE(info.lp_reserved2);
  EXPECT_EQ(info.lp_reserved2->at(4), 1U);
  ASSERT_EQ(setenv(kSimulationDescriptorBlockVariable, std::string(2 * 65536, 'a').c_str(), 1), 0);
  info = platform.get_startup_info();
  EXPECT_FALSE(info.lp_reserved2);
  ASSERT_EQ(unsetenv(kSimulationDescriptorBlockVariable), 0);
  EXPECT_FALSE(platform.get_startup_info().lp_reserved2);
}

TEST(SandboxSimulation, DuplicatesReadsWritesAndCloses) {
  SimulationPlatform platform{SimulationConfig{}};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Handle self = platform.get_current_process();
  const auto reader = platform.duplicate_handle(self, simulated_handle_for_descriptor(fds[0]), self,
                                                0, false, kDuplicateSameAccess);
  const auto writer = platform.duplicate_handle(self, simulated_handle_for_descriptor(fds[1]), self,
                                                0, true, kDuplicateSameAccess);
  ASSERT_TRUE(reader && writer);
  const int reader_fd = *simulated_descriptor_for_handle(*reader);
  const int writer_fd = *simulated_descriptor_for_handle(*writer);
  EXPECT_GE(reader_fd, 10);
  EXPECT_NE(fcntl(reader_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(writer_fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fds[0]);
  close(fds[1]);

  const std::string text = "abc";
  EXPECT_EQ(platform.write_file(*writer,
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 3)),
            3U);
  EXPECT_TRUE(platform.close_handle(*writer));
  std::uint8_t buffer[8];
  EXPECT_EQ(platform.read_file(*reader, buffer), 3U);
  // The end of a pipe's data is a broken pipe, as on Windows.
  EXPECT_EQ(platform.read_file(*reader, buffer), std::unexpected(kErrorBrokenPipe));
  EXPECT_TRUE(platform.close_handle(*reader));

  // A closed descriptor, another process or other options name nothing.
  EXPECT_EQ(platform.duplicate_handle(self, *reader, self, 0, false, kDuplicateSameAccess),
            std::unexpected(kErrorInvalidHandle));
  EXPECT_FALSE(platform.duplicate_handle(0x40, simulated_handle_for_descriptor(2), self, 0, false,
                                         kDuplicateSameAccess));
  EXPECT_FALSE(
      platform.duplicate_handle(self, simulated_handle_for_descriptor(2), self, 0, false, 0));

  // Writing to a pipe without reader fails instead of raising SIGPIPE.
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(platform.write_file(simulated_handle_for_descriptor(fds[1]),
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 3)),
            std::unexpected(kErrorNoData));
  close(fds[1]);
}

TEST(SandboxSimulation, EndOfAFileReadsAsZeroBytes) {
  SimulationPlatform platform{SimulationConfig{}};
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::uint8_t buffer[4];
  EXPECT_EQ(platform.read_file(simulated_handle_for_descriptor(fileno(file)), buffer), 0U);
  std::fclose(file);
}

}  // namespace
}  // namespace kavor::sandbox
