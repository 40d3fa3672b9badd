// The clipboard's image as the window reads it for its pages. A page that reads the clipboard
// itself stops its web process, both pages with it, until the clipboard's owner answers, which a
// stopped or hung owner never does; here the window asks the owner without holding the loop,
// counts the bytes as they arrive and stops at the recognition limit, and the read gives up after
// a few seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <variant>

typedef struct _GdkDisplay GdkDisplay;

namespace kestrova::shell::gtk {

// The largest image recognition takes, in bytes (the recognition command's own limit).
inline constexpr std::size_t CLIPBOARD_IMAGE_LIMIT = 10 * 1024 * 1024;

struct ClipboardImage {
  std::string type;   // the owner's name for it, "image/png" say
  std::string bytes;  // as the owner handed them over
};

// An image past the limit: the read stopped there, and none of it is kept.
struct ClipboardImageTooLarge {
  std::string type;
  std::size_t size = 0;  // what the owner announced or what arrived before the read stopped
};

// The clipboard offers no image (or one of no bytes), an image, or one too large.
using ClipboardContent = std::variant<std::monostate, ClipboardImage, ClipboardImageTooLarge>;

enum class ClipboardFailure {
  NoAnswer,       // the owner did not hand over its targets and image within the wait
  NotHandedOver,  // the owner refused to hand over the image
};

struct ClipboardError {
  ClipboardFailure failure;
  std::string detail;  // for the log
};

using ClipboardRead = std::expected<ClipboardContent, ClipboardError>;

// How long a read waits for the clipboard's owner, its targets and its image together.
inline constexpr std::chrono::seconds CLIPBOARD_READ_WAIT{5};

// Reads the first target of the clipboard whose name begins with "image/", as far as `limit`
// bytes. `done` is called once, on the loop, within `wait`; what the owner sends after that is
// dropped unread.
void read_clipboard_image(GdkDisplay* display, std::chrono::milliseconds wait, std::size_t limit,
                          std::function<void(ClipboardRead)> done);

}  // namespace kestrova::shell::gtk
