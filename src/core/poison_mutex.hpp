// A mutex around a value that, like a poisoned lock, remembers that a holder failed: a guard
// released while an exception unwinds marks it, and the next lock ends the process with the
// mutex's message, since the guarded value may be half-changed.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/fatal.hpp"

namespace kestrova {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex(T value, std::string_view poisoned_message)
      : m_value(std::move(value)), m_message(poisoned_message) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    explicit Guard(PoisonMutex& owner) : m_owner(&owner), m_exceptions(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)), m_exceptions(other.m_exceptions) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_owner == nullptr) return;
      if (std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
      m_owner->m_mutex.unlock();
    }

    T& operator*() const { return m_owner->m_value; }
    T* operator->() const { return &m_owner->m_value; }

   private:
    PoisonMutex* m_owner;
    int m_exceptions;
  };

  // Blocks until the mutex is free; ends the process when an earlier holder failed.
  [[nodiscard]] Guard lock() {
    m_mutex.lock();
    if (m_poisoned) {
      m_mutex.unlock();
      fatal(m_message);
    }
    return Guard(*this);
  }

 private:
  std::mutex m_mutex;
  bool m_poisoned = false;
  T m_value;
  std::string_view m_message;
};

}  // namespace kestrova
