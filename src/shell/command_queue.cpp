/*
 * Runs submitted work on one thread, first in first out; submit enqueues under the mutex and wakes
 * that thread.
 */
#include "shell/command_queue.hpp"

#include <pthread.h>

namespace kestrova::shell {

// m_thread is declared last, so the queue and flag exist before run starts.
CommandQueue::CommandQueue() : m_thread([this] { run(); }) {}

CommandQueue::~CommandQueue() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_ready.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void CommandQueue::submit(std::function<void()> work) {
  {
    std::lock_guard lock(m_mutex);
    m_work.push_back(std::move(work));
  }
  m_ready.notify_one();
}

void CommandQueue::run() {
  pthread_setname_np(pthread_self(), "kestrova-cmd");
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(m_mutex);
      m_ready.wait(lock, [this] { return m_stopping || !m_work.empty(); });
      // Returns only once the queue is empty, so a stop still drains queued work.
      if (m_work.empty()) return;
      work = std::move(m_work.front());
      m_work.pop_front();
    }
    work();
  }
}

}  // namespace kestrova::shell
