// Smoke test of kavor_sandbox.exe's entry path: starts it the way the runner of tool handlers
// does, with a C-runtime descriptor block in the start-up information, and checks the probe
// reply, the exit statuses and the result written on descriptor 4.
//
// usage: kavor_sandbox_test_parent <path of kavor_sandbox.exe>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Both ends of one anonymous pipe; run closes the end the child uses right after starting it, and
// the parent's end once it is done with it.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// A pipe whose `child_end` ("read" or "write") is inheritable.
Pipe make_pipe(bool child_reads) {
  // The TRUE makes both ends inheritable when the pipe is created; the parent's end loses that
  // just below.
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
  Pipe pipe;
  if (!CreatePipe(&pipe.read, &pipe.write, &attributes, 0)) {
    std::fprintf(stderr, "CreatePipe failed: %lu\n", GetLastError());
    std::exit(2);
  }
  // Only the child's end stays inheritable. If the parent's write end of the policy pipe were
  // inherited, the pipe would stay open in the child after the parent closes its own write end;
  // the output pipes give the child only their write ends.
  SetHandleInformation(child_reads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// Reads until ReadFile fails or returns no bytes. On a pipe that happens once every write end is
// closed, so it returns only after the child has closed or dropped its end and the parent has
// closed its own copy.
std::string read_all(HANDLE handle) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  return text;
}

// The descriptor block: count, one flag byte each, then one unaligned 64-bit handle each.
std::vector<std::uint8_t> descriptor_block(const std::vector<HANDLE>& handles) {
  // The count takes 4 bytes, low byte first, then one flag byte per handle, then the handles from
  // offset 4 + count. For six handles the block is 4 + 9 * 6 = 58 bytes, the count reads 06 00 00
  // 00, and handle i starts at 10 + 8i.
  const std::size_t count = handles.size();
  std::vector<std::uint8_t> block(4 + 9 * count, 0);
  for (std::size_t i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(count >> (8 * i));
  for (std::size_t i = 0; i < count; ++i) {
    // A null handle keeps a zero flag and a zero value, so its slot is in the block but carries
    // nothing.
    if (handles[i] == nullptr) continue;
    block[4 + i] = 0x09;
    // Each handle is widened to 64 bits and stored low byte first, with no alignment.
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handles[i]));
    for (std::size_t b = 0; b < 8; ++b) {
      block[4 + count + 8 * i + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
  }
  return block;
}

// The exit status and everything read from stdout, stderr and the result pipe.
struct Outcome {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
  std::string result;
};

// Starts the sandbox with `arguments`; with `policy` present it gets descriptors 0 to 5, the
// policy on 5 and the result pipe on 4.
Outcome run(const std::string& program, const std::string& arguments, const std::string* policy,
            bool with_block) {
  // The child writes to three pipes and reads the policy from the fourth.
  Pipe out = make_pipe(false);
  Pipe err = make_pipe(false);
  Pipe result = make_pipe(false);
  Pipe policy_pipe = make_pipe(true);

  std::vector<std::uint8_t> block;
  if (with_block) {
    // Slots 0 and 3 stay empty: stdout and stderr go on 1 and 2, the result pipe on 4 and the
    // policy on 5.
    block =
        descriptor_block({nullptr, out.write, err.write, nullptr, result.write, policy_pipe.read});
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  // cbReserved2 is a WORD, so the block's size has to fit in 16 bits; without a block it is 0 and
  // the pointer is null.
  startup.cbReserved2 = static_cast<WORD>(block.size());
  startup.lpReserved2 = block.empty() ? nullptr : block.data();

  // The arguments are appended as they are given, so callers begin them with a space.
  std::string command_line = "\"" + program + "\"" + arguments;
  PROCESS_INFORMATION process{};
  // Handle inheritance is on, so every end still marked inheritable reaches the child; make_pipe
  // has already removed that mark from the parent's ends.
  if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    std::exit(2);
  }
  // The parent closes its copies of the child's ends. Otherwise the parent would still hold each
  // write end, and read_all would never see those pipes end.
  CloseHandle(out.write);
  CloseHandle(err.write);
  CloseHandle(result.write);
  CloseHandle(policy_pipe.read);

  // With no policy nothing is written, and closing the write end leaves the child a pipe that ends
  // at once.
  if (policy != nullptr) {
    DWORD put = 0;
    WriteFile(policy_pipe.write, policy->data(), static_cast<DWORD>(policy->size()), &put, nullptr);
  }
  CloseHandle(policy_pipe.write);

  Outcome outcome;
  // Each read runs to its pipe's end before the next one starts; only then is the process waited
  // for and its exit status taken.
  outcome.result = read_all(result.read);
  outcome.out = read_all(out.read);
  outcome.err = read_all(err.read);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &outcome.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(result.read);
  CloseHandle(out.read);
  CloseHandle(err.read);
  return outcome;
}

int failures = 0;

// Prints ok or FAIL. On a failure it counts it and prints the whole outcome so the mismatch can be
// seen.
void expect(bool condition, const char* what, const Outcome& outcome) {
  std::printf("%s: %s\n", condition ? "ok" : "FAIL", what);
  if (!condition) {
    ++failures;
    std::printf("  exit %lu, stdout [%s], stderr [%s], result [%s]\n", outcome.exit_code,
                outcome.out.c_str(), outcome.err.c_str(), outcome.result.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A usage error returns 2, the same status make_pipe and run exit with when setup fails.
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavor_sandbox_test_parent <kavor_sandbox.exe>\n");
    return 2;
  }
  const std::string program = argv[1];
  // The expected probe reply is 64 bytes including its newline, and the first check asserts that
  // length too.
  const std::string probe =
      "{\"available\":true,\"mechanism\":\"windows-lpac-job\",\"version\":\"1\"}\n";

  // No block and no policy: the probe must work without the descriptors.
  Outcome outcome = run(program, " --probe-child", nullptr, false);
  expect(outcome.exit_code == 0 && outcome.out == probe && outcome.out.size() == 64,
         "probe without a descriptor block", outcome);

  // With a block present, the probe switch still takes precedence over further arguments and
  // writes nothing to descriptor 4.
  outcome = run(program, " --probe-child extra", nullptr, true);
  expect(outcome.exit_code == 0 && outcome.out == probe && outcome.result.empty(),
         "probe with a descriptor block and further arguments", outcome);

  // A policy with only its protocol field, which must be rejected: exit 125, the failure result on
  // descriptor 4 and the code alone on stderr.
  const std::string bad_policy = "{\"protocol\":\"kavor-windows-sandbox-policy-v1\"}";
  outcome = run(program, "", &bad_policy, true);
  expect(outcome.exit_code == 125 &&
             outcome.result ==
                 "{\"code\":\"HandlerSandboxPolicyInvalid\",\"ok\":false,"
                 "\"protocol\":\"kavor-windows-sandbox-result-v1\"}" &&
             outcome.err == "HandlerSandboxPolicyInvalid\n" && outcome.out.empty(),
         "bad policy on descriptor 5 gives the failure result on descriptor 4", outcome);

  // In these raw strings each doubled backslash is a JSON escape for one backslash in the path.
  const std::string valid_policy =
      R"({"protocol":"kavor-windows-sandbox-policy-v1","command":"C:\\h.exe","args":["a b"],)"
      R"("cwd":"C:\\w","code":["C:\\h.exe"],"read":[],"write":[],"network":false,)"
      R"("process":false,"diagnostic":false,"env_keys":["PATH"]})";
  // Only a failure code past validation is required, not any particular one.
  outcome = run(program, "", &valid_policy, true);
  // Under wine the run stops in state preparation (the state root's DACL is wine's own).
  expect(outcome.exit_code == 125 && outcome.result.starts_with("{\"code\":\"HandlerSandbox") &&
             outcome.result.find("PolicyInvalid") == std::string::npos &&
             outcome.result.find("\"ok\":false") != std::string::npos,
         "a valid policy passes validation and fails after it", outcome);

  // The switch is matched in its exact letter case, so this is a normal start that reads the bad
  // policy.
  outcome = run(program, " --PROBE-CHILD", &bad_policy, true);
  expect(outcome.exit_code == 125 && outcome.out.empty() &&
             outcome.err == "HandlerSandboxPolicyInvalid\n",
         "the switch in another letter case starts a normal run", outcome);

  // With no block, the child has no descriptor block naming descriptor 4, so it reports the
  // missing descriptor on stderr and the result pipe stays empty.
  outcome = run(program, "", &bad_policy, false);
  expect(outcome.exit_code == 125 && outcome.result.empty() &&
             outcome.err == "HandlerSandboxProtocolDescriptorMissing\n",
         "no descriptor block: nothing on descriptor 4", outcome);

  return failures == 0 ? 0 : 1;
}
