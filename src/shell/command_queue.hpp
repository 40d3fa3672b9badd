// One thread that runs the synchronous commands in arrival order, so a slow command never
// blocks the window's event loop and no two synchronous commands overlap.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrova::shell {

class CommandQueue {
 public:
  CommandQueue();
  ~CommandQueue();  // finishes the queued work, then joins
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  void submit(std::function<void()> work);

 private:
  void run();

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_work;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace kestrova::shell
