#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "reader/record_reader.hpp"

namespace kavor::reader::testing {

// The message of reading a value, the same whether the value is borrowed or taken over;
// "<read>" when it reads.
template <class R>
std::string error_of(nlohmann::json value) {
  const auto borrowed = read_air_record<R>(static_cast<const nlohmann::json&>(value));
  const auto taken = read_air_record<R>(std::move(value));
  const std::string message = taken ? std::string("<read>") : taken.error().message;
  EXPECT_EQ(borrowed ? std::string("<read>") : borrowed.error().message, message);
  return message;
}

}  // namespace kavor::reader::testing
