// The loopback backend used by the test harness: the same page and the same command
// handler, served on 127.0.0.1 with a per-run token on every bridge request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/app_context.hpp"

namespace kestrova::shell::http {

class HttpShell {
 public:
  HttpShell(const AppContext& context, CommandHandler handler, AppHandle& app);
  ~HttpShell();
  HttpShell(const HttpShell&) = delete;
  HttpShell& operator=(const HttpShell&) = delete;

  // Binds 127.0.0.1 (port 0 picks a free one). Call once, before serve().
  [[nodiscard]] std::expected<void, std::string> bind(std::uint16_t port);
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& token() const;
  // "http://127.0.0.1:<port>/?token=<token>"
  [[nodiscard]] std::string url() const;

  // Serves until stop() is called from another thread, a restart is requested through the
  // application handle, or the process ends. `setup` runs once, on a thread of its own, as soon
  // as the server listens.
  void serve(const std::function<void(AppHandle&)>& setup = {});
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// A fresh random token (64 hexadecimal digits) from the system's random source.
[[nodiscard]] std::string random_token();

}  // namespace kestrova::shell::http
