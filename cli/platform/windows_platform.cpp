// The command line's operating-system calls on Windows: UTF-16 carried as WTF-8, every file call
// on the extended-length form of its path, standard streams written as bytes.

#include "cli/platform/platform.hpp"

// clang-format off
#include <windows.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "syntax/utf8.hpp"

namespace kavor::cli::platform {
namespace {

// UTF-16 as WTF-8: a surrogate pair is one four-byte sequence, an unpaired surrogate three bytes.
std::string narrow(std::wstring_view wide) {
  std::string text;
  text.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
      ++i;
    }
    syntax::append_utf8(text, c);
  }
  return text;
}

// WTF-8 back to UTF-16; a byte that starts no sequence becomes U+FFFD.
std::wstring widen(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  const auto byte = [&](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
  };
  const auto continuation = [&](std::size_t at) { return (byte(at) & 0xC0) == 0x80; };
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned lead = byte(pos);
    char32_t c = 0xFFFD;
    std::size_t length = 1;
    if (lead < 0x80) {
      c = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF && continuation(pos + 1)) {
      c = ((lead & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu);
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && continuation(pos + 1) && continuation(pos + 2) &&
               (lead != 0xE0 || byte(pos + 1) >= 0xA0)) {
      c = ((lead & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(pos + 1) && continuation(pos + 2) &&
               continuation(pos + 3) && (lead != 0xF0 || byte(pos + 1) >= 0x90) &&
               (lead != 0xF4 || byte(pos + 1) <= 0x8F)) {
      c = ((lead & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) |
          ((byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu);
      length = 4;
    }
    if (c >= 0x10000) {
      wide.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(c));
    }
    pos += length;
  }
  return wide;
}

// The system's text for an error number, without its trailing line break.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return fmt::format("OS error {}", code);
  std::wstring_view message(buffer, length);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.remove_suffix(1);
  }
  std::string text = narrow(message);
  LocalFree(buffer);
  return text;
}

ReadError failure(DWORD code) {
  return ReadError{error_text(code)};
}

class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (*this) CloseHandle(handle_);
  }
  explicit operator bool() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

// The form the file calls get: extended-length ("\\?\C:\...", "\\?\UNC\server\share\..."), so
// no MAX_PATH limit applies; the full path is made first, as Windows makes it for the plain form.
std::wstring system_path(const std::string& path) {
  std::wstring text = widen(path);
  if (text.empty() || text.starts_with(LR"(\\?\)")) return text;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return text;  // the call on it reports the failure
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.starts_with(LR"(\\.\)") || full.starts_with(LR"(\\?\)")) return full;
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file or directory, links followed, for its attributes only.
HANDLE open_attributes(const std::string& path) {
  return CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Reads until end of input; for a disk file the buffer starts one byte past the size left, as on
// POSIX.
std::expected<std::string, ReadError> read_handle(HANDLE handle, std::size_t limit) {
  std::size_t expected = 0;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    LARGE_INTEGER size{};
    LARGE_INTEGER position{};
    if (GetFileSizeEx(handle, &size) && SetFilePointerEx(handle, {}, &position, FILE_CURRENT)) {
      const std::int64_t left = size.QuadPart - std::max<std::int64_t>(position.QuadPart, 0);
      if (left > 0) expected = static_cast<std::size_t>(left);
    }
    if (expected > limit) return std::unexpected(ReadError{{}, true});
  }
  std::string text(expected > 0 ? expected + 1 : 65536, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(used + std::max<std::size_t>(65536, used));
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(text.size() - used, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, text.data() + used, wanted, &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;  // the writer closed its end of the pipe
      return std::unexpected(failure(error));
    }
    if (got == 0) break;
    used += got;
    if (used > limit) return std::unexpected(ReadError{{}, true});
  }
  text.resize(used);
  return text;
}

HANDLE descriptor_handle(int descriptor) {
  switch (descriptor) {
    case 0:
      return GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return GetStdHandle(STD_ERROR_HANDLE);
    default:
      return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  }
}

}  // namespace

std::vector<std::string> process_arguments(int, char**) {
  // The UTF-16 command line, not the C runtime's code-page conversion of it.
  int count = 0;
  wchar_t** const arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> texts;
  if (arguments == nullptr) return texts;
  for (int i = 0; i < count; ++i) texts.push_back(narrow(arguments[i]));
  LocalFree(arguments);
  return texts;
}

void prepare_process() {
  // A write to a closed pipe fails with an error on Windows; there is no signal to set aside.
}

std::expected<std::string, std::string> current_directory() {
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    if (length == 0) return std::unexpected(error_text(GetLastError()));
    if (length < directory.size()) {
      directory.resize(length);
      return narrow(directory);
    }
    directory.resize(length);
  }
}

std::expected<std::string, std::string> canonical_path(const std::string& path) {
  const Handle file(open_attributes(path));
  if (!file) return std::unexpected(error_text(GetLastError()));
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        file.get(), final_path.data(), static_cast<DWORD>(final_path.size()), VOLUME_NAME_DOS);
    if (length == 0) return std::unexpected(error_text(GetLastError()));
    if (length < final_path.size()) {
      final_path.resize(length);
      return narrow(final_path);
    }
    final_path.resize(length);
  }
}

bool is_regular_file(const std::string& path) {
  const Handle file(open_attributes(path));
  BY_HANDLE_FILE_INFORMATION information{};
  return file && GetFileType(file.get()) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(file.get(), &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::expected<std::string, ReadError> read_file(const std::string& path, std::size_t limit) {
  const Handle file(CreateFileW(system_path(path).c_str(), GENERIC_READ, share_all, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(failure(GetLastError()));
  return read_handle(file.get(), limit);
}

std::expected<std::string, ReadError> read_descriptor(int descriptor, std::size_t limit) {
  const HANDLE handle = descriptor_handle(descriptor);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(failure(ERROR_INVALID_HANDLE));
  }
  return read_handle(handle, limit);
}

std::expected<void, std::string> write_descriptor(int descriptor, std::string_view text) {
  const HANDLE handle = descriptor_handle(descriptor);
  while (!text.empty()) {
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), wanted, &written, nullptr)) {
      return std::unexpected(error_text(GetLastError()));
    }
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace kavor::cli::platform
