// Runs a program of the build as a child process with a chosen environment and collects
// what it printed, for tests of start-up and the harness.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// What a child is started with: the environment of this process without the variables that
// change what the program does (tests/support/program_variables.txt), with the tests' defaults
// (draws and updates asked of a closed port on 127.0.0.1), and with these changes applied; a
// value of nullopt removes the name.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

[[nodiscard]] ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                        const EnvChanges& env = {});

// A child that keeps running until the object goes away (then it is killed).
class ChildProcess {
 public:
  // How long read_line waits by default: a guard against a child that hangs, not a measure of
  // how fast it starts; a loaded machine may take many seconds.
  static constexpr int START_GUARD_MS = 120000;

  ChildProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output (without the newline); none at end of output, once the
  // child has exited and its output is read, or after `timeout_ms`.
  [[nodiscard]] std::optional<std::string> read_line(int timeout_ms = START_GUARD_MS);

  // For a failure message: whether the child still runs or how it ended, and what it wrote to
  // standard error so far.
  [[nodiscard]] std::string report();

  [[nodiscard]] int pid() const { return m_pid; }

 private:
  // Reaps the child if it has ended; whether it has.
  bool ended();

  int m_pid = -1;
  int m_pidfd = -1;
  int m_out = -1;
  int m_err = -1;  // an in-memory file the child's standard error goes to, never full
  std::optional<int> m_status;
  std::string m_buffer;
};

[[nodiscard]] std::string binary_path(const std::string& name);

}  // namespace kestrova::testing
