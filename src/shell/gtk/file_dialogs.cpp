/*
 * Lets a task thread ask for a file path and block until the GTK main loop has shown a native
 * chooser and answered it. run() records a Pending with a promise in the shared Impl, queues
 * show_dialog on the default main context and waits on the future. show_dialog builds the chooser,
 * and on_response resolves the promise through Impl::answer. close() marks Impl closed and answers
 * every waiting request with no path, so requests still queued and any later calls get none as
 * well.
 */
#include "shell/gtk/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

namespace kestrova::shell::gtk {

namespace fs = std::filesystem;

namespace {

// One request's state, shared by the waiting task and the loop's callbacks; its promise may be set
// only once, which answered enforces under Impl's mutex.
struct Pending {
  std::promise<std::optional<fs::path>> answer;
  FileDialogRequest request;
  bool save = false;
  bool answered = false;  // guarded by Impl::mutex
};

}  // namespace

struct NativeFileDialogs::Impl {
  std::mutex mutex;
  bool closed = false;
  GtkWindow* parent = nullptr;  // touched on the main loop only
  std::vector<std::shared_ptr<Pending>> pending;

  // Answers once; a second answer (a response after close) is dropped.
  void answer(Pending& pending_dialog, std::optional<fs::path> choice) {
    std::lock_guard lock(mutex);
    // Without this check a second set_value would throw std::future_error.
    if (pending_dialog.answered) return;
    pending_dialog.answered = true;
    pending_dialog.answer.set_value(std::move(choice));
  }
};

namespace {

// What the main loop's callbacks carry: the dialogs' state and the one request.
struct Shown {
  std::shared_ptr<NativeFileDialogs::Impl> impl;
  std::shared_ptr<Pending> pending;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  std::optional<fs::path> choice;
  // Any other response, such as cancel, leaves choice empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    // NULL when the choice is no local file (a remote location, say).
    if (gchar* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      choice = fs::path(filename);
      g_free(filename);
    }
  }
  shown->impl->answer(*shown->pending, std::move(choice));
  g_object_unref(dialog);
}

void free_shown(gpointer data, GClosure*) { delete static_cast<Shown*>(data); }

gboolean show_dialog(gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  {
    std::unique_lock lock(shown->impl->mutex);
    // A request queued before close() but run after it is answered here without a chooser. The
    // lock is released first because answer takes the same mutex, and std::mutex is not recursive.
    if (shown->impl->closed) {
      lock.unlock();
      shown->impl->answer(*shown->pending, std::nullopt);
      return G_SOURCE_REMOVE;
    }
  }
  const FileDialogRequest& request = shown->pending->request;
  const bool save = shown->pending->save;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), shown->impl->parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GtkFileFilter* filter = gtk_file_filter_new();  // floating; the chooser takes it
  gtk_file_filter_set_name(filter, request.filter_name.c_str());
  gtk_file_filter_add_pattern(filter, ("*." + request.extension).c_str());
  gtk_file_chooser_add_filter(chooser, filter);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // A fresh Shown for the response, since the one passed to show_dialog is freed by free_request
  // once this source is done.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new Shown{shown->impl, shown->pending}, free_shown,
                        GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

void free_request(gpointer data) { delete static_cast<Shown*>(data); }

}  // namespace

NativeFileDialogs::NativeFileDialogs() : m_impl(std::make_shared<Impl>()) {}

NativeFileDialogs::~NativeFileDialogs() { close(); }

std::optional<fs::path> NativeFileDialogs::save_file(const FileDialogRequest& request) { return run(request, true); }

std::optional<fs::path> NativeFileDialogs::open_file(const FileDialogRequest& request) { return run(request, false); }

void NativeFileDialogs::set_parent(GtkWindow* parent) { m_impl->parent = parent; }

void NativeFileDialogs::close() {
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->closed = true;
    waiting = m_impl->pending;
  }
  for (const auto& pending : waiting) m_impl->answer(*pending, std::nullopt);
}

std::optional<fs::path> NativeFileDialogs::run(const FileDialogRequest& request, bool save) {
  auto pending = std::make_shared<Pending>();
  pending->request = request;
  pending->save = save;
  auto answer = pending->answer.get_future();
  {
    std::lock_guard lock(m_impl->mutex);
    // After close no chooser would be shown, so the call returns at once instead of waiting.
    if (m_impl->closed) return std::nullopt;
    m_impl->pending.push_back(pending);
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, show_dialog, new Shown{m_impl, pending}, free_request);
  // Blocks until on_response or close answers; called on the main loop itself, this wait would
  // stop the loop that has to show the chooser.
  std::optional<fs::path> choice = answer.get();
  {
    std::lock_guard lock(m_impl->mutex);
    // Erasing by shared pointer keeps a later close() from answering this request again.
    std::erase(m_impl->pending, pending);
  }
  return choice;
}

}  // namespace kestrova::shell::gtk
