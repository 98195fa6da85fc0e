#pragma once

// The streams the command line writes to; every write is checked.

#include <expected>
#include <string>
#include <string_view>

namespace kavor::cli {

class TextSink {
 public:
  virtual ~TextSink() = default;
  // The whole text, or the platform's error text.
  virtual std::expected<void, std::string> write(std::string_view text) = 0;
};

// A descriptor (1 standard output, 2 standard error); writes the whole text as bytes.
class DescriptorSink final : public TextSink {
 public:
  explicit DescriptorSink(int descriptor) noexcept : descriptor_(descriptor) {}
  std::expected<void, std::string> write(std::string_view text) override;

 private:
  int descriptor_;
};

}  // namespace kavor::cli
