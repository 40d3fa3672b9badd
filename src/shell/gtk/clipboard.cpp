#include "shell/gtk/clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace kestrova::shell::gtk {
namespace {

// One read: answered once, by GTK's callbacks or by the timer, whichever comes first. GTK keeps
// asking a silent owner for half a minute; its callbacks then find the read answered.
struct Read {
  std::function<void(ClipboardRead)> done;  // empty once answered
  std::chrono::milliseconds wait{};
  guint timer = 0;

  void answer(ClipboardRead result) {
    if (!done) return;
    auto call = std::exchange(done, nullptr);
    if (timer != 0) g_source_remove(std::exchange(timer, 0));
    call(std::move(result));
  }
};

// What each GTK callback and the timer hold of the read; each frees its own.
using Held = std::shared_ptr<Read>;

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  const std::unique_ptr<Held> read(static_cast<Held*>(user));
  const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  if (length < 0) {
    (*read)->answer(std::unexpected(std::string("the clipboard's owner did not hand over the image")));
    return;
  }
  if (length == 0) {
    (*read)->answer(std::optional<ClipboardImage>());  // an image target with nothing in it
    return;
  }
  ClipboardImage image;
  char* type = gdk_atom_name(gtk_selection_data_get_target(data));
  image.type = type != nullptr ? type : "";
  g_free(type);
  const guchar* bytes = gtk_selection_data_get_data(data);
  if (bytes != nullptr) image.bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  (*read)->answer(std::optional<ClipboardImage>(std::move(image)));
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user) {
  std::unique_ptr<Held> read(static_cast<Held*>(user));
  if (!(*read)->done) return;  // given up already
  for (gint i = 0; i < count; ++i) {
    char* name = gdk_atom_name(atoms[i]);
    const bool image = name != nullptr && g_str_has_prefix(name, "image/");
    g_free(name);
    if (image) {
      gtk_clipboard_request_contents(clipboard, atoms[i], on_contents, read.release());
      return;
    }
  }
  // No owner, or one that offers no image.
  (*read)->answer(std::optional<ClipboardImage>());
}

gboolean on_timeout(gpointer user) {
  Read& read = **static_cast<Held*>(user);
  read.timer = 0;
  const auto seconds = (read.wait.count() + 999) / 1000;
  read.answer(std::unexpected("the clipboard's owner did not answer within " + std::to_string(seconds) + " s"));
  return G_SOURCE_REMOVE;
}

}  // namespace

void read_clipboard_image(GdkDisplay* display, std::chrono::milliseconds wait,
                          std::function<void(ClipboardRead)> done) {
  auto read = std::make_shared<Read>();
  read->done = std::move(done);
  read->wait = wait;
  read->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_timeout, new Held(read),
                                   [](gpointer held) { delete static_cast<Held*>(held); });
  gtk_clipboard_request_targets(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD), on_targets,
                                new Held(read));
}

}  // namespace kestrova::shell::gtk
