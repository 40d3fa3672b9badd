#include "shell/http/http_shell.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/fatal.hpp"
#include "core/text.hpp"
#include "infra/log/log.hpp"
#include "shell/command_queue.hpp"

namespace kestrova::shell::http {
namespace {

constexpr std::string_view k_target = "kestrova::shell::http";

bool same_token(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The library compresses every compressible body it is given, brotli at its slowest setting;
// a body of known length handed over by a provider goes out as it is.
void send_as_is(httplib::Response& res, std::string_view bytes, std::string_view mime_type) {
  res.set_content_provider(bytes.size(), std::string(mime_type),
                           [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, length);
                           });
}

bool accepts_brotli(const httplib::Request& req) {
  std::string accepted = req.get_header_value("Accept-Encoding");
  for (std::size_t pos = 0; pos < accepted.size();) {
    auto comma = accepted.find(',', pos);
    std::string item = accepted.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto begin = item.find_first_not_of(' ');
    auto end = item.find_first_of(" ;");
    if (begin != std::string::npos && item.substr(begin, end - begin) == "br" &&
        item.find("q=0") == std::string::npos) {
      return true;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fatal("system random number generator failed");
  return text::hex_lower(bytes);
}

struct HttpShell::Impl {
  const AppContext& context;
  CommandHandler handler;
  AppHandle& app;
  std::string token = random_token();
  int port = 0;
  httplib::Server server;
  CommandQueue queue;

  Impl(const AppContext& c, CommandHandler h, AppHandle& a) : context(c), handler(std::move(h)), app(a) {}

  // Only requests addressed to this server by its loopback name pass: a page of another
  // origin, or a DNS name rebound to 127.0.0.1, is refused.
  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string own1 = "127.0.0.1:" + std::to_string(port);
    std::string own2 = "localhost:" + std::to_string(port);
    if (host != own1 && host != own2) return false;
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + own1 && origin != "http://" + own2) return false;
    }
    return true;
  }

  void install_routes() {
    // Replies are small and each waits for the next request: without this, delayed
    // acknowledgements add tens of milliseconds to every call.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (host_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
      log::warn(k_target, "request refused: foreign host or origin",
                {{"host", req.get_header_value("Host")}, {"origin", req.get_header_value("Origin")}});
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });

    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto asset = context.assets->find(req.path);
      if (!asset) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.set_header("Content-Security-Policy", context.csp);
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Cache-Control", "no-store");
      // The store holds every file brotli-compressed already: a browser that takes brotli gets
      // those bytes; anything else gets them decoded. Never compressed again per request.
      auto compressed = context.assets->find_compressed(req.path);
      if (compressed && accepts_brotli(req)) {
        res.set_header("Content-Encoding", "br");
        send_as_is(res, *compressed, asset->mime_type);
      } else {
        send_as_is(res, *asset->bytes, asset->mime_type);
      }
    });

    server.Post(R"(/ipc/([A-Za-z0-9_ .-]*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!same_token(req.get_header_value("X-Kestrova-Token"), token)) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      std::string command = req.matches[1];
      std::promise<std::string> reply;
      auto answer = reply.get_future();
      Responder responder([&reply](bool ok, std::string json) { reply.set_value(envelope(ok, json)); });

      nlohmann::json payload;
      try {
        payload = req.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(req.body);
      } catch (const std::exception& e) {
        responder.reject_text(bad_payload_text(command, e.what()));
      }
      if (!responder.answered()) {
        auto request = std::make_shared<Request>(Request{command, std::move(payload), std::move(responder)});
        queue.submit([this, request] { handle_request(handler, *request, app); });
      }
      // Replies are small and wanted at once: not worth compressing.
      auto body = std::make_shared<std::string>(answer.get());
      res.set_content_provider(body->size(), "application/json",
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                               });
    });
  }
};

HttpShell::HttpShell(const AppContext& context, CommandHandler handler, AppHandle& app)
    : m_impl(std::make_unique<Impl>(context, std::move(handler), app)) {
  m_impl->install_routes();
}

HttpShell::~HttpShell() = default;

std::expected<void, std::string> HttpShell::bind(std::uint16_t port) {
  int bound = port == 0 ? m_impl->server.bind_to_any_port("127.0.0.1")
                        : (m_impl->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(port));
  m_impl->port = bound;
  return {};
}

std::uint16_t HttpShell::port() const { return static_cast<std::uint16_t>(m_impl->port); }
const std::string& HttpShell::token() const { return m_impl->token; }
std::string HttpShell::url() const {
  return "http://127.0.0.1:" + std::to_string(m_impl->port) + "/?token=" + m_impl->token;
}

void HttpShell::serve(const std::function<void(AppHandle&)>& setup) {
  AppHandle& app = m_impl->app;
  // A restart after an installed update ends the loop.
  app.set_loop_stopper([this] { stop(); });
  // The setup hook runs once the server is listening, as the native shell runs it once its
  // loop has started.
  std::atomic<bool> returned{false};
  std::thread ready;
  if (setup) {
    ready = std::thread([this, &app, &setup, &returned] {
      while (!m_impl->server.is_running() && !returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!returned.load()) setup(app);
    });
  }
  m_impl->server.listen_after_bind();
  returned.store(true);
  if (ready.joinable()) ready.join();
  app.set_loop_stopper({});
}
void HttpShell::stop() { m_impl->server.stop(); }

}  // namespace kestrova::shell::http
