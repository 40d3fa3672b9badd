#include "shell/http/http_shell.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

#include "core/fatal.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "infra/log/log.hpp"
#include "shell/command_queue.hpp"
#include "shell/http/gated_server.hpp"

namespace kestrova::shell::http {
namespace {

constexpr std::string_view LOG_TARGET = "kestrova::shell::http";
constexpr std::string_view IPC_PREFIX = "/ipc/";

// The largest legal payload is a 10 MiB screenshot in base64 (about 13.4 MiB) and its few
// other members.
constexpr std::size_t MAX_BODY_BYTES = 16u * 1024u * 1024u;
// Worker threads of the server (each request holds one while its command runs) and how long
// a keep-alive connection may wait for its next request.
constexpr std::size_t WORKER_THREADS = 128;
constexpr time_t IDLE_SECONDS = 1;

struct Refusal {
  int status;
  std::string_view text;
};

struct BodyRead {
  std::string bytes;
  bool too_large = false;
  bool complete = false;
};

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

// `done` runs once the library is through with the body, written whole or not.
void send_as_is(httplib::Response& res, std::shared_ptr<std::string> bytes, std::string_view mime_type,
                std::function<void()> done = nullptr) {
  const std::size_t size = bytes->size();
  res.set_content_provider(
      size, std::string(mime_type),
      [bytes = std::move(bytes)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(bytes->data() + offset, length);
      },
      [done = std::move(done)](bool) {
        if (done) done();
      });
}

void refuse(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  res.set_content(std::string(refusal.text), "text/plain");
}

// For a request whose body cannot be consumed safely: the reply goes out whole, then the
// provider reports failure, which makes the library close the connection instead of reading
// the body as the next request.
void refuse_and_close(httplib::Response& res, const Refusal& refusal) {
  res.status = refusal.status;
  res.set_header("Connection", "close");
  const std::string_view text = refusal.text;
  res.set_content_provider(text.size(), "text/plain",
                           [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(text.data() + offset, length);
                             return false;
                           });
}

// A decimal Content-Length; none for anything else.
std::optional<std::uint64_t> declared_length(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (!req.has_header("Content-Length")) return false;
  return declared_length(req.get_header_value("Content-Length")).value_or(1) != 0;
}

// The methods whose bodies the library reads (and hands to a content reader).
bool expects_content(const httplib::Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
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
  GatedServer server{WORKER_THREADS, HeadLimits{}};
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

  // Everything that can be decided from the request line and the headers alone, so a refused
  // request never has its body read: a foreign host or origin, a bridge request without this
  // run's token, a body longer than the cap.
  std::optional<Refusal> refusal(const httplib::Request& req) const {
    if (!host_allowed(req)) {
      log::warn(LOG_TARGET, "request refused: foreign host or origin",
                {{"host", req.get_header_value("Host")}, {"origin", req.get_header_value("Origin")}});
      return Refusal{403, "forbidden"};
    }
    if (req.path.starts_with(IPC_PREFIX) && !same_token(req.get_header_value("X-Kestrova-Token"), token)) {
      return Refusal{403, "forbidden"};
    }
    if (req.has_header("Content-Length")) {
      auto length = declared_length(req.get_header_value("Content-Length"));
      if (!length) return Refusal{400, "bad request"};
      if (*length > MAX_BODY_BYTES) return Refusal{413, "payload too large"};
    }
    return std::nullopt;
  }

  // Reads the body through the library (which stops a declared length above the cap by itself)
  // into at most MAX_BODY_BYTES, or only drains it when the request is refused, so the
  // connection stays usable and memory stays bounded whatever the client sends.
  static BodyRead read_body(const httplib::Request& req, const httplib::ContentReader& content_reader, bool keep) {
    BodyRead read;
    // Neither a length nor a transfer coding: the body is empty (RFC 9112, section 6.3), and
    // what follows the head is the next request, not a body to wait for.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      read.complete = true;
      return read;
    }
    // A stated length within the cap is taken whole at once, with the spare bytes a payload
    // keeps after its text: no copy as it grows, none when it becomes the payload.
    if (keep && req.has_header("Content-Length")) {
      const auto length = declared_length(req.get_header_value("Content-Length"));
      if (length && *length <= MAX_BODY_BYTES) read.bytes.reserve(static_cast<std::size_t>(*length) + PAYLOAD_PADDING);
    }
    read.complete = content_reader([&read, keep](const char* data, std::size_t length) {
      if (!keep || read.too_large) return true;
      if (read.bytes.size() + length > MAX_BODY_BYTES) {
        read.too_large = true;
        std::string().swap(read.bytes);
        return true;
      }
      read.bytes.append(data, length);
      return true;
    });
    return read;
  }

  void serve_ipc(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content_reader) {
    if (req.is_multipart_form_data()) {
      refuse_and_close(res, Refusal{415, "unsupported media type"});
      return;
    }
    auto refused = refusal(req);
    BodyRead body = read_body(req, content_reader, !refused);
    if (refused) {
      refuse(res, *refused);
      return;
    }
    if (body.too_large || res.status == 413) {
      refuse(res, Refusal{413, "payload too large"});
      return;
    }
    if (!body.complete) {
      refuse(res, Refusal{400, "bad request"});
      return;
    }

    std::string command = req.matches[1];
    // In flight until its answer has been written, so a restart lets it go out first.
    auto in_flight = std::make_shared<InFlight::Token>(app.in_flight().enter());
    std::promise<std::string> reply;
    auto answer = reply.get_future();
    Responder responder([&reply](bool ok, std::string json) { reply.set_value(envelope(ok, json)); });

    // Checked here, on the server's worker, without building its tree (the command reads it as
    // it needs): a payload that is not JSON is answered with 400.
    Payload payload = body.bytes.empty() ? Payload() : Payload(std::move(body.bytes));
    const auto checked = json_reader::check(payload.text());
    const bool readable = checked.has_value();
    if (!readable) responder.reject_text(bad_payload_text(command, checked.error()));
    if (readable) {
      auto request = std::make_shared<Request>(Request{command, std::move(payload), std::move(responder)});
      queue.submit([this, request] { handle_request(handler, *request, app); });
    }
    // A payload that is not JSON is the client's fault: 400, with the same envelope as
    // --invoke prints.
    res.status = readable ? 200 : 400;
    send_as_is(res, std::make_shared<std::string>(answer.get()), "application/json",
               [in_flight] { in_flight->release(); });
  }

  void install_routes() {
    // Replies are small and each waits for the next request: without this, delayed
    // acknowledgements add tens of milliseconds to every call.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    // Connections wait for their next request without a worker (GatedServer); idle ones are
    // let go after a second.
    server.set_keep_alive_timeout(IDLE_SECONDS);
    server.set_payload_max_length(MAX_BODY_BYTES);

    // A client that asks before sending its body learns the refusal without sending it; the
    // connection ends there, as the library would otherwise read a body sent anyway as the
    // next request.
    server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (auto refused = refusal(req)) {
        refuse_and_close(res, *refused);
        return refused->status;
      }
      return 100;
    });
    // Requests with a body are judged by their handlers below, which drain what they refuse;
    // the others are judged here.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (has_body(req)) {
        if (expects_content(req)) return httplib::Server::HandlerResponse::Unhandled;
        // The library would read a body of any other method as the next request.
        refuse_and_close(res, Refusal{400, "bad request"});
        return httplib::Server::HandlerResponse::Handled;
      }
      if (auto refused = refusal(req)) {
        refuse(res, *refused);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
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

    server.Post(R"(/ipc/([A-Za-z0-9_ .-]*))",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  serve_ipc(req, res, reader);
                });
    // Any other request with a body: drained, never kept, then refused or not found.
    const auto elsewhere = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      if (req.is_multipart_form_data()) {
        refuse_and_close(res, Refusal{415, "unsupported media type"});
        return;
      }
      auto refused = refusal(req);
      (void)read_body(req, reader, false);
      refuse(res, refused.value_or(Refusal{404, "not found"}));
    };
    server.Post(R"(.*)", elsewhere);
    server.Put(R"(.*)", elsewhere);
    server.Patch(R"(.*)", elsewhere);
    server.Delete(R"(.*)", elsewhere);
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content(envelope(false, R"("internal error")"), "application/json");
    });
  }
};

HttpShell::HttpShell(const AppContext& context, CommandHandler handler, AppHandle& app)
    : m_impl(std::make_unique<Impl>(context, std::move(handler), app)) {
  m_impl->install_routes();
}

HttpShell::~HttpShell() = default;

std::expected<void, std::string> HttpShell::bind(std::uint16_t port) {
  const int bound = m_impl->server.bind_loopback(port);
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
  // A restart after an installed update ends the loop once the requests in flight have been
  // answered and their answers written, or a few seconds have passed. The install asks for it
  // from inside a command whose own answer is among those, so the wait is on a thread of its own.
  std::mutex restart_mutex;
  std::condition_variable restart_asked;
  bool restarting = false;
  bool serving = true;
  std::thread drain([&] {
    std::unique_lock lock(restart_mutex);
    restart_asked.wait(lock, [&] { return restarting || !serving; });
    if (!serving) return;
    lock.unlock();
    if (!app.in_flight().wait_idle(std::chrono::steady_clock::now() + RESTART_DRAIN_WAIT)) {
      log::warn(LOG_TARGET, "restarting with commands still unanswered",
                {{"commands", std::to_string(app.in_flight().count())}});
    }
    stop();
  });
  app.set_loop_stopper([&] {
    {
      std::lock_guard lock(restart_mutex);
      restarting = true;
    }
    restart_asked.notify_all();
  });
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
  {
    std::lock_guard lock(restart_mutex);
    serving = false;
  }
  restart_asked.notify_all();
  drain.join();
}
void HttpShell::stop() { m_impl->server.stop(); }

}  // namespace kestrova::shell::http
