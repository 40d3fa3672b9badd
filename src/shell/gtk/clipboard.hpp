// The clipboard's image as the window reads it for its pages. A page that reads the clipboard
// itself stops its web process, both pages with it, until the clipboard's owner answers, which a
// stopped or hung owner never does; here GTK asks the owner without holding the loop, and the
// read gives up after a few seconds.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

typedef struct _GdkDisplay GdkDisplay;

namespace kestrova::shell::gtk {

struct ClipboardImage {
  std::string type;   // the owner's name for it, "image/png" say
  std::string bytes;  // as the owner handed them over
};

// An image; none when the clipboard offers none; or why it could not be read.
using ClipboardRead = std::expected<std::optional<ClipboardImage>, std::string>;

// How long a read waits for the clipboard's owner, its targets and its image together.
inline constexpr std::chrono::seconds CLIPBOARD_READ_WAIT{5};

// Reads the first target of the clipboard whose name begins with "image/". `done` is called once,
// on the loop, within `wait`; what the owner sends after that is dropped.
void read_clipboard_image(GdkDisplay* display, std::chrono::milliseconds wait,
                          std::function<void(ClipboardRead)> done);

}  // namespace kestrova::shell::gtk
