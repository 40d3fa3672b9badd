// What a program a test starts finds in its environment: none of the caller's variables that
// change what the program does, the tests' loopback defaults, and what the test sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace {

std::set<std::string> environment_of_child(const kestrova::testing::EnvChanges& changes) {
  const auto result = kestrova::testing::run_process("/usr/bin/env", {}, changes);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::set<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

TEST(ChildEnvironment, TheCallersProgramVariablesNeverReachAChild) {
  // As a caller may have them set: each would change what a started program does.
  const char* callers[][2] = {
      {"KESTROVA_CLOUD_HTTP_OFFLINE", "1"}, {"KESTROVA_DB_PATH", "/caller/k.db"},  {"KESTROVA_LOG", "trace"},
      {"KESTROVA_UPDATER_ENDPOINT", "https://caller.invalid/m.json"},           {"LOCALAPPDATA", "/caller/local"},
      {"APPDATA", "/caller/roaming"},        {"XDG_DATA_HOME", "/caller/share"}, {"NO_COLOR", ""},
      {"KESTROVA_CALLERS_OWN", "x"},
  };
  for (const auto& [name, value] : callers) ::setenv(name, value, 1);
  ::setenv("CHILD_ENV_TEST_KEPT", "kept", 1);

  const auto env = environment_of_child({{"KESTROVA_LOG", "info"}, {"NO_COLOR", std::nullopt}});
  for (const auto& [name, value] : callers) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(env.contains(std::string(name) + "=" + value));
  }
  EXPECT_TRUE(env.contains("KESTROVA_LOG=info"));
  EXPECT_TRUE(env.contains("CHILD_ENV_TEST_KEPT=kept"));
  EXPECT_TRUE(env.contains("KESTROVA_UPDATER_ENDPOINT=https://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}"));
  EXPECT_TRUE(env.contains("KESTROVA_DRAW_SOURCES=" + std::string(KESTROVA_SOURCE_DIR) +
                           "/tests/fixtures/draw_sources_loopback.json"));
  for (const auto& line : env) EXPECT_FALSE(line.starts_with("NO_COLOR=")) << line;
  for (const auto& [name, value] : callers) ::unsetenv(name);
  ::unsetenv("CHILD_ENV_TEST_KEPT");
}

}  // namespace
