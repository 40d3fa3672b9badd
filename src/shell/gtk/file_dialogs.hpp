// GTK's native file choosers (GtkFileChooserNative) for the command tasks: a task thread asks,
// the chooser runs on the GTK main loop, and the task waits for its answer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "shell/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace kestrova::shell::gtk {

class NativeFileDialogs final : public FileDialogs {
 public:
  NativeFileDialogs();
  ~NativeFileDialogs() override;
  NativeFileDialogs(const NativeFileDialogs&) = delete;
  NativeFileDialogs& operator=(const NativeFileDialogs&) = delete;

  [[nodiscard]] std::optional<std::filesystem::path> save_file(const FileDialogRequest& request) override;
  [[nodiscard]] std::optional<std::filesystem::path> open_file(const FileDialogRequest& request) override;

  // The window the choosers belong to; set on the main loop before it runs.
  void set_parent(GtkWindow* parent);
  // Once the main loop has ended: every waiting task gets "dismissed", and so does every later
  // call, so no task waits for a loop that no longer runs.
  void close();

  struct Impl;

 private:
  std::optional<std::filesystem::path> run(const FileDialogRequest& request, bool save);

  std::shared_ptr<Impl> m_impl;
};

}  // namespace kestrova::shell::gtk
