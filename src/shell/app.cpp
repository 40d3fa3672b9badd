#include "shell/app.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "infra/log/log.hpp"

namespace kestrova::shell {

// The workers that run the commands' tasks. Each task starts at once: a worker that is waiting
// for work takes it, and when none is, another is started. Workers stay for later tasks, so
// their number is the most tasks that ever ran at once. The destructor lets every task finish.
class TaskRuntime {
 public:
  TaskRuntime() = default;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  ~TaskRuntime() { finish(); }

  // Lets every task finish, those that tasks start meanwhile included, and joins the workers.
  void finish() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_ready.notify_all();
    for (;;) {
      {
        std::lock_guard lock(m_mutex);
        if (m_workers.empty()) break;
        workers.swap(m_workers);
      }
      for (auto& worker : workers) worker.join();
      workers.clear();
    }
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    // Every waiting worker takes one queued task; a task beyond them gets a worker of its own.
    if (m_waiting >= m_tasks.size()) {
      m_ready.notify_one();
      return;
    }
    try {
      m_workers.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // The task stays queued for the next worker that is done.
      log::warn("kestrova::shell", "no thread for a task; it waits for a worker", {{"error", e.what()}});
    }
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "kestrova-task");
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_waiting;
      m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      --m_waiting;
      if (m_tasks.empty()) return;
      auto task = std::move(m_tasks.front());
      m_tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes before the worker waits again
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_tasks;
  std::size_t m_waiting = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_workers;
};

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (m_sink) reject_text("request superseded");
    m_sink = std::move(other.m_sink);
    other.m_sink = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (m_sink) reject_text("command ended without a reply");
}

void Responder::resolve(std::string json) { answer(true, std::move(json)); }

void Responder::reject(std::string json) { answer(false, std::move(json)); }

// Every reply of both backends and of --invoke passes here: a text that is not UTF-8 (a
// parser's message quoting the raw bytes it stopped at, a stored value) is repaired, so the
// page always gets valid JSON and writing the reply can never throw.
void Responder::answer(bool ok, std::string json) {
  if (!m_sink) return;
  auto sink = std::move(m_sink);
  m_sink = nullptr;
  sink(ok, text::valid_utf8(std::move(json)));
}

void Responder::reject_text(std::string_view text) {
  reject(nlohmann::json(text::valid_utf8(std::string(text))).dump());
}

Payload::Payload() : Payload(std::string_view("{}")) {}

Payload::Payload(std::string&& text) : m_text(std::move(text)) {
  if (m_text.capacity() < m_text.size() + PAYLOAD_PADDING) m_text.reserve(m_text.size() + PAYLOAD_PADDING);
}

Payload::Payload(std::string_view text) {
  m_text.reserve(text.size() + PAYLOAD_PADDING);
  m_text.append(text);
}

const std::expected<nlohmann::json, std::string>& Payload::tree() const {
  if (!m_tree) {
    try {
      m_tree = json_reader::parse(m_text);
    } catch (const std::exception& e) {
      m_tree = std::unexpected(std::string(e.what()));
    }
  }
  return *m_tree;
}

InFlight::Token& InFlight::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    m_owner = std::exchange(other.m_owner, nullptr);
  }
  return *this;
}

void InFlight::Token::release() {
  InFlight* owner = std::exchange(m_owner, nullptr);
  if (owner == nullptr) return;
  bool idle = false;
  {
    std::lock_guard lock(owner->m_mutex);
    idle = --owner->m_count == 0;
  }
  if (idle) owner->m_idle.notify_all();
}

InFlight::Token InFlight::enter() {
  std::lock_guard lock(m_mutex);
  ++m_count;
  return Token(this);
}

std::size_t InFlight::count() const {
  std::lock_guard lock(m_mutex);
  return m_count;
}

bool InFlight::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_mutex);
  return m_idle.wait_until(lock, deadline, [this] { return m_count == 0; });
}

AppHandle::AppHandle(PackageInfo package) : m_package(std::move(package)) {}

AppHandle::~AppHandle() {
  // The runtime stays in place while its tasks finish, since a task may still start a task.
  if (m_pool) m_pool->finish();
}

void AppHandle::spawn(std::function<void()> task) {
  std::call_once(m_pool_once, [this] { m_pool = std::make_unique<TaskRuntime>(); });
  m_pool->post(std::move(task));
}

// The stopper is called under the lock, so a backend that clears it knows no call is still
// running in what it set up.
void AppHandle::request_restart() {
  std::lock_guard lock(m_restart_mutex);
  m_restart_requested = true;
  if (m_stop_loop) m_stop_loop();
}

bool AppHandle::restart_requested() const {
  std::lock_guard lock(m_restart_mutex);
  return m_restart_requested;
}

void AppHandle::set_loop_stopper(std::function<void()> stop) {
  std::lock_guard lock(m_restart_mutex);
  m_stop_loop = std::move(stop);
  if (m_restart_requested && m_stop_loop) m_stop_loop();
}

std::string unknown_command_text(std::string_view command) {
  return "unknown command: " + std::string(command);
}

std::string bad_payload_text(std::string_view command, std::string_view reason) {
  return "invalid payload for command " + std::string(command) + ": " + std::string(reason);
}

void handle_request(const CommandHandler& handler, Request& request, AppHandle& app) {
  try {
    if (!handler(request, app)) {
      const auto& tree = request.payload.tree();
      request.responder.reject_text(tree ? unknown_command_text(request.command)
                                         : bad_payload_text(request.command, tree.error()));
    }
  } catch (const std::exception& e) {
    log::error("kestrova::shell", "command failed", {{"command", request.command}, {"error", e.what()}});
    request.responder.reject_text(std::string("internal error: ") + e.what());
  } catch (...) {
    log::error("kestrova::shell", "command failed", {{"command", request.command}});
    request.responder.reject_text("internal error");
  }
}

std::string envelope(bool ok, const std::string& json) {
  std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += json;
  out += '}';
  return out;
}

}  // namespace kestrova::shell
