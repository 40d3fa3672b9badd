/*
 * Starts programs of the build as children, with an environment made from the caller's own, minus
 * the variables in program_variables.txt, plus the tests' defaults and then each test's changes.
 * run_process runs a child to its end and returns its exit code and both outputs, which it drains
 * from two pipes in one poll loop. ChildProcess leaves the child running: its standard output is
 * read line by line from a pipe, its standard error goes to an in-memory file that only report
 * reads, and a pidfd tells read_line when the child has ended. Both share spawn.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace kestrova::testing {
namespace {

// The names, or name prefixes ending in '*', of tests/support/program_variables.txt.
const std::vector<std::string>& program_variables() {
  static const std::vector<std::string> patterns = [] {
    const std::string file = std::string(KESTROVA_SOURCE_DIR) + "/tests/support/program_variables.txt";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::vector<std::string> read;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') read.push_back(line);
    }
    return read;
  }();
  return patterns;
}

bool is_program_variable(std::string_view name) {
  return std::ranges::any_of(program_variables(), [name](std::string_view pattern) {
    // A pattern ending in '*' matches by prefix and any other matches only exactly: "KESTROVA_*"
    // matches KESTROVA_DRAW_SOURCES, while "HOME" matches HOME but not HOMEDIR.
    return pattern.ends_with('*') ? name.starts_with(pattern.substr(0, pattern.size() - 1)) : name == pattern;
  });
}

// What every program a test starts finds, whatever the caller's environment holds: draws are
// fetched from a closed port on 127.0.0.1 (after 21:30 Beijing time a program fetches them by
// itself) and updates are asked of one.
const EnvChanges& test_defaults() {
  static const EnvChanges defaults{
      {"KESTROVA_DRAW_SOURCES", std::string(KESTROVA_SOURCE_DIR) + "/tests/fixtures/draw_sources_loopback.json"},
      {"KESTROVA_UPDATER_ENDPOINT", "https://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}"},
  };
  return defaults;
}

// The caller's environment without the variables that change what the program does, then the
// tests' defaults, then `changes`.
std::vector<std::string> build_env(const EnvChanges& changes) {
  // A map, so a later layer overwrites an earlier one by name, and the final list comes out sorted
  // by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Entries without '=' are dropped, and the name ends at the first '=', so a value may itself
    // contain '='.
    if (eq != std::string::npos && !is_program_variable(std::string_view(entry).substr(0, eq))) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : test_defaults()) env[name] = *value;
  // Applied last, so a test's change beats a default, and nullopt erases even a default:
  // {"KESTROVA_UPDATER_ENDPOINT", nullopt} leaves the child with no endpoint.
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into `strings`, so that vector must stay alive and unchanged until
// posix_spawn has used them; the trailing nullptr ends the array as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int spawn(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env, int out_fd,
          int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that reads it gets end of file at once instead of
  // waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made on 1 and 2 do not carry close-on-exec, while the caller's pipe ends do, so
  // only these two survive the exec.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto env_s = build_env(env);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  pid_t pid = -1;
  // No PATH search is done, so `program` must be a path. posix_spawn returns its error number
  // instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

std::string binary_path(const std::string& name) { return std::string(KESTROVA_BINARY_DIR) + "/" + name; }

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int pid = spawn(program, args, env, out_pipe[1], err_pipe[1]);
  // The parent's write ends must be closed, or the read ends would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // Both pipes are drained in the same loop, so a child that fills standard error while the test
    // waits on standard output cannot stall. A minute with nothing to read, or a poll error, ends
    // the reading.
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env) {
  // Close-on-exec, so that no other child holds the pipe open and its end is seen the moment
  // this child exits.
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A file instead of a pipe, so nothing has to drain it while the child runs; report reads it
  // back afterwards.
  m_err = memfd_create("child-stderr", MFD_CLOEXEC);
  if (m_err < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  m_pid = spawn(program, args, env, out_pipe[1], m_err);
  close(out_pipe[1]);
  m_out = out_pipe[0];
  // Readable once the child has ended, whoever else holds its output open.
  m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
}

ChildProcess::~ChildProcess() {
  // Only a child not yet reaped is signalled. The wait then reaps it, so no zombie is left.
  if (m_pid > 0 && !m_status) {
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  // Closed unread: a grandchild that still holds the pipe must not keep the test waiting.
  if (m_out >= 0) close(m_out);
  if (m_pidfd >= 0) close(m_pidfd);
  if (m_err >= 0) close(m_err);
}

bool ChildProcess::ended() {
  if (m_status) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. The status is kept once reaped, since a
  // second waitpid on that pid would fail.
  if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
  m_status = status;
  return true;
}

std::optional<std::string> ChildProcess::read_line(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool gone = false;
  for (;;) {
    auto nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return line;
    }
    if (m_out < 0) return std::nullopt;
    // Once the child has ended only what it left in the pipe is read; no waiting for more.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
    const nfds_t count = m_pidfd >= 0 && !gone ? 2 : 1;
    // A deadline already past gives a timeout of 0 instead of a negative one, which poll would
    // take as waiting forever. If pidfd_open failed, only the pipe is polled.
    const int ready = poll(fds, count, gone ? 0 : static_cast<int>(std::max<std::int64_t>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      m_buffer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Output is checked before the pidfd, so data that arrived along with the child's end is read
    // first. ended() reaps the child so report can say how it ended.
    if (count == 2 && fds[1].revents != 0) {
      gone = true;
      (void)ended();
    }
  }
}

std::string ChildProcess::report() {
  std::string text;
  if (!ended()) {
    text = "the child still runs";
  } else if (WIFEXITED(*m_status)) {
    text = "the child exited with code " + std::to_string(WEXITSTATUS(*m_status));
  } else {
    text = "the child was ended by signal " + std::to_string(WTERMSIG(*m_status));
  }
  std::string err;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread reads from offset 0 because the child's writes moved the shared file offset to the
    // end; a plain read would get nothing.
    const ssize_t n = ::pread(m_err, buf, sizeof buf, at);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  // The end says why it stopped; a sanitizer's report may be long.
  constexpr std::size_t SHOWN = 16 * 1024;
  // Keeps only the last 16 KiB behind "...": 20000 bytes of output keep bytes 3616 to 19999.
  if (err.size() > SHOWN) err = "...\n" + err.substr(err.size() - SHOWN);
  return text + (err.empty() ? "; it wrote nothing to standard error" : "; its standard error:\n" + err);
}

}  // namespace kestrova::testing
