#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace kavor::testing {

// Runs `work` on a thread with a stack of `bytes`, so that code recursing once per level
// of its input crashes at a depth whose output stays small.
template <class Work>
void run_on_small_stack(std::size_t bytes, Work work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  const auto start = [](void* argument) -> void* {
    (*static_cast<Work*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, start, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

}  // namespace kavor::testing
