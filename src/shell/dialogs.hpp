// The native file dialogs behind one small interface: the desktop program shows GTK's file
// choosers, the test harness answers from its environment, tests give their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrova::shell {

struct FileDialogRequest {
  std::string title;
  std::string filter_name;                  // "CSV"
  std::string extension;                    // "csv", without the dot
  std::optional<std::string> default_name;  // preset file name of a save dialog
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Show the dialog and wait until it closes; none when it was dismissed or its choice is no
  // local file-system path. Called from a task thread, never from the window's own loop.
  [[nodiscard]] virtual std::optional<std::filesystem::path> save_file(const FileDialogRequest& request) = 0;
  [[nodiscard]] virtual std::optional<std::filesystem::path> open_file(const FileDialogRequest& request) = 0;
};

}  // namespace kestrova::shell
