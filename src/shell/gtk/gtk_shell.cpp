#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "infra/log/log.hpp"
#include "shell/command_queue.hpp"
#include "shell/gtk/clipboard.hpp"
#include "shell/gtk/file_dialogs.hpp"

namespace kestrova::shell::gtk {
namespace {

constexpr const char* k_scheme = "kestrova";
constexpr std::string_view PAGE_ORIGIN = "kestrova://app/";
constexpr std::string_view LOG_TARGET = "kestrova::shell";

// The hidden windows' pages load once the main page says its first screen is drawn, so that
// their web processes and start-up calls do not compete with the main window's; at the latest
// this long after the loop has started, whatever the main page does.
constexpr guint HIDDEN_PAGES_LATEST_MS = 30'000;

// A page whose web process ended is loaded again with this fragment, so that it can say what
// was lost with it (the page reads the same text).
constexpr std::string_view RELOADED_MARK = "#web-process-ended";

// A web process that keeps ending is not restarted in a loop: a page is loaded again at most
// this many times within RELOAD_SPELL, and an end past that shows the fault page instead. Three,
// so that a fault that comes back now and then (a renderer that faults after a resize) costs
// the operator a few seconds each time, while one that strikes on every load stops within
// seconds.
constexpr std::size_t RELOADS_PER_SPELL = 3;
constexpr auto RELOAD_SPELL = std::chrono::minutes(1);

struct Shell;
struct Drain;

struct Window {
  Shell* shell = nullptr;
  std::string label;
  std::string url;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // When the page was loaded again after its web process ended, within the last RELOAD_SPELL.
  std::deque<std::chrono::steady_clock::time_point> reloads;
  bool process_ended = false;  // from the end of its web process until a page of a new one commits
  bool faulted = false;        // the fault page stands in the page's place for good
};

struct Shell {
  const AppContext* context = nullptr;
  CommandHandler handler;
  AppHandle* app = nullptr;
  std::function<void(AppHandle&)> setup;
  std::vector<std::unique_ptr<Window>> windows;
  std::unique_ptr<CommandQueue> queue;
  bool hidden_pages_loading = false;
  guint hidden_pages_timer = 0;
  // True while the loop runs; the replies queued to it look here before they touch a window.
  std::shared_ptr<bool> open = std::make_shared<bool>(true);
  std::shared_ptr<Drain> drain;  // once a restart waits for the replies in flight
  guint drain_timer = 0;
};

template <class T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

bool is_own_page(const Shell& shell, std::string_view uri) {
  if (uri.starts_with(PAGE_ORIGIN)) return true;
  return shell.context->dev_server_url && uri.starts_with(*shell.context->dev_server_url);
}

void load_hidden_pages(Shell& shell) {
  if (shell.hidden_pages_loading) return;
  shell.hidden_pages_loading = true;
  if (shell.hidden_pages_timer != 0) g_source_remove(shell.hidden_pages_timer);
  shell.hidden_pages_timer = 0;
  for (const auto& win : shell.windows) {
    if (win->label == "main") continue;
    log::debug(LOG_TARGET, "loading the page", {{"window", win->label}});
    webkit_web_view_load_uri(win->view, win->url.c_str());
  }
}

gboolean on_hidden_pages_due(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->hidden_pages_timer = 0;
  load_hidden_pages(*shell);
  return G_SOURCE_REMOVE;
}

// The page's note that its first screen after start-up is drawn; only the main page's counts.
void on_first_screen(WebKitUserContentManager*, gpointer, gpointer data) {
  auto* win = static_cast<Window*>(data);
  const char* uri = webkit_web_view_get_uri(win->view);
  if (win->label != "main" || uri == nullptr || !is_own_page(*win->shell, uri)) return;
  log::debug(LOG_TARGET, "first screen drawn", {{"window", win->label}});
  // After the draws the loop has waiting, so the main window's frame goes out first.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer shell) -> gboolean {
        load_hidden_pages(*static_cast<Shell*>(shell));
        return G_SOURCE_REMOVE;
      },
      win->shell, nullptr);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (uri.starts_with(PAGE_ORIGIN) && path != nullptr) asset = shell->context->assets->find(path);
  log::debug(LOG_TARGET, "asset request", {{"uri", std::string(uri)}, {"found", asset ? "true" : "false"}});
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The store keeps the bytes for the life of the process, so the stream need not copy them.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      asset->bytes->data(), static_cast<gssize>(asset->bytes->size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes->size())));
  // The scheme response takes a bare MIME type; a "; charset=…" suffix makes WebKit refuse
  // the stylesheet under its strict MIME check.
  std::string_view full = asset->mime_type;
  std::string mime(full.substr(0, full.find(';')));
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", shell->context->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // With headers given, WebKit takes the MIME type from them rather than from the response.
  soup_message_headers_append(headers, "Content-Type", std::string(full).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* win = static_cast<Window*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(*win->shell, target)) {
    webkit_policy_decision_use(decision);
  } else {
    log::warn(LOG_TARGET, "navigation refused", {{"window", win->label}, {"uri", std::string(target)}});
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Replies go back by the request's id: the shell calls the bridge script's __kestrovaReply
// with the id and the reply's text, in a script of its own. Nothing of a message (its value,
// the JS context WebKit made for it) is kept past the signal that brought it, so a reply,
// however late and to whichever page, never touches a context WebKit has let go.
struct Outgoing {
  std::shared_ptr<bool> open;  // the loop still runs and the windows exist; main loop only
  Window* win;
  std::string id;
  std::string text;
  InFlight::Token in_flight;
  std::size_t sent = 0;  // how much of the text the page has run
};

// A reply longer than this goes to its page in pieces of at most this many bytes, each sent
// once the page has run the one before: no single script holds the web process, both pages'
// (a screenshot's base64 in one literal held them for seconds), and between two pieces the
// pages run their timers, clicks and other replies.
constexpr std::size_t REPLY_PIECE = 1 << 20;

// The ids the bridge script makes: its random prefix for the page load and a count.
bool is_request_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// window.<function>("<id>", "<text>"): the text as a JSON string literal, which JavaScript
// reads the same, with U+2028 and U+2029 escaped as well for parsers older than the JSON
// superset.
std::string reply_script(std::string_view function, std::string_view id, std::string_view text) {
  std::string script;
  script.reserve(function.size() + id.size() + text.size() + text.size() / 8 + 24);
  script.append("window.").append(function).append("(\"").append(id).append("\",");
  json::append_string(script, text);
  script.append(");");
  // Most replies have neither separator: the script is then made without a further copy.
  const auto separator = [&](std::size_t from) {
    for (std::size_t at = script.find("\xE2\x80", from); at != std::string::npos; at = script.find("\xE2\x80", at + 1)) {
      if (at + 2 < script.size() && (script[at + 2] == '\xA8' || script[at + 2] == '\xA9')) return at;
    }
    return std::string::npos;
  };
  std::size_t at = separator(0);
  if (at == std::string::npos) return script;
  std::string escaped;
  escaped.reserve(script.size() + 64);
  std::size_t pos = 0;
  for (; at != std::string::npos; at = separator(pos)) {
    escaped.append(script, pos, at - pos).append(script[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    pos = at + 3;
  }
  escaped.append(script, pos);
  return escaped;
}

// Where the next piece of `text` from `from` ends: at most REPLY_PIECE bytes on, never inside
// a character, so that each piece is a text of its own.
std::size_t piece_end(std::string_view text, std::size_t from) {
  std::size_t end = std::min(text.size(), from + REPLY_PIECE);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

void send_reply(std::unique_ptr<Outgoing> out);

void on_piece_run(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Outgoing> out(static_cast<Outgoing*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) {
    // The page is gone (its web process ended, or it was loaded again): the rest would find no id.
    if (*out->open) {
      log::warn(LOG_TARGET, "a reply's piece did not run in its page; the rest dropped",
                {{"window", out->win->label}, {"error", error->message}});
    }
    g_error_free(error);
    return;
  }
  send_reply(std::move(out));
}

// The reply's next piece to its page, or all that is left when it fits in one; the last one
// through __kestrovaReply, which resolves the request with the whole text.
void send_reply(std::unique_ptr<Outgoing> out) {
  // A page whose web process has ended gets nothing, and the page loaded in its place knows
  // none of its ids.
  if (!*out->open || out->win->faulted || out->win->process_ended) return;
  WebKitWebView* view = out->win->view;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_own_page(*out->win->shell, uri)) {
    log::warn(LOG_TARGET, "a reply for a page no longer shown dropped", {{"window", out->win->label}});
    return;
  }
  const std::string_view text = out->text;
  const std::size_t end = piece_end(text, out->sent);
  if (end == text.size()) {
    const std::string script = reply_script("__kestrovaReply", out->id, text.substr(out->sent));
    // No result is asked for: nothing comes back into the shell's JS context.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  const std::string script = reply_script("__kestrovaReplyPiece", out->id, text.substr(out->sent, end - out->sent));
  out->sent = end;
  // Its result (undefined) only says the piece has run, and is let go at once.
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_piece_run, out.release());
}

gboolean deliver_reply(gpointer data) {
  send_reply(std::unique_ptr<Outgoing>(static_cast<Outgoing*>(data)));
  return G_SOURCE_REMOVE;
}

// Hands a reply to the main loop, from whichever thread made it and however late: `win` is
// looked at only on the loop, once `open` says the windows still exist.
void post_reply(std::shared_ptr<bool> open, Window* win, std::string id, bool ok, const std::string& json,
                InFlight::Token in_flight) {
  g_idle_add(deliver_reply, new Outgoing{std::move(open), win, std::move(id), envelope(ok, json), std::move(in_flight)});
}

// A string the message holds; none when it is not a string.
std::optional<std::string> string_of(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* raw = jsc_value_to_string(value);
  if (raw == nullptr) return std::nullopt;
  const std::size_t length = std::strlen(raw);
  std::string text;
  text.reserve(length + PAYLOAD_PADDING);  // the payload's spare bytes, so it is copied once
  text.append(raw, length);
  g_free(raw);
  return text;
}

std::optional<std::string> property_string(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> property(jsc_value_object_get_property(object, name));
  return string_of(property.get());
}

// The payload as the bridge script sends it: its text in pieces of at most 2^20 code units.
// Each piece is converted on its own, so no conversion needs a fresh buffer the size of a
// screenshot, whose first touch is what a large payload costs this thread.
std::optional<std::string> property_pieces(JSCValue* object, const char* name) {
  constexpr std::size_t PIECE = 1 << 20;
  GObjectPtr<JSCValue> pieces(jsc_value_object_get_property(object, name));
  if (!jsc_value_is_array(pieces.get())) return std::nullopt;
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(pieces.get(), "length"));
  const auto count = static_cast<guint>(std::max(0, jsc_value_to_int32(length.get())));
  std::optional<std::string> result(std::in_place);
  std::string& text = *result;
  // Enough for ASCII when the text came in several pieces; a single piece (every payload but a
  // screenshot's) is sized by its own length, with no piece-sized buffer for a short command.
  if (count > 1) text.reserve(count * PIECE + PAYLOAD_PADDING);
  for (guint i = 0; i < count; ++i) {
    GObjectPtr<JSCValue> piece(jsc_value_object_get_property_at_index(pieces.get(), i));
    if (!jsc_value_is_string(piece.get())) return std::nullopt;
    char* raw = jsc_value_to_string(piece.get());
    if (raw == nullptr) return std::nullopt;
    text.append(raw);
    g_free(raw);
  }
  if (text.capacity() < text.size() + PAYLOAD_PADDING) text.reserve(text.size() + PAYLOAD_PADDING);
  return result;
}

// A message of the bridge script: from the application's own page, with an id the script made.
std::optional<std::string> request_id_of(Window& win, JSCValue* value, std::string_view kind) {
  const char* uri = webkit_web_view_get_uri(win.view);
  if (uri == nullptr || !is_own_page(*win.shell, uri)) {
    log::warn(LOG_TARGET, std::string(kind) + " message refused from a foreign page", {{"window", win.label}});
    return std::nullopt;
  }
  std::optional<std::string> id;
  if (jsc_value_is_object(value)) id = property_string(value, "id");
  if (!id || !is_request_id(*id)) {
    log::warn(LOG_TARGET, std::string(kind) + " message without a request id dropped", {{"window", win.label}});
    return std::nullopt;
  }
  return id;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* win = static_cast<Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  Shell* shell = win->shell;

  // The bridge script's {id, command, payload}: the texts are taken out of the web view and
  // handed to the command thread, where the payload is read. Nothing is parsed on this thread.
  const std::optional<std::string> id = request_id_of(*win, value, "bridge");
  if (!id) return;
  std::optional<std::string> command = property_string(value, "command"), payload;
  if (command) payload = property_pieces(value, "payload");

  // Every reply goes back through the main loop, whichever thread made it; the responder
  // answers once, and one dropped unanswered rejects.
  auto in_flight = std::make_shared<InFlight::Token>(shell->app->in_flight().enter());
  auto sink = [open = shell->open, win, label = win->label, id = *id, in_flight](bool ok, std::string json) {
    if (log::enabled(log::Level::debug, LOG_TARGET)) {
      log::debug(LOG_TARGET, "bridge reply", {{"window", label}, {"ok", ok ? "true" : "false"}});
    }
    post_reply(open, win, id, ok, json, std::move(*in_flight));
  };
  Responder responder(std::move(sink));
  if (!command || !payload) {
    responder.reject_text(bad_payload_text(command.value_or(""), "the message is not a bridge request"));
    return;
  }

  log::debug(LOG_TARGET, "bridge request", {{"window", win->label}, {"command", *command}});
  auto request =
      std::make_shared<Request>(Request{std::move(*command), Payload(std::move(*payload)), std::move(responder)});
  shell->queue->submit([shell, request] { handle_request(shell->handler, *request, *shell->app); });
}

// The clipboard read's answer as the page takes it: {"type", "size", "base64"} for an image,
// {"type", "size"} without its bytes for one past the recognition limit (its size then what was
// announced or read before the read stopped, already past the limit), null when there is none.
std::string clipboard_answer(const ClipboardContent& content) {
  std::string json;
  const auto head = [&json](const std::string& type, std::size_t size) {
    json.append("{\"type\":");
    json::append_string(json, type);
    json.append(",\"size\":").append(std::to_string(size));
  };
  if (const auto* image = std::get_if<ClipboardImage>(&content)) {
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(image->bytes.data()), image->bytes.size());
    json.reserve(std::strlen(base64) + image->type.size() + 64);
    head(image->type, image->bytes.size());
    json.append(",\"base64\":\"").append(base64).append("\"}");
    g_free(base64);
  } else if (const auto* large = std::get_if<ClipboardImageTooLarge>(&content)) {
    head(large->type, large->size);
    json.push_back('}');
  } else {
    json = "null";
  }
  return json;
}

// The page's clipboard read ({id}): the first image the clipboard offers, read here on the loop
// and answered as clipboard_answer says, or a rejection {code, message} with the reason, whose
// message is for the log.
void on_clipboard_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* win = static_cast<Window*>(data);
  const std::optional<std::string> id = request_id_of(*win, webkit_javascript_result_get_js_value(message), "clipboard");
  if (!id) return;
  log::debug(LOG_TARGET, "clipboard read", {{"window", win->label}});
  auto in_flight = std::make_shared<InFlight::Token>(win->shell->app->in_flight().enter());
  read_clipboard_image(
      gtk_widget_get_display(win->window), CLIPBOARD_READ_WAIT, CLIPBOARD_IMAGE_LIMIT,
      [open = win->shell->open, win, id = *id, in_flight](ClipboardRead read) {
        if (!*open) return;
        if (!read) {
          log::warn(LOG_TARGET, "clipboard read failed", {{"window", win->label}, {"error", read.error().detail}});
          std::string json = read.error().failure == ClipboardFailure::NoAnswer ? R"({"code":"CLIPBOARD_NO_ANSWER")"
                                                                                 : R"({"code":"CLIPBOARD_NOT_HANDED_OVER")";
          json.append(",\"message\":");
          json::append_string(json, read.error().detail);
          json.push_back('}');
          post_reply(open, win, id, false, json, std::move(*in_flight));
          return;
        }
        if (const auto* large = std::get_if<ClipboardImageTooLarge>(&*read)) {
          log::info(LOG_TARGET, "clipboard image refused",
                    {{"window", win->label},
                     {"type", large->type},
                     {"size", std::to_string(large->size)},
                     {"limit", std::to_string(CLIPBOARD_IMAGE_LIMIT)}});
        } else if (const auto* image = std::get_if<ClipboardImage>(&*read)) {
          log::debug(LOG_TARGET, "clipboard read answered",
                     {{"window", win->label}, {"type", image->type}, {"size", std::to_string(image->bytes.size())}});
        } else {
          log::debug(LOG_TARGET, "clipboard read answered", {{"window", win->label}, {"type", "none"}});
        }
        // The image's base64 is written off the loop.
        win->shell->app->spawn([open, win, id, in_flight, content = std::move(*read)] {
          post_reply(open, win, id, true, clipboard_answer(content), std::move(*in_flight));
        });
      });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) win->process_ended = false;
  if (event == WEBKIT_LOAD_FINISHED) log::debug(LOG_TARGET, "page loaded", {{"window", win->label}});
}

// The page is the program's own, not a site in a browser: a right click shows none of WebKit's
// browser items (Back, Forward, Stop, Reload, which loaded the page again and lost what was
// ticked), and inside a text field only its editing items.
struct EditingItem {
  WebKitContextMenuAction action;
  std::string_view name;  // as the log says it
};
constexpr EditingItem EDITING_ITEMS[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},       {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},   {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "paste-as-text"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete"}, {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all"},
};

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  auto* win = static_cast<Window*>(data);
  std::string kept;
  if (webkit_hit_test_result_context_is_editable(hit)) {
    // The editing items, with a separator only where one stood between two of them.
    std::vector<WebKitContextMenuItem*> dropped;
    bool after_kept = false, separate = false;
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      if (webkit_context_menu_item_is_separator(item)) {
        if (after_kept && !separate) {
          separate = true;
        } else {
          dropped.push_back(item);
        }
        continue;
      }
      const auto action = webkit_context_menu_item_get_stock_action(item);
      const auto editing = std::ranges::find(EDITING_ITEMS, action, &EditingItem::action);
      if (editing == std::end(EDITING_ITEMS)) {
        dropped.push_back(item);
        continue;
      }
      kept.append(kept.empty() ? "" : ",").append(editing->name);
      after_kept = true;
      separate = false;
    }
    for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
    WebKitContextMenuItem* last = webkit_context_menu_last(menu);
    if (last != nullptr && webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  if (kept.empty()) {
    log::debug(LOG_TARGET, "context menu refused", {{"window", win->label}});
    return TRUE;
  }
  log::debug(LOG_TARGET, "context menu shown", {{"window", win->label}, {"items", kept}});
  return FALSE;
}

// Why a web process ended, as the log says it and as the fault page shows it.
struct Termination {
  std::string_view logged;
  std::string_view shown;
};

Termination termination_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return {"crashed", "崩溃"};
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return {"exceeded memory limit", "超出内存限制"};
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return {"terminated by API", "被程序结束"};
  }
  return {"unknown", "原因不明"};
}

// In place of a page whose web process keeps ending: a plain native page that names the fault
// and needs no web process. The view leaves the window but stays, so nothing that looks it up
// finds it gone; nothing is sent to it any more.
void show_fault_page(Window& win, WebKitWebProcessTerminationReason reason) {
  win.faulted = true;
  GtkWidget* view = GTK_WIDGET(win.view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(win.window), view);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 48);
  gtk_widget_set_margin_end(box, 48);
  GtkWidget* heading = gtk_label_new("页面进程反复意外退出");
  PangoAttrList* large = pango_attr_list_new();
  pango_attr_list_insert(large, pango_attr_scale_new(1.6));
  pango_attr_list_insert(large, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(heading), large);
  pango_attr_list_unref(large);
  const std::string text = "显示页面的 WebKit 进程（WebKitWebProcess）在一分钟内已第 " +
                           std::to_string(RELOADS_PER_SPELL + 1) + " 次退出，最后一次的原因：" +
                           std::string(termination_of(reason).shown) +
                           "。程序不再重新载入页面。\n\n已提交的投注和设置由程序保存，不受影响。"
                           "请关闭窗口，再重新启动程序。";
  GtkWidget* body = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(body), 48);
  gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), body, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(win.window), box);
  gtk_widget_show_all(box);
}

// The web process of a page ended (both pages share it, so each view hears of it): the page is
// loaded again, in a new web process, and says what was lost with the old one. What the core
// holds is untouched; a reply still on its way finds the page gone (deliver_reply).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* win = static_cast<Window*>(data);
  win->process_ended = true;
  if (win->faulted) return;
  const std::string why(termination_of(reason).logged);
  if (webkit_web_view_get_uri(view) == nullptr) {
    // A hidden page not loaded yet: it loads in its own time.
    log::error(LOG_TARGET, "web process ended", {{"window", win->label}, {"reason", why}});
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(win->reloads, [&](auto at) { return now - at >= RELOAD_SPELL; });
  if (win->reloads.size() >= RELOADS_PER_SPELL) {
    log::error(LOG_TARGET, "web process keeps ending; the fault page shown instead of the page",
               {{"window", win->label}, {"reason", why}, {"reloads", std::to_string(win->reloads.size())}});
    show_fault_page(*win, reason);
    return;
  }
  win->reloads.push_back(now);
  const std::string uri = win->url + std::string(RELOADED_MARK);
  log::error(LOG_TARGET, "web process ended; loading the page again",
             {{"window", win->label}, {"reason", why}, {"uri", uri}});
  webkit_web_view_load_uri(view, uri.c_str());
}

// A restart after an installed update: the loop ends once every request in flight has been
// answered and its reply handed to its page, and each page has run what it was sent (a script
// evaluated after those comes back), or a few seconds after the restart was asked for.
struct Drain {
  std::chrono::steady_clock::time_point deadline;
  int pages_behind = 0;
  bool flushing = false;
  bool done = false;
};

void end_drain(Drain& drain, const Shell& shell) {
  if (drain.done) return;
  drain.done = true;
  if (const std::size_t left = shell.app->in_flight().count(); left != 0) {
    log::warn(LOG_TARGET, "restarting with commands still unanswered", {{"commands", std::to_string(left)}});
  }
  gtk_main_quit();
}

struct Flush {
  std::shared_ptr<Drain> drain;
  Shell* shell;
};

void on_page_flushed(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Flush> flush(static_cast<Flush*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  if (--flush->drain->pages_behind == 0) end_drain(*flush->drain, *flush->shell);
}

gboolean drain_step(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  Drain& drain = *shell->drain;
  const bool late = std::chrono::steady_clock::now() >= drain.deadline;
  if (!drain.flushing && (shell->app->in_flight().count() == 0 || late)) {
    drain.flushing = true;
    for (const auto& win : shell->windows) {
      // A page whose web process has ended runs nothing more; there is nothing to wait for.
      if (win->faulted || win->process_ended) continue;
      const char* uri = webkit_web_view_get_uri(win->view);
      if (uri == nullptr || !is_own_page(*shell, uri)) continue;
      ++drain.pages_behind;
      webkit_web_view_evaluate_javascript(win->view, "0", -1, nullptr, nullptr, nullptr, on_page_flushed,
                                          new Flush{shell->drain, shell});
    }
    if (drain.pages_behind == 0) end_drain(drain, *shell);
  } else if (late) {
    end_drain(drain, *shell);  // a page that did not answer in time
  }
  if (!drain.done) return G_SOURCE_CONTINUE;
  shell->drain_timer = 0;
  return G_SOURCE_REMOVE;
}

gboolean start_drain(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->drain) return G_SOURCE_REMOVE;
  shell->drain = std::make_shared<Drain>(Drain{std::chrono::steady_clock::now() + RESTART_DRAIN_WAIT});
  shell->drain_timer = g_timeout_add(20, drain_step, shell);
  return G_SOURCE_REMOVE;
}

gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return FALSE;
}

// SIGTERM, SIGINT and SIGHUP (a logout, a shutdown) end the loop as closing the main window does.
gboolean on_end_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

gboolean run_setup(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->setup) shell->setup(*shell->app);
  return G_SOURCE_REMOVE;
}

GdkPixbuf* window_icon(const AppContext& context) {
  if (context.window_icon_rgba.size() != 32 * 32 * 4) return nullptr;
  return gdk_pixbuf_new_from_data(context.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                  nullptr, nullptr);
}

}  // namespace

namespace {

GtkWidget* error_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                        const std::string& details, const std::string& close_label) {
  // GTK takes only UTF-8; a path may hold other bytes.
  const std::string primary = text::valid_utf8(message);
  const std::string secondary = text::valid_utf8(details);
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", primary.c_str());
  // The button in the page's language, whatever the desktop's locale.
  gtk_dialog_add_button(GTK_DIALOG(dialog), text::valid_utf8(close_label).c_str(), GTK_RESPONSE_CLOSE);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text::valid_utf8(title).c_str());
  log::info(LOG_TARGET, "error dialog shown", {{"title", title}, {"message", message}, {"details", details}});
  return dialog;
}

}  // namespace

void show_error_dialog(const std::string& title, const std::string& message, const std::string& details,
                       const std::string& close_label) {
  GtkWindow* parent = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(it->data));
    if (role != nullptr && std::string_view(role) == "main") parent = GTK_WINDOW(it->data);
  }
  g_list_free(windows);
  GtkWidget* dialog = error_dialog(parent, title, message, details, close_label);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
}

void post_error_dialog(std::string title, std::string message, std::string details, std::string close_label) {
  struct Asked {
    std::string title, message, details, close_label;
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        show_error_dialog(asked->title, asked->message, asked->details, asked->close_label);
        return G_SOURCE_REMOVE;
      },
      new Asked{std::move(title), std::move(message), std::move(details), std::move(close_label)});
}

bool show_error_dialog_alone(const std::string& title, const std::string& message, const std::string& details,
                             const std::string& close_label) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = error_dialog(nullptr, title, message, details, close_label);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

int run(const AppContext& context, CommandHandler handler, AppHandle& app, std::function<void(AppHandle&)> setup) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("kestrova: no display available; the program needs a graphical session (DISPLAY)\n", stderr);
    return 1;
  }

  Shell shell;
  shell.context = &context;
  shell.handler = std::move(handler);
  shell.app = &app;
  shell.setup = std::move(setup);
  shell.queue = std::make_unique<CommandQueue>();

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, k_scheme, serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);

  GObjectPtr<GdkPixbuf> icon(window_icon(context));
  std::string script(bridge_init_script());

  WebKitWebView* main_view = nullptr;
  for (const auto& config : context.windows) {
    auto win = std::make_unique<Window>();
    win->shell = &shell;
    win->label = config.label;
    win->url = context.dev_server_url ? *context.dev_server_url : "kestrova://app" + config.page;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler(content, "kestrova");
    g_signal_connect(content, "script-message-received::kestrova", G_CALLBACK(on_message), win.get());
    webkit_user_content_manager_register_script_message_handler(content, "kestrovaFirstScreen");
    g_signal_connect(content, "script-message-received::kestrovaFirstScreen", G_CALLBACK(on_first_screen), win.get());
    webkit_user_content_manager_register_script_message_handler(content, "kestrovaClipboard");
    g_signal_connect(content, "script-message-received::kestrovaClipboard", G_CALLBACK(on_clipboard_message),
                     win.get());

    // The page is drawn without the system's GL renderer, whose faults (the software renderer's
    // under Xvfb or a remote desktop) end the web process; it costs the page nothing measurable
    // (bench/window_*). Given when the view is made: changed on a view whose web process has
    // started, it ends that process. With the shell's debug events on, the page's console goes
    // to standard output as well.
    GObjectPtr<WebKitSettings> settings(WEBKIT_SETTINGS(webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        "enable-write-console-messages-to-stdout", log::enabled(log::Level::debug, LOG_TARGET) ? TRUE : FALSE,
        nullptr)));
    // A hidden window's page shares the main page's web process (a process of its own costs
    // some 200 MB); each view keeps its own content manager, settings and page.
    win->view = main_view == nullptr
                    ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                                   content, "settings", settings.get(), nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view,
                                                   "user-content-manager", content, "settings", settings.get(),
                                                   nullptr));
    if (config.label == "main") main_view = win->view;
    g_object_unref(content);
    g_signal_connect(win->view, "decide-policy", G_CALLBACK(decide_policy), win.get());
    g_signal_connect(win->view, "load-changed", G_CALLBACK(on_load_changed), win.get());
    g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), win.get());
    g_signal_connect(win->view, "context-menu", G_CALLBACK(on_context_menu), win.get());

    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win->window), config.width, config.height);
    gtk_window_set_role(GTK_WINDOW(win->window), config.label.c_str());
    if (icon) gtk_window_set_icon(GTK_WINDOW(win->window), icon.get());
    gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
    if (config.label == "main") {
      g_signal_connect(win->window, "delete-event", G_CALLBACK(on_main_delete), nullptr);
    } else {
      // A hidden window is only hidden again when closed, so its page keeps running.
      g_signal_connect(win->window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }

    // The main page at once, the others after it (load_hidden_pages).
    if (config.label == "main") webkit_web_view_load_uri(win->view, win->url.c_str());
    if (config.visible) {
      gtk_widget_show_all(win->window);
    } else {
      // Realized but not mapped: the window exists, hidden, and its page runs.
      gtk_widget_show(GTK_WIDGET(win->view));
      gtk_widget_realize(win->window);
    }
    shell.windows.push_back(std::move(win));
  }

  // The file choosers of the CSV commands belong to the main window.
  auto dialogs = std::make_shared<NativeFileDialogs>();
  for (const auto& win : shell.windows) {
    if (win->label == "main") dialogs->set_parent(GTK_WINDOW(win->window));
  }
  app.manage(std::static_pointer_cast<FileDialogs>(dialogs));

  g_idle_add(run_setup, &shell);
  shell.hidden_pages_timer = g_timeout_add(HIDDEN_PAGES_LATEST_MS, on_hidden_pages_due, &shell);
  // A restart after an installed update ends the loop from the main thread, once the replies
  // in flight have gone out.
  app.set_loop_stopper([&shell] { g_idle_add(start_drain, &shell); });
  std::vector<guint> end_signals;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) end_signals.push_back(g_unix_signal_add(signal, on_end_signal, nullptr));
  gtk_main();
  // A second signal ends the process at once again.
  for (guint source : end_signals) g_source_remove(source);
  app.set_loop_stopper({});
  if (shell.hidden_pages_timer != 0) g_source_remove(shell.hidden_pages_timer);
  if (shell.drain_timer != 0) g_source_remove(shell.drain_timer);
  *shell.open = false;

  // No task may wait for a chooser the ended loop will never show.
  dialogs->close();
  // Let queued commands finish (every change is committed by the command that made it).
  shell.queue.reset();
  return 0;
}

}  // namespace kestrova::shell::gtk
