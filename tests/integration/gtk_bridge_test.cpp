// The window's command bridge for real: the GTK shell under an Xvfb of the test's own, its
// bridge script in a page served through its scheme, and the command table behind it. The page
// sends what the page's bridge sends (a 10 MiB screenshot among it), a payload that is not JSON
// and an unknown name, each answered as the bridge always answered it, and messages in other
// forms straight to the handler, which are dropped. GTK opens one display per process, so each test runs in a process
// of its own (as CTest runs them).
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "app/update/checks.hpp"
#include "main/command_table.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk/clipboard.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/dispatch.hpp"
#include "support/page_assets.hpp"
#include "support/process.hpp"
#include "support/raw_http_server.hpp"
#include "support/release_site.hpp"
#include "support/temp_dir.hpp"

// GTK and WebKit keep what they allocate until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kestrova {
namespace {

constexpr std::string_view PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/bridge_test.js"></script></head><body></body></html>)";

// The 10 MiB screenshot is 13,981,012 base64 symbols (10,485,759 bytes): read, checked and
// measured, it reaches the session lookup.
constexpr std::string_view SCRIPT = R"(
const results = {};
async function call(name, send) {
  try { results[name] = await send(); } catch (e) { results[name] = 'threw ' + e; }
}
(async () => {
  const ipc = window.__kestrovaIpc;
  const handler = window.webkit.messageHandlers.kestrova;
  await call('version', () => ipc('cmd_get_app_version', '{}'));
  await call('screenshot', () => ipc('cmd_run_ocr',
      JSON.stringify({ sessionId: 'nope', imageBase64: 'A'.repeat(13981012), imageMime: 'image/png' })));
  // The payload travels in pieces of 2^20 code units; this one has a surrogate pair where the
  // first piece would end.
  await call('a pair across pieces', () => ipc('cmd_run_ocr',
      JSON.stringify({ sessionId: 'a'.repeat(1048561) + '\u{1F40E}中', imageBase64: '', imageMime: 'image/png' })));
  // The page may give the payload in parts that meet between characters, a screenshot's base64
  // apart: the window reads their join.
  await call('a screenshot in parts', () => ipc('cmd_run_ocr',
      ['{"sessionId":"nope","imageBase64":"', 'A'.repeat(3145728), '","imageMime":"image/png"}']));
  await call('not JSON', () => ipc('cmd_run_ocr', '{'));
  await call('unknown', () => ipc('cmd_nope', '{}'));
  // Messages in other forms than the bridge script's carry no id to answer by, or one that is
  // not the script's: they are dropped, and the window goes on answering.
  handler.postMessage(JSON.stringify({ command: 'cmd_get_app_version', payload: '{}' }));
  handler.postMessage(5);
  handler.postMessage({ id: 'x", window.__escaped = 1, "', command: 'cmd_get_app_version', payload: ['{}'] });
  await call('after messages of other forms', () => ipc('cmd_get_app_version', '{}'));
  results['nothing ran from an id'] = window.__escaped === undefined;
  ipc('test_report', JSON.stringify(results));
})();
)";

// How long a page may take to send its report, or a window to end: a guard against one that
// never does, not a measure of how fast they work. The work of these tests is mostly the
// sanitizer build's own (tens of megabytes written, escaped and checked byte by byte), which a
// machine busy with other builds does several times slower: the held replies' test took 42 s on
// a quiet machine and 152 s at a load of 35 on 8 cores. Below the tests' CTest timeout
// (tests/CMakeLists.txt), so that a test that does not end says why.
constexpr guint PAGE_GUARD_SECONDS = 540;

// Ends the loop of `app` after PAGE_GUARD_SECONDS, whatever happens.
void guard_loop(shell::AppHandle& app) {
  g_timeout_add_seconds(
      PAGE_GUARD_SECONDS,
      [](gpointer data) -> gboolean {
        static_cast<shell::AppHandle*>(data)->request_restart();
        return G_SOURCE_REMOVE;
      },
      &app);
}

// Runs `script` in the page of a window on an Xvfb display of its own until the script sends
// `test_report` (or the guard ends it), and returns the report (empty when none came). `own`
// answers the test's own commands and returns false for the others, which go to the command
// table.
std::string run_page(std::string_view script, testing::CommandFixture& fixture,
                     const shell::CommandHandler& own = nullptr) {
  testing::ChildProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  const auto display = xvfb.read_line();
  if (!display) {
    ADD_FAILURE() << "Xvfb did not start: " << xvfb.report();
    return {};
  }
  setenv("DISPLAY", (":" + *display).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  const testing::PageAssets assets({{"/index.html", PAGE}, {"/bridge_test.js", script}});
  auto context = shell::build_app_context(assets.table(), "0.1.2");
  if (!context) {
    ADD_FAILURE() << context.error();
    return {};
  }
  context->windows = {shell::WindowConfig{"main", "bridge test", 640, 480, true, "/index.html"}};

  std::string report;
  const shell::CommandHandler handler = [&](shell::Request& request, shell::AppHandle& app) {
    if (request.command == "test_report") {
      report = request.payload.text();
      request.responder.resolve("null");
      app.request_restart();  // ends the loop
      return true;
    }
    if (own && own(request, app)) return true;
    return command_table::dispatch_command(request, app);
  };
  const int status = shell::gtk::run(*context, handler, fixture.app(), guard_loop);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(report.empty()) << "the page sent no report within " << PAGE_GUARD_SECONDS << " s";
  return report;
}

TEST(GtkBridge, AnswersEveryMessageAsItAlwaysDid) {
  testing::CommandFixture fixture;
  const std::string report = run_page(SCRIPT, fixture);
  ASSERT_FALSE(report.empty());

  const auto results = nlohmann::json::parse(report);
  const std::string not_json =
      "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
      "unexpected end of input; expected string literal";
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"version", R"({"ok":true,"value":"0.1.2"})"},
      {"screenshot", R"({"ok":false,"error":{"code":"SESSION_NOT_FOUND","message":"SESSION_NOT_FOUND: `nope`"}})"},
      {"a pair across pieces", R"({"ok":false,"error":{"code":"SESSION_NOT_FOUND","message":"SESSION_NOT_FOUND: `)" +
                                   std::string(1048561, 'a') + "\xF0\x9F\x90\x8E\xE4\xB8\xAD`\"}}"},
      {"a screenshot in parts", R"({"ok":false,"error":{"code":"SESSION_NOT_FOUND","message":"SESSION_NOT_FOUND: `nope`"}})"},
      {"not JSON", R"({"ok":false,"error":"invalid payload for command cmd_run_ocr: )" + not_json + "\"}"},
      {"unknown", R"({"ok":false,"error":"unknown command: cmd_nope"})"},
      {"after messages of other forms", R"({"ok":true,"value":"0.1.2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(results.contains(c.name)) << report;
    EXPECT_TRUE(results[c.name] == c.want) << results[c.name].dump().substr(0, 300);
  }
  EXPECT_EQ(results["nothing ran from an id"], true);
}


// Replies the page waits for longer than WebKit keeps its own JS context of a quiet page (a
// recognition behind a download), a request answered twice, one dropped unanswered, large
// replies in a row and one of tens of megabytes: each is delivered once, whole, with its first
// answer, and the window goes on answering.
constexpr std::string_view HELD_SCRIPT = R"(
(async () => {
  const ipc = window.__kestrovaIpc;
  const out = {};
  out.first = await ipc('cmd_get_app_version', '{}');
  out.twice = await ipc('test_twice', '{}');
  out.dropped = await ipc('test_dropped', '{}');
  // Large replies one after another, each whole.
  const large = new Set();
  for (let i = 0; i < 40; ++i) large.add((await ipc('test_large', '{}')).length);
  out.large = [...large];
  // Tens of megabytes with every character a script literal must escape or may mistake: each
  // arrives as it was sent.
  const unit = 'a"b\\c\u2028d\u2029e\nf\u{1F600}g</script>';
  const huge = JSON.parse(await ipc('test_huge', '{}'));
  out.huge = huge.value === unit.repeat(1000000);
  // Nothing else goes to the bridge while these are held.
  out.held = await Promise.all([ipc('test_held', '1'), ipc('test_held', '2'), ipc('test_held', '3')]);
  out.after = await ipc('cmd_get_app_version', '{}');
  ipc('test_report', JSON.stringify(out));
})();
)";

TEST(GtkBridge, RepliesHeldPastAQuietSpellOrAnsweredTwiceAreDeliveredOnce) {
  testing::CommandFixture fixture;
  const shell::CommandHandler own = [](shell::Request& request, shell::AppHandle& app) {
    if (request.command == "test_twice") {
      request.responder.resolve("1");
      request.responder.reject("2");
      request.responder.resolve("3");
    } else if (request.command == "test_large") {
      static const std::string large = nlohmann::json(std::string(1 << 20, 'x')).dump();
      request.responder.resolve(large);
    } else if (request.command == "test_huge") {
      std::string text;
      for (int i = 0; i < 1000000; ++i) text += "a\"b\\c\u2028d\u2029e\nf\U0001F600g</script>";
      request.responder.resolve(nlohmann::json(text).dump());
    } else if (request.command == "test_dropped") {
      app.spawn([dropped = std::make_shared<shell::Request>(std::move(request))] {});
    } else if (request.command == "test_held") {
      // Longer than the 10 s after which WebKit lets go of a quiet page's context.
      app.spawn([held = std::make_shared<shell::Request>(std::move(request))] {
        g_usleep(14 * G_USEC_PER_SEC);
        held->responder.resolve(held->payload.text());
      });
    } else {
      return false;
    }
    return true;
  };
  const std::string report = run_page(HELD_SCRIPT, fixture, own);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(nlohmann::json::parse(report),
            nlohmann::json::parse(R"({"first":"{\"ok\":true,\"value\":\"0.1.2\"}",
                                      "twice":"{\"ok\":true,\"value\":1}",
                                      "dropped":"{\"ok\":false,\"error\":\"command ended without a reply\"}",
                                      "large":[1048598],
                                      "huge":true,
                                      "held":["{\"ok\":true,\"value\":1}","{\"ok\":true,\"value\":2}",
                                              "{\"ok\":true,\"value\":3}"],
                                      "after":"{\"ok\":true,\"value\":\"0.1.2\"}"})"));
}


// A restart asked for while a request is still with its command: the window ends only once that
// request has been answered and its reply has reached the page.
constexpr std::string_view RESTART_SCRIPT = R"(
(async () => {
  const ipc = window.__kestrovaIpc;
  const held = ipc('test_held', '{}');
  await ipc('test_restart', '{}');
  const reply = await held;
  ipc('test_report', JSON.stringify({ held: reply }));
})();
)";

TEST(GtkBridge, ARestartWaitsForTheRepliesInFlight) {
  testing::CommandFixture fixture;
  const shell::CommandHandler own = [](shell::Request& request, shell::AppHandle& app) {
    if (request.command == "test_held") {
      app.spawn([held = std::make_shared<shell::Request>(std::move(request))] {
        g_usleep(2 * G_USEC_PER_SEC);
        held->responder.resolve(R"("answered")");
      });
    } else if (request.command == "test_restart") {
      request.responder.resolve("null");
      app.request_restart();
    } else {
      return false;
    }
    return true;
  };
  const std::string report = run_page(RESTART_SCRIPT, fixture, own);
  EXPECT_EQ(report, R"({"held":"{\"ok\":true,\"value\":\"answered\"}"})");
  EXPECT_TRUE(fixture.app().restart_requested());
}

// The overlap in which the window died: a recognition in flight, held by its engine past
// WebKit's quiet spell, while the silent updater downloads a package trickled from 127.0.0.1
// and installs it (the install ends while the recognition waits), three times over. Every
// recognition is answered, and the window goes on.
constexpr std::string_view OVERLAP_SCRIPT = R"(
(async () => {
  const ipc = window.__kestrovaIpc;
  const value = (reply) => JSON.parse(reply).value;
  const out = [];
  const started = value(await ipc('cmd_start_new_session',
      JSON.stringify({ args: { periodId: 'P1', balance: '500000.00', rate: '47' } })));
  const engine = value(await ipc('test_engine', '{}'));
  await ipc('cmd_update_settings', JSON.stringify({ partial: { ocrEngine: 'local', gptProxyBaseUrl: engine,
                                                               cloudApiKeyGptProxy: 'sk-proxy-test' } }));
  const screenshot = JSON.stringify({ sessionId: started.snapshot.sessionId, imageBase64: 'iVBORw0KGgo=',
                                      imageMime: 'image/png' });
  for (let round = 0; round < 3; ++round) {
    const update = ipc('test_silent_update', String(round));
    const replies = await Promise.all([update, ipc('cmd_run_ocr', screenshot)]);
    out.push(replies.map((reply) => {
      const r = JSON.parse(reply);
      return !r.ok ? r : typeof r.value === 'number' ? r.value : r.value.items.length;
    }));
  }
  ipc('test_report', JSON.stringify(out));
})();
)";

TEST(GtkBridge, RecognitionsInFlightWhileTheSilentUpdaterInstallsAreEachAnswered) {
  using namespace std::chrono_literals;
  net::global_init();

  // A release of 99.1.0 whose package (1 MiB) leaves in 36 pieces over 9 s.
  testing::ReleaseKeys keys;
  testing::TempDir folder, scratch;
  const std::string package = testing::fake_program("99.1.0", 1 << 20);
  {
    std::ofstream(scratch / "kestrova", std::ios::binary) << package;
  }
  std::atomic<int> downloads{0};
  testing::SiteServer site(folder.path(), [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.starts_with("/releases/") || req.path.ends_with(".minisig")) return false;
    ++downloads;
    std::ifstream in(folder.path() / req.path.substr(1), std::ios::binary);
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::size_t piece = bytes->size() / 36 + 1;
    res.set_content_provider(bytes->size(), "application/octet-stream",
                             [bytes, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(250ms);
                               const std::size_t n = std::min(piece, bytes->size() - offset);
                               return sink.write(bytes->data() + offset, n);
                             });
    return true;
  });
  ASSERT_EQ(keys.publish(scratch / "kestrova", folder.path(), site.origin(), std::nullopt), 0);
  const std::string endpoint = site.origin() + "/api/v1/updates/latest.json?target={{target}}";

  // The engine answers each recognition after 11 s: the page is quiet while it waits.
  testing::RawHttpServer engine([](int socket, const std::string&) {
    std::this_thread::sleep_for(11s);
    testing::RawHttpServer::send_all(
        socket, testing::RawHttpServer::response(200, R"({"choices":[{"message":{"role":"assistant","content":"12 50"}}]})"));
  });

  testing::CommandFixture fixture;
  fixture.state().cloud_http = *cloud::NetworkHttpClient::create({});
  testing::TempDir programs;
  std::atomic<int> restarts{0};
  const shell::CommandHandler own = [&](shell::Request& request, shell::AppHandle& app) {
    if (request.command == "test_engine") {
      request.responder.resolve(nlohmann::json(engine.url()).dump());
    } else if (request.command == "test_silent_update") {
      // A stand-in program of its own each round, replaced by the install as the program would be.
      const auto program = programs / ("kestrova-" + request.payload.text());
      std::ofstream(program, std::ios::binary) << testing::fake_program("0.1.2");
      auto runtime = std::make_shared<update::UpdaterRuntime>();
      runtime->current_version = "0.1.2";
      runtime->tls = site.tls();
      runtime->executable = program;
      runtime->restart = [&restarts] { ++restarts; };
      update::UpdateServices services{
          [endpoint](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "KESTROVA_UPDATER_ENDPOINT") return endpoint;
            return std::nullopt;
          },
          update::UpdaterConfig{true, {endpoint}, keys.public_key(), ""}, std::move(runtime)};
      app.spawn([services, &restarts, held = std::make_shared<shell::Request>(std::move(request))] {
        update::run_silent_update(services);
        held->responder.resolve(std::to_string(restarts.load()));
      });
    } else {
      return false;
    }
    return true;
  };
  const std::string report = run_page(OVERLAP_SCRIPT, fixture, own);
  ASSERT_FALSE(report.empty());
  // Each round: the install done (restarts so far), then the recognition's one item.
  EXPECT_EQ(nlohmann::json::parse(report), nlohmann::json::parse("[[1,1],[2,1],[3,1]]"));
  EXPECT_EQ(downloads, 3);
  EXPECT_EQ(engine.accepted(), 3);
}

// WebKit's web processes of this process (the one that runs the pages of the windows).
std::vector<int> web_processes() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const int parent = std::atoi(line.c_str() + line.find(' ', close + 2) + 1);
    if (parent == ::getpid() && line.compare(open + 1, 15, "WebKitWebProces") == 0) {
      found.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return found;
}

// Ends the web process as a crash does; how many there were.
std::size_t end_web_processes() {
  const auto found = web_processes();
  for (const int pid : found) ::kill(pid, SIGKILL);
  return found.size();
}

// The web process ends while a reply is on its way to the page: the page is loaded again, in a
// new web process, with the mark it reads; the reply meant for the old page goes nowhere, and
// the new page talks to the core.
constexpr std::string_view ENDED_SCRIPT = R"(
(async () => {
  const ipc = window.__kestrovaIpc;
  if (location.hash !== '#web-process-ended') {
    ipc('test_held', '{}');
    await ipc('test_end_web_process', '{}');
    return;
  }
  ipc('test_report', JSON.stringify({ version: await ipc('cmd_get_app_version', '{}') }));
})();
)";

TEST(GtkBridge, AnEndedWebProcessIsReplacedAndTheRepliesMeantForItsPageGoNowhere) {
  testing::CommandFixture fixture;
  std::atomic<std::size_t> ended{0};
  std::atomic<bool> held_answered{false};
  const shell::CommandHandler own = [&](shell::Request& request, shell::AppHandle& app) {
    if (request.command == "test_held") {
      app.spawn([&, held = std::make_shared<shell::Request>(std::move(request))] {
        while (ended == 0) g_usleep(G_USEC_PER_SEC / 20);
        g_usleep(G_USEC_PER_SEC / 2);
        held->responder.resolve(R"("held")");
        held_answered = true;
      });
    } else if (request.command == "test_end_web_process") {
      ended = end_web_processes();
      request.responder.resolve("null");
    } else {
      return false;
    }
    return true;
  };
  const std::string report = run_page(ENDED_SCRIPT, fixture, own);
  EXPECT_EQ(ended, 1u);
  EXPECT_TRUE(held_answered);
  EXPECT_EQ(report, R"({"version":"{\"ok\":true,\"value\":\"0.1.2\"}"})");
  // Every reply was handed on, the ones to the ended page included, before the loop ended.
  EXPECT_EQ(fixture.app().in_flight().count(), 0u);
}

// A restart asked for as the web process ends, with a reply still on its way: the loop waits for
// that reply, not for the page that can no longer answer, and ends well before its limit.
constexpr std::string_view RESTART_ENDED_SCRIPT = R"(
(async () => {
  const ipc = window.__kestrovaIpc;
  if (location.hash === '#web-process-ended') return;
  ipc('test_held', '{}');
  await ipc('test_end_web_process', '{}');
})();
)";

TEST(GtkBridge, ARestartAsTheWebProcessEndsWaitsForTheRepliesInFlightNotForThePage) {
  using Clock = std::chrono::steady_clock;
  testing::CommandFixture fixture;
  std::atomic<std::size_t> ended{0};
  Clock::time_point ended_at;
  const shell::CommandHandler own = [&](shell::Request& request, shell::AppHandle& app) {
    if (request.command == "test_held") {
      app.spawn([&, held = std::make_shared<shell::Request>(std::move(request))] {
        while (ended == 0) g_usleep(G_USEC_PER_SEC / 20);
        g_usleep(G_USEC_PER_SEC);
        held->responder.resolve(R"("held")");
      });
    } else if (request.command == "test_end_web_process") {
      ended_at = Clock::now();
      ended = end_web_processes();
      app.request_restart();
      request.responder.resolve("null");
    } else {
      return false;
    }
    return true;
  };
  testing::ChildProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  const auto display = xvfb.read_line();
  ASSERT_TRUE(display) << xvfb.report();
  setenv("DISPLAY", (":" + *display).c_str(), 1);
  const testing::PageAssets assets({{"/index.html", PAGE}, {"/bridge_test.js", RESTART_ENDED_SCRIPT}});
  auto context = shell::build_app_context(assets.table(), "0.1.2");
  ASSERT_TRUE(context) << context.error();
  context->windows = {shell::WindowConfig{"main", "bridge test", 640, 480, true, "/index.html"}};
  const shell::CommandHandler handler = [&](shell::Request& request, shell::AppHandle& app) {
    return own(request, app) || command_table::dispatch_command(request, app);
  };
  EXPECT_EQ(shell::gtk::run(*context, handler, fixture.app(), guard_loop), 0);
  const auto took = Clock::now() - ended_at;
  ASSERT_EQ(ended, 1u);
  EXPECT_TRUE(fixture.app().restart_requested());
  EXPECT_EQ(fixture.app().in_flight().count(), 0u);
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, shell::RESTART_DRAIN_WAIT);
}

// The window's own read of the clipboard, as the page's "从剪贴板粘贴" makes it: the first image
// the clipboard offers, with its type, its size and its bytes in base64, up to the recognition
// limit; past it, its type and a size past the limit without the bytes, again for a second read
// from the same owner; null when the clipboard offers no image, an image of no bytes, or nothing.
// The owner is another program that hands the image over as image viewers do (xclip: in one
// piece when it is small, in pieces of about 1 MB otherwise, none of them announcing the size),
// or this program itself.
constexpr std::string_view CLIPBOARD_SCRIPT = R"(
(async () => {
  const ipc = window.__kestrovaIpc;
  const out = {};
  for (const offer of ['small', 'at the limit', 'one byte more', '30 MB', '30 MB again', 'empty',
                       'small, of this program', 'one byte more, of this program', 'text', 'nothing']) {
    await ipc('test_clipboard', JSON.stringify(offer));
    out[offer] = await window.__kestrovaReadClipboard();
  }
  ipc('test_report', JSON.stringify(out));
})();
)";

TEST(GtkBridge, TheWindowReadsTheClipboardsImageForThePageUpToTheLimit) {
  constexpr std::size_t LIMIT = shell::gtk::CLIPBOARD_IMAGE_LIMIT;
  // Bytes of every value, as an image's are.
  const auto image_of = [](std::size_t size) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.reserve(size);
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes += static_cast<char>(i * 7 % 256);
    bytes.resize(size);
    return bytes;
  };
  static std::map<std::string, std::string> offers;
  offers = {{"small", image_of(70000)},
            {"at the limit", image_of(LIMIT)},
            {"one byte more", image_of(LIMIT + 1)},
            {"30 MB", image_of(30'000'000)},
            {"empty", ""},
            {"small, of this program", image_of(70000)},
            {"one byte more, of this program", image_of(LIMIT + 1)}};
  static testing::TempDir folder;
  static std::unique_ptr<testing::ChildProcess> owner;
  static std::string offered;
  testing::CommandFixture fixture;
  const shell::CommandHandler own = [](shell::Request& request, shell::AppHandle&) {
    if (request.command != "test_clipboard") return false;
    const std::string what = nlohmann::json::parse(request.payload.text()).get<std::string>();
    const auto image = offers.find(what);
    if (what.ends_with("again")) {
      request.responder.resolve("null");
    } else if (image != offers.end() && !what.ends_with("of this program")) {
      // Another program owns the clipboard once it offers the image.
      const auto file = folder / "offered.png";
      std::ofstream(file, std::ios::binary) << image->second;
      owner = std::make_unique<testing::ChildProcess>(
          "/usr/bin/xclip", std::vector<std::string>{"-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                                     file.string()});
      for (int i = 0; i < 600; ++i) {
        const auto targets = testing::run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"});
        if (targets.out.find("image/png") != std::string::npos) break;
        g_usleep(G_USEC_PER_SEC / 10);
      }
      request.responder.resolve("null");
    } else {
      // This program's own offers: the clipboard belongs to the loop's thread, so it is set
      // there, and answered once it is.
      struct Offer {
        std::string what;
        shell::Responder responder;
      };
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::unique_ptr<Offer> offer(static_cast<Offer*>(data));
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (const auto image = offers.find(offer->what); image != offers.end()) {
              offered = image->second;
              static const GtkTargetEntry targets[] = {{const_cast<char*>("image/png"), 0, 0}};
              gtk_clipboard_set_with_data(
                  clipboard, targets, 1,
                  [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
                    gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                                           reinterpret_cast<const guchar*>(offered.data()),
                                           static_cast<gint>(offered.size()));
                  },
                  nullptr, nullptr);
            } else if (offer->what == "text") {
              gtk_clipboard_set_text(clipboard, "01 50", -1);
            } else {
              gtk_clipboard_clear(clipboard);
            }
            offer->responder.resolve("null");
            return G_SOURCE_REMOVE;
          },
          new Offer{what, std::move(request.responder)});
    }
    return true;
  };
  const std::string report = run_page(CLIPBOARD_SCRIPT, fixture, own);
  owner.reset();
  ASSERT_FALSE(report.empty());
  const auto results = nlohmann::json::parse(report);
  const auto answer = [&](const char* offer) { return nlohmann::json::parse(results[offer].get<std::string>()); };
  for (const char* whole : {"small", "at the limit", "small, of this program"}) {
    SCOPED_TRACE(whole);
    const std::string& bytes = offers[whole];
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    const nlohmann::json want = {{"ok", true}, {"value", {{"type", "image/png"}, {"size", bytes.size()}, {"base64", base64}}}};
    g_free(base64);
    EXPECT_TRUE(answer(whole) == want) << results[whole].get<std::string>().substr(0, 200);
  }
  for (const char* refused : {"one byte more", "one byte more, of this program"}) {
    EXPECT_EQ(answer(refused), nlohmann::json::parse(R"({"ok":true,"value":{"type":"image/png","size":10485761}})"))
        << refused;
  }
  // Read as far as the limit, and no further than the piece that passed it.
  for (const char* refused : {"30 MB", "30 MB again"}) {
    SCOPED_TRACE(refused);
    const auto large = answer(refused);
    ASSERT_EQ(large["ok"], true) << large;
    EXPECT_EQ(large["value"]["type"], "image/png");
    EXPECT_GT(large["value"]["size"].get<std::size_t>(), LIMIT);
    EXPECT_LT(large["value"]["size"].get<std::size_t>(), LIMIT + (2 << 20));
    EXPECT_FALSE(large["value"].contains("base64"));
  }
  for (const char* none : {"empty", "text", "nothing"}) EXPECT_EQ(results[none], R"({"ok":true,"value":null})") << none;
}

}  // namespace
}  // namespace kestrova
