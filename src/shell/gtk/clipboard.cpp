#include "shell/gtk/clipboard.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace kestrova::shell::gtk {
namespace {

// One read: the targets through GTK's clipboard, then the image converted to a window of the
// read's own, whose property the owner fills, whole or piece by piece (X's INCR transfer, which
// the read drives itself so as to count the bytes as they come). Answered once, by the owner's
// events or by the timer, whichever comes first; the window then goes, and whatever the owner
// still sends to it is dropped unread.
struct Read : std::enable_shared_from_this<Read> {
  std::function<void(ClipboardRead)> done;  // empty once answered
  std::chrono::milliseconds wait{};
  std::size_t limit = 0;
  guint timer = 0;
  GtkWidget* requestor = nullptr;  // the window the image is converted to, once asked for
  std::string type;
  std::string bytes;
  enum class Transfer {
    Whole,     // the image comes in one piece, or not at all
    InPieces,  // the owner sends a piece each time the last one is taken
    Dropping,  // refused: the owner's pieces are taken unread until its last
  } transfer = Transfer::Whole;
  std::optional<ClipboardImageTooLarge> refused;  // once past the limit

  // The window goes, and the owner's events with it.
  void close() {
    const auto keep = shared_from_this();  // the timer and the window hold the read
    if (timer != 0) g_source_remove(std::exchange(timer, 0));
    if (requestor != nullptr) gtk_widget_destroy(std::exchange(requestor, nullptr));
  }

  void answer(ClipboardRead result) {
    if (!done) return;
    const auto keep = shared_from_this();
    auto call = std::exchange(done, nullptr);
    close();
    call(std::move(result));
  }

  void refuse(std::string detail) {
    answer(std::unexpected(ClipboardError{ClipboardFailure::NotHandedOver, std::move(detail)}));
  }

  // An image past the limit. An owner that sends it in pieces cannot be told to stop (the
  // transfer has no such word) and takes no other request until its last piece is taken: its
  // pieces are taken unread, and the refusal answered after the last one, so that the owner
  // answers the next paste too; at the end of the wait at the latest. `property` holds the
  // owner's announcement or its latest piece.
  void too_large(std::size_t size, GdkAtom property) {
    bytes = std::string();
    refused = ClipboardImageTooLarge{type, size};
    transfer = Transfer::Dropping;
    gdk_property_delete(gtk_widget_get_window(requestor), property);
  }
};

// What each GTK callback and the timer hold of the read; each frees its own.
using Held = std::shared_ptr<Read>;

void free_held(gpointer held, GClosure* = nullptr) { delete static_cast<Held*>(held); }

// A property of the read's window as the owner set it, at most `most` bytes of it where the
// display can read part of one (X); elsewhere the data come whole.
struct Property {
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = -1;  // -1: there is none
  guchar* data = nullptr;

  Property() = default;
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;
  ~Property() { g_free(data); }
};

void take_property(GdkWindow* window, GdkAtom property, std::size_t most, Property& out) {
  if (GDK_IS_X11_DISPLAY(gdk_window_get_display(window))) {
    if (!gdk_property_get(window, property, GDK_NONE, 0, static_cast<gulong>(most), FALSE, &out.type, &out.format,
                          &out.length, &out.data)) {
      out.length = -1;
    }
    return;
  }
  out.length = gdk_selection_property_get(window, &out.data, &out.type, &out.format);
}

gboolean on_selection_notify(GtkWidget* widget, GdkEventSelection* event, gpointer user) {
  Read& read = **static_cast<Held*>(user);
  if (!read.done || read.transfer != Read::Transfer::Whole) return TRUE;
  if (event->property == GDK_NONE) {
    read.refuse("the clipboard's owner refused to hand over the image");
    return TRUE;
  }
  GdkWindow* window = gtk_widget_get_window(widget);
  Property property;
  take_property(window, event->property, read.limit + 1, property);
  if (property.length < 0) {
    read.refuse("the clipboard's owner did not hand over the image");
    return TRUE;
  }
  if (property.type == gdk_atom_intern_static_string("INCR")) {
    // The image comes in pieces; the owner may announce at least how many bytes it has.
    std::size_t announced = 0;
    if (property.format == 32 && property.length >= static_cast<gint>(sizeof(long))) {
      long first = 0;
      std::memcpy(&first, property.data, sizeof first);
      if (first > 0) announced = static_cast<std::size_t>(first);
    }
    if (announced > read.limit) {
      read.too_large(announced, event->property);
      return TRUE;
    }
    read.transfer = Read::Transfer::InPieces;
    read.bytes.reserve(announced);
    gdk_property_delete(window, event->property);  // asks for the first piece
    return TRUE;
  }
  const auto length = static_cast<std::size_t>(property.length);
  if (length > read.limit) {
    read.answer(ClipboardContent(ClipboardImageTooLarge{read.type, length}));
    return TRUE;
  }
  gdk_property_delete(window, event->property);
  if (length == 0) {
    read.answer(ClipboardContent());  // an image target with nothing in it
    return TRUE;
  }
  read.answer(ClipboardContent(ClipboardImage{read.type, std::string(reinterpret_cast<const char*>(property.data), length)}));
  return TRUE;
}

// The next piece of an image sent in pieces; one of no bytes ends it.
gboolean on_property_notify(GtkWidget* widget, GdkEventProperty* event, gpointer user) {
  Read& read = **static_cast<Held*>(user);
  if (read.transfer == Read::Transfer::Whole || event->state != GDK_PROPERTY_NEW_VALUE) return TRUE;
  GdkWindow* window = gtk_widget_get_window(widget);
  Property piece;
  if (read.transfer == Read::Transfer::Dropping) {
    // Only whether it is the last: a few bytes of it.
    take_property(window, event->atom, 1, piece);
    if (piece.length < 0) return TRUE;
    gdk_property_delete(window, event->atom);
    if (piece.length == 0) read.answer(ClipboardContent(*read.refused));
    return TRUE;
  }
  if (!read.done) return TRUE;
  take_property(window, event->atom, read.limit - read.bytes.size() + 1, piece);
  if (piece.length < 0) return TRUE;  // gone again before it was read; the owner writes the next
  const auto length = static_cast<std::size_t>(piece.length);
  if (read.bytes.size() + length > read.limit) {
    read.too_large(read.bytes.size() + length, event->atom);
    return TRUE;
  }
  gdk_property_delete(window, event->atom);
  if (length == 0) {
    if (read.bytes.empty()) {
      read.answer(ClipboardContent());
    } else {
      read.answer(ClipboardContent(ClipboardImage{read.type, std::move(read.bytes)}));
    }
    return TRUE;
  }
  read.bytes.append(reinterpret_cast<const char*>(piece.data), length);
  return TRUE;
}

void convert(const Held& held, GdkDisplay* display, GdkAtom target) {
  Read& read = *held;
  GtkWidget* requestor = gtk_invisible_new_for_screen(gdk_display_get_default_screen(display));
  gtk_widget_realize(requestor);
  GdkWindow* window = gtk_widget_get_window(requestor);
  gdk_window_set_events(window, static_cast<GdkEventMask>(gdk_window_get_events(window) | GDK_PROPERTY_CHANGE_MASK));
  g_signal_connect_data(requestor, "selection-notify-event", G_CALLBACK(on_selection_notify), new Held(held),
                        free_held, GConnectFlags(0));
  g_signal_connect_data(requestor, "property-notify-event", G_CALLBACK(on_property_notify), new Held(held),
                        free_held, GConnectFlags(0));
  read.requestor = requestor;
  gdk_selection_convert(window, GDK_SELECTION_CLIPBOARD, target, GDK_CURRENT_TIME);
}

// The image of an owner in this program (a copy made in one of its own views), which GTK hands
// over from memory: nothing crosses to be counted, and none of its windows could take a
// conversion to another of them.
void on_own_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  const std::unique_ptr<Held> held(static_cast<Held*>(user));
  Read& read = **held;
  const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  if (length < 0) {
    read.refuse("this program's own clipboard did not hand over the image");
  } else if (length == 0) {
    read.answer(ClipboardContent());
  } else if (static_cast<std::size_t>(length) > read.limit) {
    read.answer(ClipboardContent(ClipboardImageTooLarge{read.type, static_cast<std::size_t>(length)}));
  } else {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    read.answer(ClipboardContent(ClipboardImage{read.type, std::string(bytes, static_cast<std::size_t>(length))}));
  }
}

// Whether the clipboard's owner is a window of this program's widgets (GTK then answers from
// memory); GDK also knows other programs' windows it has met, with no widget of its own.
bool owned_here(GdkDisplay* display) {
  GdkWindow* owner = gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  gpointer widget = nullptr;
  if (owner != nullptr) gdk_window_get_user_data(owner, &widget);
  return widget != nullptr;
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user) {
  const std::unique_ptr<Held> read(static_cast<Held*>(user));
  if (!(*read)->done) return;  // given up already
  GdkDisplay* display = gtk_clipboard_get_display(clipboard);
  for (gint i = 0; i < count; ++i) {
    char* name = gdk_atom_name(atoms[i]);
    const bool image = name != nullptr && g_str_has_prefix(name, "image/");
    if (image) (*read)->type = name;
    g_free(name);
    if (!image) continue;
    if (owned_here(display)) {
      gtk_clipboard_request_contents(clipboard, atoms[i], on_own_contents, new Held(*read));
    } else {
      convert(*read, display, atoms[i]);
    }
    return;
  }
  // No owner, or one that offers no image.
  (*read)->answer(ClipboardContent());
}

// The read's wait is over: an owner still sending an image refused is left to itself, and one
// that has not handed over its image did not answer in time.
gboolean on_timeout(gpointer user) {
  Read& read = **static_cast<Held*>(user);
  read.timer = 0;
  if (read.refused) {
    read.answer(ClipboardContent(*read.refused));
    return G_SOURCE_REMOVE;
  }
  const auto seconds = (read.wait.count() + 999) / 1000;
  read.answer(std::unexpected(ClipboardError{
      ClipboardFailure::NoAnswer, "the clipboard's owner did not answer within " + std::to_string(seconds) + " s"}));
  return G_SOURCE_REMOVE;
}

}  // namespace

void read_clipboard_image(GdkDisplay* display, std::chrono::milliseconds wait, std::size_t limit,
                          std::function<void(ClipboardRead)> done) {
  auto read = std::make_shared<Read>();
  read->done = std::move(done);
  read->wait = wait;
  read->limit = limit;
  read->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()), on_timeout, new Held(read),
                                   [](gpointer held) { free_held(held); });
  gtk_clipboard_request_targets(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD), on_targets,
                                new Held(read));
}

}  // namespace kestrova::shell::gtk
