/*
 * Checks PoisonMutex through its lock() guard: holders never overlap, a guard left by a thrown
 * exception makes the next lock() exit with code 101 and the constructor's message, and an
 * exception handled inside the guard's scope poisons nothing.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/poison_mutex.hpp"

using kestrova::PoisonMutex;

TEST(PoisonMutex, HoldersRunOneAfterAnother) {
  PoisonMutex<int> counter(0, "counter mutex poisoned");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = counter.lock();
        // Reading and writing in two steps means any overlap between holders would lose an
        // increment, leaving the total below 4 × 10000.
        int seen = *guard;
        *guard = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.lock(), 40000);
}

TEST(PoisonMutexDeathTest, LockAfterAFailedHolderEndsTheProcess) {
  EXPECT_EXIT(
      {
        PoisonMutex<int> db(0, "db mutex poisoned");
        try {
          auto guard = db.lock();
          // The guard is destroyed while this exception unwinds, and that is what poisons db.
          throw std::runtime_error("body failed");
        } catch (const std::exception&) {
        }
        auto again = db.lock();
      },
      ::testing::ExitedWithCode(101), "db mutex poisoned");
}

TEST(PoisonMutex, AnExceptionCaughtInsideTheHolderDoesNotPoison) {
  PoisonMutex<int> value(1, "poisoned");
  {
    auto guard = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(*value.lock(), 1);
}
