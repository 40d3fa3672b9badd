/*
 * Writes the message to standard error, flushes both streams, and ends the process at once with
 * status 101.
 */
#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrova {

void fatal(std::string_view message) {
  std::string text(message);
  text.push_back('\n');
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  // _Exit runs no atexit handlers and no static destructors, so both streams are flushed by hand
  // first.
  std::_Exit(101);
}

void fatal(std::string_view message, std::string_view cause) {
  std::string text(message);
  text += ": ";
  text.append(cause);
  // Joins the message and the cause with ": " and reuses the single-message path.
  fatal(text);
}

}  // namespace kestrova
