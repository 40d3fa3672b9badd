// The harness's file dialogs: each answers with the path it was given at start-up
// (KESTROVA_HARNESS_SAVE_DIALOG, KESTROVA_HARNESS_OPEN_DIALOG), or counts as dismissed.
#pragma once

#include <filesystem>
#include <optional>

#include "shell/dialogs.hpp"

namespace kestrova::shell::http {

class ScriptedDialogs final : public FileDialogs {
 public:
  ScriptedDialogs(std::optional<std::filesystem::path> save_choice, std::optional<std::filesystem::path> open_choice)
      : m_save(std::move(save_choice)), m_open(std::move(open_choice)) {}

  [[nodiscard]] std::optional<std::filesystem::path> save_file(const FileDialogRequest&) override { return m_save; }
  [[nodiscard]] std::optional<std::filesystem::path> open_file(const FileDialogRequest&) override { return m_open; }

 private:
  std::optional<std::filesystem::path> m_save;
  std::optional<std::filesystem::path> m_open;
};

}  // namespace kestrova::shell::http
