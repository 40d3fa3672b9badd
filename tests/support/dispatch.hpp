// Calls the command table in-process, the way the shell does, against a real database file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "main/app_state.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::testing {

struct Reply {
  bool ok = false;
  std::string json;  // the resolved or rejected value
};

// A migrated database file in a fresh folder, registered as the managed state of an
// application handle.
class CommandFixture {
 public:
  CommandFixture();

  // The payload is handed over as the window hands over its own text: taken, not copied.
  [[nodiscard]] Reply call(const std::string& command, std::string payload_json);
  [[nodiscard]] bool handled(const std::string& command, const std::string& payload_json);

  [[nodiscard]] const std::filesystem::path& db_path() const { return m_db_path; }
  [[nodiscard]] AppState& state() { return *m_state; }
  [[nodiscard]] shell::AppHandle& app() { return *m_app; }

  // Benchmarks time the command alone, without the tests' check of every reply's form.
  void skip_reply_form_check() { m_check_reply_form = false; }

 private:
  bool m_check_reply_form = true;
  TempDir m_dir;
  std::filesystem::path m_db_path;
  std::shared_ptr<AppState> m_state;
  std::unique_ptr<shell::AppHandle> m_app;
};

}  // namespace kestrova::testing
