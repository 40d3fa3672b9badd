// The desktop shell's side of the command bridge: a request (command name, one JSON
// payload, a responder that answers exactly once), the application handle that commands
// reach the managed state and the task runtime through, and the handler type the
// backends call for every request.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace kestrova::shell {

class TaskRuntime;

// Answers a request once. The value is JSON text, already written in its record's member
// order; the backend wraps it in its envelope. A responder that is dropped unanswered
// rejects, so the page's promise always settles. What reaches the backend is always valid
// UTF-8: bytes that are not are replaced by U+FFFD here, in one place.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;

  Responder() = default;
  explicit Responder(Sink sink) : m_sink(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(std::string json);
  void reject(std::string json);
  // Rejects with a plain text, written as a JSON string.
  void reject_text(std::string_view text);

  [[nodiscard]] bool answered() const { return !m_sink; }

 private:
  void answer(bool ok, std::string json);

  Sink m_sink;
};

// Spare bytes every payload text has after its end, so a vector reader may look past the
// last byte without a copy.
inline constexpr std::size_t PAYLOAD_PADDING = 64;

// A command's one JSON argument as it came: its text, read only when a command asks for it, on
// the thread that runs the command, never on the window's. Moves with its request; used by one
// thread at a time.
class Payload {
 public:
  Payload();  // the empty object
  // A text built with PAYLOAD_PADDING spare bytes is taken without a copy.
  explicit Payload(std::string&& text);
  explicit Payload(std::string_view text);

  // The text, with at least PAYLOAD_PADDING bytes of capacity after it.
  [[nodiscard]] const std::string& text() const { return m_text; }

  // The payload as a JSON tree, read on first use; the JSON reader's message when the text is
  // not JSON.
  [[nodiscard]] const std::expected<nlohmann::json, std::string>& tree() const;
  [[nodiscard]] bool has_tree() const { return m_tree.has_value(); }

 private:
  std::string m_text;
  mutable std::optional<std::expected<nlohmann::json, std::string>> m_tree;
};

struct Request {
  std::string command;
  Payload payload;
  Responder responder;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
};

// The requests a backend has taken whose answers it has not yet handed on (to the page, or to
// the connection that asked), so that a restart lets them go out first.
class InFlight {
 public:
  // Held from when a request is taken until its answer is handed on.
  class Token {
   public:
    Token() = default;
    explicit Token(InFlight* owner) : m_owner(owner) {}
    Token(Token&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

    void release();

   private:
    InFlight* m_owner = nullptr;
  };

  [[nodiscard]] Token enter();
  [[nodiscard]] std::size_t count() const;
  // Waits until nothing is in flight or `deadline` has passed; false when something still is.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_idle;
  std::size_t m_count = 0;
};

// How long a restart waits for the requests in flight to be answered and their answers to go out.
inline constexpr std::chrono::seconds RESTART_DRAIN_WAIT{5};

// What a command handler gets besides its request: the managed state by type, the package
// information and the asynchronous task runtime.
class AppHandle {
 public:
  explicit AppHandle(PackageInfo package);
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  template <class T>
  void manage(std::shared_ptr<T> state) {
    m_states[std::type_index(typeid(T))] = std::move(state);
  }

  // None when no state of that type was registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    auto it = m_states.find(std::type_index(typeid(T)));
    return it == m_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  [[nodiscard]] const PackageInfo& package() const { return m_package; }

  // Runs `task` at once on a worker of the runtime's, whatever the other workers are doing: a
  // task that waits (a download, a chooser, an engine) never holds up one started after it. An
  // idle worker is reused, otherwise one more is started; the runtime is created on first use.
  void spawn(std::function<void()> task);

  // Asks the backend's event loop to end so that the program can start again as the version an
  // update has just installed over it; main() restarts it once the loop has returned. Safe from
  // any thread.
  void request_restart();
  [[nodiscard]] bool restart_requested() const;
  // How the running backend ends its loop; set while the loop runs, cleared with an empty
  // function. A restart asked for before the loop runs ends it as soon as this is set. It is
  // called under a lock of the handle's: it must only start the ending, never wait for it.
  void set_loop_stopper(std::function<void()> stop);

  // The backend's requests in flight; it outlives every request the backend takes.
  [[nodiscard]] InFlight& in_flight() { return m_in_flight; }

 private:
  InFlight m_in_flight;
  PackageInfo m_package;
  mutable std::mutex m_restart_mutex;
  bool m_restart_requested = false;
  std::function<void()> m_stop_loop;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
  std::once_flag m_pool_once;
  std::unique_ptr<TaskRuntime> m_pool;
};

// Returns false when the command is unknown; the responder is then untouched and the shell
// rejects the request itself.
using CommandHandler = std::function<bool(Request& request, AppHandle& app)>;

// The shell's own rejection texts.
[[nodiscard]] std::string unknown_command_text(std::string_view command);
[[nodiscard]] std::string bad_payload_text(std::string_view command, std::string_view reason);

// Runs one request through the handler and answers it with the shell's text when the
// handler does not know the command (the text for a payload that is not JSON, if it is not).
// An exception escaping the handler rejects the request.
void handle_request(const CommandHandler& handler, Request& request, AppHandle& app);

// The reply envelope both backends send to the page: {"ok":true,"value":…} or
// {"ok":false,"error":…}.
[[nodiscard]] std::string envelope(bool ok, const std::string& json);

}  // namespace kestrova::shell
