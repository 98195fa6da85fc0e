/*
 * Test doubles for the Platform interface. UnimplementedPlatform answers every call that returns a
 * result or status with ERROR_CALL_NOT_IMPLEMENTED, and the rest with empty or invalid values, so
 * a subclass overrides only what a test exercises. FakePlatform maps handles to shared Channel
 * objects. duplicate_handle makes a new handle on the same Channel, read_file and write_file
 * consume and record bytes there, and close_handle drops the handle and logs the call. give_block
 * installs a descriptor block, returned by get_startup_info, whose descriptors 4 and 5 are backed
 * by the result and policy channels. Tests inspect the public fields afterwards.
 */
#pragma once
// Test doubles of the platform: a base whose every operation fails as not implemented, and a
// fake of the handles and channels that the main flow uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/descriptor_block.hpp"
#include "platform/platform.hpp"

namespace kavor::sandbox {

// Every operation fails with ERROR_CALL_NOT_IMPLEMENTED; tests override what they need.
class UnimplementedPlatform : public Platform {
 public:
  // One error value converts to the error side of any WinResult or WinStatus, so each override
  // below returns it unchanged.
  static constexpr std::unexpected<std::uint32_t> kNo{kErrorCallNotImplemented};

  // No reserved block, so any descriptor lookup through it fails.
  StartupReserved get_startup_info() override { return {}; }
  Handle get_current_process() override { return kInvalidHandleValue; }
  void exit_process(std::uint32_t) override {}
  void delete_proc_thread_attribute_list(AttributeList) override {}
  WinResult<Handle> duplicate_handle(Handle, Handle, Handle, std::uint32_t, bool,
                                     std::uint32_t) override {
    return kNo;
  }
  WinResult<std::uint32_t> read_file(Handle, std::span<std::uint8_t>) override { return kNo; }
  WinResult<std::uint32_t> write_file(Handle, std::span<const std::uint8_t>) override {
    return kNo;
  }
  WinStatus flush_file_buffers(Handle) override { return kNo; }
  WinStatus close_handle(Handle) override { return kNo; }
  WinResult<Handle> get_std_handle(std::uint32_t) override { return kNo; }
  WinResult<Handle> create_file(std::u16string_view, std::uint32_t, std::uint32_t, std::uint32_t,
                                std::uint32_t) override {
    return kNo;
  }
  WinResult<std::uint32_t> get_file_attributes(std::u16string_view) override { return kNo; }
  WinResult<FileInformation> get_file_information_by_handle(Handle) override { return kNo; }
  WinResult<std::uint32_t> get_final_path_name_by_handle(Handle, std::span<char16_t>,
                                                         std::uint32_t) override {
    return kNo;
  }
  WinResult<FindFirst> find_first_file(std::u16string_view) override { return kNo; }
  WinResult<FindData> find_next_file(Handle) override { return kNo; }
  WinStatus find_close(Handle) override { return kNo; }
  WinStatus move_file_ex(std::u16string_view, std::u16string_view, std::uint32_t) override {
    return kNo;
  }
  WinStatus create_directory(std::u16string_view, std::span<const std::uint8_t>) override {
    return kNo;
  }
  WinStatus remove_directory(std::u16string_view) override { return kNo; }
  WinStatus delete_file(std::u16string_view) override { return kNo; }
  WinResult<std::uint32_t> get_windows_directory(std::span<char16_t>) override { return kNo; }
  WinResult<Handle> create_mutex(std::u16string_view) override { return kNo; }
  WinStatus release_mutex(Handle) override { return kNo; }
  WinResult<std::uint32_t> wait_for_single_object(Handle, std::uint32_t) override { return kNo; }
  WinStatus sleep(std::uint32_t) override { return kNo; }
  WinResult<Handle> open_job_object(std::uint32_t, bool, std::u16string_view) override {
    return kNo;
  }
  WinStatus terminate_job_object(Handle, std::uint32_t) override { return kNo; }
  WinResult<JobBasicAccounting> query_information_job_object(Handle) override { return kNo; }
  WinResult<Handle> create_job_object(std::u16string_view) override { return kNo; }
  WinStatus set_information_job_object(Handle, std::uint32_t,
                                       std::span<const std::uint8_t>) override {
    return kNo;
  }
  WinStatus assign_process_to_job_object(Handle, Handle) override { return kNo; }
  WinResult<bool> is_process_in_job(Handle, Handle) override { return kNo; }
  WinResult<Handle> create_private_namespace(std::u16string_view, std::span<const std::uint8_t>,
                                             std::span<const std::uint8_t>) override {
    return kNo;
  }
  WinStatus close_private_namespace(Handle) override { return kNo; }
  WinStatus initialize_proc_thread_attribute_list(AttributeList, std::uint32_t,
                                                  std::size_t& size) override {
    // The size out parameter is given a defined value even though the call fails.
    size = 0;
    return kNo;
  }
  WinStatus update_proc_thread_attribute(AttributeList, std::uint64_t, const void*,
                                         std::size_t) override {
    return kNo;
  }
  WinResult<ProcessInformation> create_process(std::u16string_view, std::span<char16_t>, bool,
                                               std::uint32_t, std::span<const char16_t>,
                                               std::u16string_view, const StartupInfoEx&) override {
    return kNo;
  }
  WinStatus terminate_process(Handle, std::uint32_t) override { return kNo; }
  WinResult<std::uint32_t> resume_thread(Handle) override { return kNo; }
  WinResult<std::uint32_t> get_exit_code_process(Handle) override { return kNo; }
  WinResult<std::uint32_t> get_process_mitigation_policy(Handle, std::uint32_t) override {
    return kNo;
  }
  WinResult<std::u16string> get_environment_variable(std::u16string_view) override { return kNo; }
  WinResult<Bytes> get_security_info(Handle, std::uint32_t, std::uint32_t) override { return kNo; }
  WinStatus set_security_info(Handle, std::uint32_t, std::uint32_t,
                              std::span<const std::uint8_t>) override {
    return kNo;
  }
  WinResult<Bytes> get_named_security_info(std::u16string_view, std::uint32_t,
                                           std::uint32_t) override {
    return kNo;
  }
  WinStatus set_named_security_info(std::u16string_view, std::uint32_t, std::uint32_t,
                                    std::span<const std::uint8_t>) override {
    return kNo;
  }
  WinResult<Handle> open_process_token(Handle, std::uint32_t) override { return kNo; }
  WinStatus get_token_information(Handle, std::uint32_t, std::span<std::uint8_t>,
                                  std::uint32_t&) override {
    return kNo;
  }
  WinStatus bcrypt_gen_random(std::span<std::uint8_t>, std::uint32_t) override { return kNo; }
  WinResult<Bytes> create_app_container_profile(std::u16string_view, std::u16string_view,
                                                std::u16string_view) override {
    return kNo;
  }
  WinResult<Bytes> derive_app_container_sid_from_app_container_name(std::u16string_view) override {
    return kNo;
  }
  WinStatus delete_app_container_profile(std::u16string_view) override { return kNo; }
  WinResult<DerivedCapabilitySids> derive_capability_sids_from_name(std::u16string_view) override {
    return kNo;
  }
  WinResult<Handle> open_relative(Handle, std::u16string_view, std::uint32_t,
                                  std::uint32_t) override {
    return kNo;
  }
  WinResult<Handle> reopen_file(Handle, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return kNo;
  }
  WinResult<std::vector<FindData>> list_directory_by_handle(Handle) override { return kNo; }
  WinStatus set_file_disposition(Handle, std::uint32_t) override { return kNo; }
  WinStatus rename_by_handle(Handle, Handle, std::u16string_view) override { return kNo; }
  WinResult<std::vector<std::uint32_t>> query_job_process_ids(Handle) override { return kNo; }
  WinResult<Handle> open_process(std::uint32_t, std::uint32_t) override { return kNo; }
  WinResult<std::uint64_t> get_process_creation_time(Handle) override { return kNo; }
  WinResult<std::uint64_t> get_system_time_as_file_time() override { return kNo; }
  WinResult<bool> compare_string_ordinal(std::u16string_view, std::u16string_view, bool) override {
    return kNo;
  }
  WinStatus set_kernel_object_security(Handle, std::uint32_t,
                                       std::span<const std::uint8_t>) override {
    return kNo;
  }
  WinResult<bool> access_check(std::span<const std::uint8_t>, std::uint32_t) override {
    return kNo;
  }
};

// One object behind handles: what it yields when read and what was written to it.
struct Channel {
  std::string input;
  // Index of the next input byte read_file hands out; it is shared by every handle on this
  // channel.
  std::size_t position = 0;
  bool pipe = true;                       // the end of the data is a broken pipe
  std::deque<std::uint32_t> read_errors;  // returned before any data
  // Returned once the input is used up, before the broken-pipe check; it is never cleared, so
  // every later read fails the same way.
  std::optional<std::uint32_t> fail_after_data;
  // Largest buffer any read asked for, kept across calls so tests can check the read size.
  std::size_t largest_request = 0;
  // Bytes write_file accepted, appended in call order.
  std::string output;
  std::deque<WinResult<std::uint32_t>> write_script;  // overrides the next writes; a value
                                                      // caps the bytes taken
};

class FakePlatform final : public UnimplementedPlatform {
 public:
  static constexpr Handle kStdout = 0x1000;
  static constexpr Handle kStderr = 0x1004;
  // Shares the value of kInvalidHandleValue; duplicate_handle expects it as both the source and
  // the target process.
  static constexpr Handle kSelf = kInvalidHandleValue;

  // Standard output and error exist from the start, so out() and err() can read them.
  FakePlatform() {
    add(kStdout);
    add(kStderr);
  }

  // Registers a new channel, replacing any earlier one under the same handle; the returned pointer
  // lets a test load input or read output even after every handle to it is closed.
  std::shared_ptr<Channel> add(Handle handle) {
    auto channel = std::make_shared<Channel>();
    open_[handle] = channel;
    return channel;
  }

  // Descriptors 0 to count-1 open; 4 and 5 get channels.
  void give_block(std::uint32_t count = 6) {
    std::vector<DescriptorEntry> entries;
    // Handle 0x200 + 4 * i gives 0x210 to descriptor 4 and 0x214 to descriptor 5, the handles
    // given channels below. With count below 6, those channels exist but no descriptor refers to
    // them.
    for (std::uint32_t i = 0; i < count; ++i) entries.push_back({0x09, 0x200 + 4 * Handle{i}});
    block = build_descriptor_block(entries);
    result = add(0x210);
    policy = add(0x214);
  }

  StartupReserved get_startup_info() override {
    // Without a block this behaves like the base and returns empty info.
    if (!block) return {};
    // The size field is the block's full length cast to 16 bits.
    return {static_cast<std::uint16_t>(block->size()), *block};
  }
  Handle get_current_process() override { return kSelf; }
  WinResult<Handle> duplicate_handle(Handle source_process, Handle source, Handle target_process,
                                     std::uint32_t access, bool inherit,
                                     std::uint32_t options) override {
    // Checks the call shape the main flow uses: within the current process, same access, not
    // inheritable.
    EXPECT_EQ(source_process, kSelf);
    EXPECT_EQ(target_process, kSelf);
    EXPECT_EQ(access, 0U);
    EXPECT_FALSE(inherit);
    EXPECT_EQ(options, kDuplicateSameAccess);
    // Listed sources fail with code 5 before the handle is even looked up.
    if (failing_duplicates.contains(source)) return std::unexpected(5U);
    const auto found = open_.find(source);
    if (found == open_.end()) return std::unexpected(kErrorInvalidHandle);
    // Handles count up from 0x8004 in steps of 4, then 0x8008 and so on.
    const Handle duplicate = next_handle_ += 4;
    // The duplicate shares the channel, so reads through either handle advance the same position.
    open_[duplicate] = found->second;
    duplicates.insert(duplicate);
    return duplicate;
  }
  WinResult<std::uint32_t> read_file(Handle file, std::span<std::uint8_t> buffer) override {
    // at() throws for an unknown or closed handle, which fails the test with an exception instead
    // of a Windows error.
    auto& channel = *open_.at(file);
    channel.largest_request = std::max(channel.largest_request, buffer.size());
    // Queued errors come first, one per call, even while data remains.
    if (!channel.read_errors.empty()) {
      const auto error = channel.read_errors.front();
      channel.read_errors.pop_front();
      return std::unexpected(error);
    }
    // The bytes left, capped by the buffer: with 10 input bytes, position 8 and a 4-byte buffer, n
    // is 2.
    const std::size_t n = std::min(buffer.size(), channel.input.size() - channel.position);
    // At the end of the data, fail_after_data wins, then a pipe reports a broken pipe, and
    // otherwise 0 bytes signals end of file.
    if (n == 0) {
      if (channel.fail_after_data) return std::unexpected(*channel.fail_after_data);
      if (channel.pipe) return std::unexpected(kErrorBrokenPipe);
      return 0U;
    }
    std::copy_n(channel.input.data() + channel.position, n, buffer.data());
    channel.position += n;
    return static_cast<std::uint32_t>(n);
  }
  WinResult<std::uint32_t> write_file(Handle file, std::span<const std::uint8_t> bytes) override {
    auto& channel = *open_.at(file);
    std::size_t take = bytes.size();
    // A scripted error is returned with nothing written. A scripted value caps the bytes taken: a
    // 10-byte write against a step of 3 appends and reports 3, leaving the caller to write the
    // rest.
    if (!channel.write_script.empty()) {
      const auto step = channel.write_script.front();
      channel.write_script.pop_front();
      if (!step) return step;
      take = std::min<std::size_t>(take, *step);
    }
    channel.output.append(reinterpret_cast<const char*>(bytes.data()), take);
    return static_cast<std::uint32_t>(take);
  }
  WinStatus close_handle(Handle handle) override {
    // Every attempt is logged, including attempts on unknown or already closed handles, which then
    // fail.
    closed.push_back(handle);
    if (open_.erase(handle) != 1) return std::unexpected(kErrorInvalidHandle);
    return {};
  }
  WinResult<Handle> get_std_handle(std::uint32_t which) override {
    // Only standard output and error exist; any other selector fails.
    if (which == kStdOutputHandle) return kStdout;
    if (which == kStdErrorHandle) return kStderr;
    return std::unexpected(kErrorInvalidHandle);
  }
  // Records the code instead of ending the test process; a second call overwrites it.
  void exit_process(std::uint32_t exit_code) override { exited_with = exit_code; }

  // Throws if the standard output handle was closed, because its channel is then gone from the
  // map.
  std::string out() const { return open_.at(kStdout)->output; }
  std::string err() const { return open_.at(kStderr)->output; }

  // Block that get_startup_info returns; set by give_block or directly by a test.
  std::optional<std::vector<std::uint8_t>> block;
  // Channels behind descriptors 4 and 5 after give_block; null before it is called.
  std::shared_ptr<Channel> result;
  std::shared_ptr<Channel> policy;
  // Source handles whose duplication fails.
  std::set<Handle> failing_duplicates;
  // Every handle duplicate_handle created, kept after it is closed.
  std::set<Handle> duplicates;
  // Every handle passed to close_handle, in call order.
  std::vector<Handle> closed;
  // Exit code from the last exit_process call; empty if exit_process was never called.
  std::optional<std::uint32_t> exited_with;

 private:
  // Live handles; several may point to one channel.
  std::map<Handle, std::shared_ptr<Channel>> open_;
  Handle next_handle_ = 0x8000;
};

}  // namespace kavor::sandbox
