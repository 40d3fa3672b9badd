#include "shell/app.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "infra/log/log.hpp"

namespace kestrova::shell {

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

AppHandle::AppHandle(PackageInfo package) : m_package(std::move(package)) {}

AppHandle::~AppHandle() {
  if (m_pool) m_pool->join();
}

void AppHandle::spawn(std::function<void()> task) {
  std::call_once(m_pool_once, [this] { m_pool = std::make_unique<asio::thread_pool>(4); });
  asio::post(*m_pool, std::move(task));
}

void AppHandle::request_restart() {
  std::function<void()> stop;
  {
    std::lock_guard lock(m_restart_mutex);
    m_restart_requested = true;
    stop = m_stop_loop;
  }
  if (stop) stop();
}

bool AppHandle::restart_requested() const {
  std::lock_guard lock(m_restart_mutex);
  return m_restart_requested;
}

void AppHandle::set_loop_stopper(std::function<void()> stop) {
  bool requested = false;
  {
    std::lock_guard lock(m_restart_mutex);
    m_stop_loop = stop;
    requested = m_restart_requested;
  }
  if (requested && stop) stop();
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
