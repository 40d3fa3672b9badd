// The three update paths against a release folder made by tools/publish-release and served over
// HTTPS on 127.0.0.1 with an authority made for the test. Updates install into a stand-in
// program in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/update/checks.hpp"
#include "main/command_table.hpp"
#include "infra/log/log.hpp"
#include "infra/net/net.hpp"
#include "support/dispatch.hpp"
#include "support/process.hpp"
#include "support/raw_http_server.hpp"
#include "support/release_site.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::update {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::fake_program;
using testing::read_file;
using testing::ReleaseKeys;
using testing::TempDir;
using testing::write_file;

// route() matches request paths against this exactly, and endpoint() builds the client URL from
// it. manifest() and set_manifest() spell the same path as a folder-relative file name, so
// changing it here alone splits the served path from the file the tests edit.
constexpr const char* MANIFEST_PATH_ON_SERVER = "/api/v1/updates/latest.json";
// Every Client writes these bytes as its installed program, and untouched() compares against them.
// The version matches the Client's default current_version, which is why the "up to date" cases
// publish 0.1.2.
const std::string OLD_PROGRAM = fake_program("0.1.2");

// A release folder behind an HTTPS server. By default it serves the folder's files; the knobs
// make the manifest or the package fail, stall or change.
class ReleaseServer {
 public:
  // The route callback captures this, so it may use the mutex, condition variable and knobs. Those
  // members are declared before m_https, so they already exist when the server is built, and they
  // outlive it because m_https is destroyed first.
  ReleaseServer()
      : m_https(m_folder.path(), [this](const httplib::Request& req, httplib::Response& res) { return route(req, res); }) {}
  // The destructor body runs before any member is destroyed. Releasing here wakes every handler
  // thread still blocked in route()'s wait before m_https is torn down.
  ~ReleaseServer() { release_packages(); }

  // Publishes a stand-in program stamped with `version` as the current release.
  void publish(const std::string& version, const std::optional<std::string>& min_supported) {
    // The published program is stamped with the version and padded to 64 KiB. Tests later compare
    // the installed file against fake_program(version, 64 * 1024), so both arguments must match
    // there.
    write_file(m_scratch / "kestrova", fake_program(version, 64 * 1024));
    // This ASSERT returns only from publish(), not from the calling test. A failed publish shows
    // as a test failure, and the test then goes on against whatever the folder holds.
    ASSERT_EQ(m_keys.publish(m_scratch / "kestrova", m_folder.path(), m_https.origin(), min_supported), 0);
  }

  // Reads the manifest from disk rather than over HTTPS. Json::parse throws if a test has left
  // non-JSON in the file.
  [[nodiscard]] Json manifest() const { return Json::parse(read_file(m_folder / "api/v1/updates/latest.json")); }
  // Overwrites the file the server falls back to serving. Every manifest request after this call,
  // including the updater's second fetch, sees the changed JSON.
  void set_manifest(const Json& manifest) { write_file(m_folder / "api/v1/updates/latest.json", manifest.dump()); }
  [[nodiscard]] fs::path package_file(const std::string& version) const {
    // Package layout is releases/<version>/<name>-<version>-linux-x86_64. Tests edit the bytes at
    // this path to corrupt the package the client downloads.
    return m_folder.path() / "releases" / version / ("kestrova-" + version + "-linux-x86_64");
  }

  // Signs the published 99.1.0 package again with `trusted_comment` and serves that signature.
  void resign(const std::string& trusted_comment) {
    // Only the linux-x86_64 signature changes; the package bytes and the version stay as
    // published. The hard-coded 99.1.0 means this must follow publish("99.1.0", ...).
    Json changed = manifest();
    changed["platforms"]["linux-x86_64"]["signature"] = m_keys.sign(package_file("99.1.0"), trusted_comment);
    set_manifest(changed);
  }

  [[nodiscard]] std::string endpoint() const {
    // The "{{target}}" placeholder is left for the client to fill in. route() records the target
    // query parameter, and tests expect it to arrive as "linux-x86_64".
    return m_https.origin() + MANIFEST_PATH_ON_SERVER + "?target={{target}}";
  }
  [[nodiscard]] net::TlsOptions tls() const { return m_https.tls(); }
  [[nodiscard]] const ReleaseKeys& keys() const { return m_keys; }

  // Knobs, read by the server's threads.
  std::atomic<int> manifest_status{0};       // 0: serve the file
  // Compared against the request's own count. With 1, the first request is served and the second
  // (n = 2 > 1) gets 503, which lets a check's fetch succeed while the updater's fetch fails.
  std::atomic<int> manifest_ok_requests{-1};  // after this many requests, 503; -1: never
  std::atomic<int> manifest_delay_ms{0};
  std::atomic<int> package_status{0};
  std::atomic<int> package_delay_ms{0};
  // A plain std::string, not atomic, so tests must set it before any request can be in flight; an
  // empty value means the file is served.
  std::string manifest_body;  // set before use: served in place of the file

  // Package requests wait until release_packages(): a download that has begun and not ended.
  void hold_packages() {
    std::lock_guard lock(m_mutex);
    // route() waits on this flag under the same mutex, so package requests that arrive after this
    // call block until release_packages().
    m_packages_held = true;
  }
  void release_packages() {
    {
      std::lock_guard lock(m_mutex);
      // The flag is cleared under the lock that the waiter's predicate is checked under. A waiter
      // therefore either sees false or is already waiting when notify_all runs, and no wake-up is
      // lost.
      m_packages_held = false;
    }
    m_packages_released.notify_all();
  }

  // Both counters go up on entry, before any delay, hold or status knob. Refused and still-held
  // requests are counted too, so package_requests == 1 already means a download has begun.
  std::atomic<int> manifest_requests{0};
  std::atomic<int> package_requests{0};
  // Appended under m_mutex by handler threads. Tests read it without the lock, and only after the
  // calls that make requests have returned.
  std::vector<std::string> manifest_queries;

 private:
  // True when the request was answered here.
  bool route(const httplib::Request& req, httplib::Response& res) {
    if (req.path == MANIFEST_PATH_ON_SERVER) {
      // n is the count after this request, so the first request sees 1.
      const int n = ++manifest_requests;
      {
        std::lock_guard lock(m_mutex);
        manifest_queries.push_back(req.get_param_value("target"));
      }
      // The delay comes before every answer, so a short client timeout fires whichever answer the
      // knobs would give.
      if (manifest_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(manifest_delay_ms.load()));
      // The quota wins over manifest_status and manifest_body; -1 disables it.
      if (manifest_ok_requests >= 0 && n > manifest_ok_requests) {
        res.status = 503;
        return true;
      }
      if (manifest_status != 0) {
        res.status = manifest_status;
        // The target is unreachable. The outcome table expects "HTTP 302 Found" as the failure, so
        // the client reports the redirect instead of following it.
        if (res.status == 302) res.set_header("Location", "https://127.0.0.1:9/elsewhere.json");
        return true;
      }
      if (!manifest_body.empty()) {
        res.set_content(manifest_body, "application/json");
        return true;
      }
    } else if (req.path.starts_with("/releases/")) {
      // Counted before the hold, so tests can tell that a download is under way while it is still
      // blocked.
      ++package_requests;
      {
        std::unique_lock lock(m_mutex);
        // Requests that arrive after release_packages() pass straight through, because the
        // predicate is checked before waiting.
        m_packages_released.wait(lock, [this] { return !m_packages_held; });
      }
      // The delay runs after the hold is released, so the two knobs add up.
      if (package_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(package_delay_ms.load()));
      if (package_status != 0) {
        res.status = package_status;
        // The body is a fixed short text, so a failing status is never mistaken for package bytes
        // of the right size.
        res.set_content("gone", "text/plain");
        return true;
      }
    }
    // Reached for paths other than the two handled above, and for manifest or package requests
    // with no knob set.
    return false;
  }

  // Holds the served releases, keys and manifest; m_scratch only holds the program being
  // published.
  TempDir m_folder;
  TempDir m_scratch;
  ReleaseKeys m_keys;
  std::mutex m_mutex;
  std::condition_variable m_packages_released;
  bool m_packages_held = false;
  // Declared last, so it is built after everything route() touches and destroyed before it.
  testing::SiteServer m_https;
};

// The program side: a stand-in installed program in a folder of its own and the update
// services that would replace it.
struct Client {
  TempDir dir;
  // Initialised from dir, which is declared just above and so constructed first.
  fs::path program = dir / "kestrova";
  // Incremented by the runtime's restart callback; the tests treat each increment as one finished
  // install.
  std::atomic<int> restarts{0};
  // Read by the env lambda on every lookup, so tests can change it after construction. reset()
  // makes the variable look unset.
  std::optional<std::string> override_endpoint;
  // Holds lambdas that capture this, which is why copying is deleted below; a copy would still
  // point at the original Client.
  UpdateServices services;

  Client(const ReleaseServer& server, std::string current_version = "0.1.2") {
    write_file(program, OLD_PROGRAM);
    // Gives the file owner_all plus read for group and others. Installs are later checked to keep
    // owner_exec.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    override_endpoint = server.endpoint();
    auto runtime = std::make_shared<UpdaterRuntime>();
    runtime->current_version = std::move(current_version);
    runtime->tls = server.tls();
    runtime->executable = program;
    runtime->restart = [this] { ++restarts; };
    // Long enough for a local server. The "silent manifest server" case lowers it to 300 ms
    // against a 1500 ms server delay to force a timeout.
    runtime->manifest_timeout = std::chrono::milliseconds(5000);
    // Every other variable reads as unset, so the real process environment never reaches the
    // update code.
    services.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "KESTROVA_UPDATER_ENDPOINT") return override_endpoint;
      return std::nullopt;
    };
    // The configured endpoint list holds the same server. Cases that reset override_endpoint still
    // reach this server, but only through the updater.
    services.updater = UpdaterConfig{true, {server.endpoint()}, server.keys().public_key(), ""};
    services.runtime = std::move(runtime);
  }

  ~Client() {
    // Joins every task handed to background() so installs still running cannot outlive dir, the
    // program file or the services they captured. A task blocked on a held download would block
    // this join.
    std::lock_guard lock(m_background_mutex);
    for (std::thread& task : m_background) task.join();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Tasks beside the caller, as the shell's task runtime runs them; joined with the client.
  [[nodiscard]] Background background() {
    // Each task runs on a new thread at once; nothing limits how many run together.
    return [this](std::function<void()> task) {
      std::lock_guard lock(m_background_mutex);
      m_background.emplace_back(std::move(task));
    };
  }

  [[nodiscard]] bool untouched() const {
    // Byte-identical, and nothing of a download left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    // Exactly one entry means only the program is in dir. A leftover download file beside it, for
    // example ".<name>.update-abc123", makes the count 2 and the result false.
    return read_file(program) == OLD_PROGRAM && entries == 1;
  }

 private:
  std::mutex m_background_mutex;
  std::vector<std::thread> m_background;
};

// A copy of the harness in a folder of its own, which an update may replace, with a data folder
// and the environment that points it at `server` and makes it trust the server and its key.
struct HarnessCopy {
  TempDir app;
  TempDir data;
  fs::path program = app / "kestrova-harness";
  testing::EnvChanges env;

  explicit HarnessCopy(const ReleaseServer& server)
      : env{{"KESTROVA_DB_PATH", (data / "k.db").string()},
            {"KESTROVA_UPDATER_ENDPOINT", server.endpoint()},
            {"KESTROVA_TEST_CA_FILE", server.tls().extra_ca_file->string()},
            {"KESTROVA_TEST_RELEASE_KEY_FILE", server.keys().public_key_file().string()}} {
    fs::copy_file(testing::binary_path("kestrova-harness"), program);
  }
};

// Polls `done` for up to 30 seconds.
bool eventually(const std::function<bool()>& done) {
  // The deadline is checked only after a failed poll, so done runs at least once. If it is already
  // true, the function returns at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polls every 20 ms, so up to about 1500 polls fit before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The downloads beside `program`, by the name they are given there.
std::vector<fs::path> downloads_beside(const fs::path& program) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(program.parent_path())) {
    // For a program named "app" this matches any name starting with ".app.update-", whatever
    // follows. That is looser than what remove_abandoned_downloads removes.
    if (entry.path().filename().string().starts_with("." + program.filename().string() + ".update-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The names match the "status" strings in JSON replies, so table cases compare text. "?" is
// returned only for a value outside the three enumerators.
std::string status_name(StartupStatus status) {
  switch (status) {
    case StartupStatus::UpToDate: return "upToDate";
    case StartupStatus::Blocked: return "blocked";
    case StartupStatus::UpdateInstalled: return "updateInstalled";
  }
  return "?";
}

TEST(StartupUpdateCheck, OutcomeTable) {
  // Builds the expected install message for a version so cases with other releases, such as "1.2",
  // can reuse it.
  const auto installed = [](const std::string& version) {
    return "检测到新版本 " + version + "，已完成下载并触发安装；请按安装提示完成更新。";
  };
  const std::string installed_text = installed("99.1.0");
  // One row per outcome: what is published, how the server or client is bent, and what the
  // start-up check must report.
  struct Case {
    std::string name;
    std::string release;                  // published version
    std::optional<std::string> minimum;   // published minimum
    std::function<void(ReleaseServer&, Client&)> arrange;
    std::string status;
    std::optional<std::string> latest, min_reported;
    // The "…" is several bytes in UTF-8. The comparison strips std::string("…").size() bytes, not
    // one character.
    std::string message;  // exact, or a prefix when it ends in "…"
    bool installed = false;
    // Rows that fail before the updater fetches use 1. Refusing the endpoint before any request
    // uses 0. Having no override, so only the updater fetches, also uses 1.
    int manifest_requests = 2;  // the check's own and the updater's
  };
  const auto none = [](ReleaseServer&, Client&) {};
  const Case cases[] = {
      {"manifest 404", "99.1.0", "99.0.0", [](ReleaseServer& s, Client&) { s.manifest_status = 404; }, "upToDate",
       std::nullopt, std::nullopt, "拉取更新清单失败：HTTP 404 Not Found", false, 1},
      {"manifest redirect", "99.1.0", "99.0.0", [](ReleaseServer& s, Client&) { s.manifest_status = 302; },
       "upToDate", std::nullopt, std::nullopt, "拉取更新清单失败：HTTP 302 Found", false, 1},
      {"manifest not JSON", "99.1.0", "99.0.0", [](ReleaseServer& s, Client&) { s.manifest_body = "<html>"; },
       "upToDate", std::nullopt, std::nullopt, "解析更新清单失败：invalid JSON at byte 1", false, 1},
      {"manifest without version", "99.1.0", "99.0.0",
       [](ReleaseServer& s, Client&) { s.manifest_body = R"({"minSupportedVersion":"99.0.0"})"; }, "upToDate",
       std::nullopt, std::nullopt, "解析更新清单失败：missing field `version`", false, 1},
      {"manifest larger than 1 MiB", "99.1.0", "99.0.0",
       [](ReleaseServer& s, Client&) {
         // 1048576 x's plus the surrounding JSON puts the body past the 1048576-byte limit named
         // in the expected message.
         s.manifest_body = R"({"version":"99.1.0","notes":")" + std::string(1024 * 1024, 'x') + "\"}";
       },
       "upToDate", std::nullopt, std::nullopt, "解析更新清单失败：reply body larger than 1048576 bytes", false, 1},
      {"silent manifest server", "99.1.0", "99.0.0",
       [](ReleaseServer& s, Client& c) {
         s.manifest_delay_ms = 1500;
         // A 300 ms timeout against a 1500 ms delay. The message only has to begin with the curl
         // timeout text, hence the "…".
         c.services.runtime->manifest_timeout = std::chrono::milliseconds(300);
       },
       "upToDate", std::nullopt, std::nullopt, "拉取更新清单失败：curl: Operation timed out…", false, 1},
      {"plain http to another machine", "99.1.0", "99.0.0",
       [](ReleaseServer&, Client& c) {
         // A non-local plain-http URL is refused before any request, which is why this row expects
         // 0 manifest requests. The message shows {{target}} already filled in.
         c.override_endpoint = "http://updates.example.invalid/api/v1/updates/latest.json?target={{target}}";
       },
       "upToDate", std::nullopt, std::nullopt,
       "拉取更新清单失败：plain http is allowed only to this machine: "
       "http://updates.example.invalid/api/v1/updates/latest.json?target=linux-x86_64",
       false, 0},
      {"up to date", "0.1.2", std::nullopt, none, "upToDate", "0.1.2", std::nullopt, "当前已是最新版本(0.1.2)"},
      {"minimum equals the running version", "0.1.2", "0.1.2", none, "upToDate", "0.1.2", std::nullopt,
       "当前已是最新版本(0.1.2)"},
      {"blank minimum", "0.1.2", "   ", none, "upToDate", "0.1.2", std::nullopt, "当前已是最新版本(0.1.2)"},
      {"minimum with a leading blank blocks nothing", "0.1.2", " 1.0.0", none, "upToDate", "0.1.2", std::nullopt,
       "当前已是最新版本(0.1.2)"},
      {"blocked, no update", "0.1.2", "0.1.10", none, "blocked", "0.1.2", "0.1.10",
       "当前版本低于最低支持版本 0.1.10，请先完成更新后再继续使用。"},
      {"updater cannot be built, above the minimum", "99.1.0", std::nullopt,
       [](ReleaseServer&, Client& c) { c.services.updater.pubkey = "broken"; }, "upToDate", "99.1.0", std::nullopt,
       "初始化更新器失败，已跳过启动更新检查：the updater's public key is unusable: invalid public key: not a "
       "minisign key",
       false, 1},
      {"updater cannot be built, below the minimum", "99.1.0", "99.0.0",
       [](ReleaseServer&, Client& c) { c.services.updater.pubkey = "broken"; }, "blocked", "99.1.0", "99.0.0",
       "当前版本过低，且初始化更新器失败：the updater's public key is unusable: invalid public key: not a minisign "
       "key",
       false, 1},
      {"check failed, above the minimum", "99.1.0", std::nullopt,
       [](ReleaseServer& s, Client&) { s.manifest_ok_requests = 1; }, "upToDate", "99.1.0", std::nullopt,
       "检查更新失败，已跳过启动更新检查：HTTP 503 Service Unavailable"},
      {"check failed, below the minimum", "99.1.0", "99.0.0",
       [](ReleaseServer& s, Client&) { s.manifest_ok_requests = 1; }, "blocked", "99.1.0", "99.0.0",
       "当前版本低于最低支持版本，且检查更新失败：HTTP 503 Service Unavailable"},
      {"update installed, above the minimum", "99.1.0", std::nullopt, none, "updateInstalled", "99.1.0",
       std::nullopt, installed_text, true},
      {"update installed, below the minimum", "99.1.0", "99.0.0", none, "updateInstalled", "99.1.0", "99.0.0",
       installed_text, true},
      {"install failed, above the minimum", "99.1.0", std::nullopt,
       [](ReleaseServer& s, Client&) { s.package_status = 404; }, "upToDate", "99.1.0", std::nullopt,
       "下载并安装更新失败，已跳过启动更新检查：download failed: HTTP 404 Not Found"},
      {"install failed, below the minimum", "99.1.0", "99.0.0",
       [](ReleaseServer& s, Client&) { s.package_status = 404; }, "blocked", "99.1.0", "99.0.0",
       "当前版本低于最低支持版本，且下载并安装更新失败：download failed: HTTP 404 Not Found"},
      // The gate and the updater read "1.2" alike: the release the gate asks for is installed.
      {"a release and minimum of two numbers", "1.2", "1.2", none, "updateInstalled", "1.2", "1.2", installed("1.2"),
       true},
      {"no endpoint: only the updater asks, with its configured endpoints", "99.1.0", "99.0.0",
       [](ReleaseServer&, Client& c) { c.override_endpoint.reset(); }, "updateInstalled", "99.1.0", std::nullopt,
       installed_text, true, 1},
  };
  // Each row gets a fresh server and client, so counters, files and background threads never carry
  // over between rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server;
    server.publish(c.release, c.minimum);
    Client client(server);
    // Runs after publish() and the Client constructor, so a row can undo either one, for example
    // by resetting the override or swapping the public key.
    c.arrange(server, client);

    // Background installs run on the client's threads. They are joined when client leaves scope at
    // the end of the iteration.
    const StartupUpdateStatus status = run_startup_update_check(client.services, client.background());
    EXPECT_EQ(status_name(status.status), c.status);
    EXPECT_EQ(status.current_version, "0.1.2");
    EXPECT_EQ(status.latest_version, c.latest);
    EXPECT_EQ(status.min_supported_version, c.min_reported);
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(status.message.starts_with(c.message.substr(0, c.message.size() - std::string("…").size())))
          << status.message;
    } else {
      EXPECT_EQ(status.message, c.message);
    }
    // Confirms which fetches happened: the check's own fetch, the updater's, or neither.
    EXPECT_EQ(server.manifest_requests, c.manifest_requests);
    // Every recorded query must have had {{target}} filled in, whichever path sent it.
    for (const auto& target : server.manifest_queries) EXPECT_EQ(target, "linux-x86_64");
    if (c.installed) {
      // The program must now hold exactly the published bytes, padded to 64 KiB as publish() made
      // them.
      EXPECT_EQ(read_file(client.program), fake_program(c.release, 64 * 1024));
      EXPECT_EQ(fs::status(client.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
      // Exactly one restart: the check and its background install together must not ask twice.
      EXPECT_EQ(client.restarts, 1);
    } else {
      // A row that did not install must leave neither a changed program nor a partial download.
      EXPECT_TRUE(client.untouched());
      EXPECT_EQ(client.restarts, 0);
    }
  }
}

// A published 99.1.0 whose package downloads begin and do not end until released, and a
// client whose start-up check waits `wait` for an install.
struct HeldDownload {
  ReleaseServer server;
  Client client{server};

  HeldDownload(const std::string& minimum, std::chrono::milliseconds wait) {
    server.publish("99.1.0", minimum);
    // The hold is set before any check runs, so the first package request already blocks.
    server.hold_packages();
    client.services.startup_install_wait = wait;
  }
  // No install of the client's is left waiting on the server when the client goes.
  ~HeldDownload() { server.release_packages(); }
};

TEST(StartupUpdateCheck, ASlowDownloadHoldsTheStartUpOnlyBelowTheMinimum) {
  {
    SCOPED_TRACE("a supported version: answered once the wait is over, through the command table");
    HeldDownload held("0.1.0", std::chrono::milliseconds(200));
    // Binds references to the two members of held, which is why the fields are named as in the
    // struct.
    auto& [server, client] = held;
    testing::CommandFixture fx;
    // The copied services share the same runtime pointer, so the command and the client see one
    // gate, one restart callback and one restarts counter.
    fx.app().manage(std::make_shared<UpdateServices>(client.services));
    auto call = std::async(std::launch::async, [&] { return fx.call("cmd_run_startup_update_check", "{}"); });
    // With a 200 ms install wait on a supported version, the reply should come well inside 30 s
    // while the download is still held.
    const bool answered = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The download in progress is this process's own: a start-up meanwhile leaves it alone.
    EXPECT_TRUE(eventually([&] { return server.package_requests == 1; }));
    // The in-progress download belongs to a live install. Removal finds nothing to take, and the
    // file stays, as the Held row of StartUpRemovesTheDownloadsNobodyHolds shows for a locked
    // download.
    EXPECT_EQ(remove_abandoned_downloads(client.program), 0u);
    EXPECT_EQ(downloads_beside(client.program).size(), 1u);
    // Releases early only on failure, so call.get() below cannot block forever.
    if (!answered) server.release_packages();
    const testing::Reply reply = call.get();
    EXPECT_TRUE(answered) << "the answer waited for the download";
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json,
              R"({"status":"upToDate","currentVersion":"0.1.2","latestVersion":"99.1.0","minSupportedVersion":"0.1.0",)"
              R"("message":"下载并安装更新失败，已跳过启动更新检查：the download is still running and goes on in the )"
              R"(background"})");
    EXPECT_EQ(client.restarts, 0);
    // The one download goes on without a waiter and installs.
    server.release_packages();
    EXPECT_TRUE(eventually([&] { return client.restarts == 1; }));
    EXPECT_EQ(read_file(client.program), fake_program("99.1.0", 64 * 1024));
    // Still one request: the install that went on was the original download, not a new one.
    EXPECT_EQ(server.package_requests, 1);
  }
  {
    SCOPED_TRACE("below the minimum: the check waits for the whole install");
    // Below the minimum the install wait of 50 ms does not cut the answer short, as the 500 ms
    // timeout below checks.
    HeldDownload held("99.0.0", std::chrono::milliseconds(50));
    auto& [server, client] = held;
    auto check = std::async(std::launch::async,
                            [&] { return run_startup_update_check(client.services, client.background()); });
    EXPECT_TRUE(eventually([&] { return server.package_requests == 1; }));
    // Long past the wait of a supported version, the download still holds the answer.
    EXPECT_EQ(check.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    server.release_packages();
    const StartupUpdateStatus status = check.get();
    EXPECT_EQ(status_name(status.status), "updateInstalled");
    EXPECT_EQ(status.message, "检测到新版本 99.1.0，已完成下载并触发安装；请按安装提示完成更新。");
    EXPECT_EQ(client.restarts, 1);
  }
}

TEST(StartupUpdateCheck, RepliesWithNullsWrittenOut) {
  // latest_version is empty, so it must be written as JSON null, not left out.
  StartupUpdateStatus status{StartupStatus::Blocked, "0.1.2", std::nullopt, "0.1.10", "当前版本低于最低支持版本 0.1.10"};
  EXPECT_EQ(write_startup_update_status(status),
            R"({"status":"blocked","currentVersion":"0.1.2","latestVersion":null,"minSupportedVersion":"0.1.10",)"
            R"("message":"当前版本低于最低支持版本 0.1.10"})");
  // The message holds a double quote, which must come out escaped inside the JSON string.
  status = StartupUpdateStatus{StartupStatus::UpToDate, "0.1.2", std::nullopt, std::nullopt, "x\"y"};
  EXPECT_EQ(write_startup_update_status(status),
            R"({"status":"upToDate","currentVersion":"0.1.2","latestVersion":null,"minSupportedVersion":null,)"
            R"("message":"x\"y"})");
}

TEST(UpdateInstall, EveryRefusedPackageLeavesTheProgramAsItWas) {
  struct Case {
    std::string name;
    std::function<void(ReleaseServer&, Client&)> arrange;
    // Prefixed with the manual check's own install-failure text at expected below.
    std::string error;  // after "download failed" or "package signature refused"; a prefix when it ends in "…"
  };
  const Case cases[] = {
      {"a changed byte in the package",
       [](ReleaseServer& s, Client&) {
         std::string bytes = read_file(s.package_file("99.1.0"));
         // Flips bit 0x20 of the middle byte. The size stays the same, so only signature
         // verification can catch it.
         bytes[bytes.size() / 2] ^= 0x20;
         write_file(s.package_file("99.1.0"), bytes);
       },
       "package signature refused: the file does not match its signature"},
      {"a package signed with another key",
       [](ReleaseServer&, Client& c) {
         ReleaseKeys other;
         // A fresh key pair: the package still carries a good signature, but from a key the client
         // no longer trusts.
         c.services.updater.pubkey = other.public_key();
       },
       "package signature refused: signature made with another key…"},
      {"a changed trusted comment",
       [](ReleaseServer& s, Client&) {
         Json manifest = s.manifest();
         std::string signature = manifest["platforms"]["linux-x86_64"]["signature"];
         const std::string from = "version:99.1.0", to = "version:99.2.0";
         // Assumes the published signature contains "version:99.1.0". Changing the text without
         // re-signing should break the signature over the trusted comment.
         signature.replace(signature.find(from), from.size(), to);
         manifest["platforms"]["linux-x86_64"]["signature"] = signature;
         s.set_manifest(manifest);
       },
       "package signature refused: the trusted comment does not match its signature"},
      {"an older signed release served as this one",
       [](ReleaseServer& s, Client&) {
         // Republishes 1.0.0 over the same folder. Relabelling it 99.1.0 pairs a validly signed
         // package with a trusted comment naming 1.0.0.
         s.publish("1.0.0", std::nullopt);
         Json manifest = s.manifest();
         manifest["version"] = "99.1.0";
         s.set_manifest(manifest);
       },
       "package signature refused: the signature is for another release (trusted comment: version:1.0.0 "
       "target:linux-x86_64 file:kestrova-1.0.0-linux-x86_64)"},
      {"a signature for another target",
       [](ReleaseServer& s, Client&) { s.resign("version:99.1.0 target:windows-x86_64"); },
       "package signature refused: the signature is for another release (trusted comment: version:99.1.0 "
       "target:windows-x86_64)"},
      {"a signature that names no target",
       [](ReleaseServer& s, Client&) { s.resign("version:99.1.0"); },
       "package signature refused: the signature is for another release (trusted comment: version:99.1.0)"},
      {"a package larger than allowed",
       [](ReleaseServer&, Client& c) { c.services.runtime->max_package_bytes = 1000; },
       "download failed: reply body larger than 1000 bytes"},
      {"a package the server fails to send",
       [](ReleaseServer& s, Client&) { s.package_status = 500; }, "download failed: HTTP 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server;
    server.publish("99.1.0", "99.0.0");
    Client client(server);
    c.arrange(server, client);
    // The manual check, which installs on its own caller's thread; every row here expects it to
    // fail.
    auto result = check_for_updates(client.services);
    ASSERT_FALSE(result);
    const std::string expected = "下载并安装更新失败：" + c.error;
    if (expected.ends_with("…")) {
      EXPECT_TRUE(result.error().starts_with(expected.substr(0, expected.size() - std::string("…").size())))
          << result.error();
    } else {
      EXPECT_EQ(result.error(), expected);
    }
    // Each refusal must leave no partial download beside the program, not just an unchanged
    // program.
    EXPECT_TRUE(client.untouched());
    EXPECT_EQ(client.restarts, 0);
  }
}

TEST(UpdateInstall, AFailedReplaceKeepsWhatWasThere) {
  ReleaseServer server;
  server.publish("99.1.0", std::nullopt);
  Client client(server);
  // The program's name is taken by a folder that a rename cannot replace.
  fs::remove(client.program);
  // A non-empty folder occupies the program's name, so the final replace fails after download and
  // verification have passed.
  fs::create_directory(client.program);
  write_file(client.program / "kept", "kept");
  auto result = check_for_updates(client.services);
  ASSERT_FALSE(result);
  // Only the prefix is fixed; the rest of the message comes from the failed system call.
  EXPECT_TRUE(result.error().starts_with("下载并安装更新失败：replace " + client.program.string() + ": "))
      << result.error();
  EXPECT_EQ(read_file(client.program / "kept"), "kept");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(client.dir.path())) ++entries;
  // One entry, the folder itself, means the verified download was removed after the failed
  // replace.
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(client.restarts, 0);
}

TEST(UpdateInstall, StartUpRemovesTheDownloadsNobodyHolds) {
  enum class Kind { File, Held, Folder, Link };
  struct Case {
    std::string name;
    Kind kind;
    bool removed;
  };
  // Only regular files whose name is the program's name with a leading dot, ".update-", and
  // exactly six letters or digits count. Five or seven characters, an underscore, another program
  // name, no leading dot, a folder or a link are kept.
  const Case cases[] = {
      {".kestrova.update-a1B2c3", Kind::File, true},
      {".kestrova.update-000000", Kind::File, true},
      {".kestrova.update-held00", Kind::Held, false},  // another instance is downloading into it
      {".kestrova.update-a1B2c", Kind::File, false},
      {".kestrova.update-a1B2c34", Kind::File, false},
      {".kestrova.update-a1B2c_", Kind::File, false},
      {".other.update-a1B2c3", Kind::File, false},
      {"kestrova.update-a1B2c3", Kind::File, false},
      {".kestrova.update-dir000", Kind::Folder, false},
      {".kestrova.update-link00", Kind::Link, false},
  };
  TempDir dir;
  const fs::path program = dir / "kestrova";
  write_file(program, OLD_PROGRAM);
  // A file outside the pattern that the link points at, used to show the link is not followed.
  write_file(dir / "outside", "outside");
  std::vector<int> held;
  std::size_t abandoned = 0;
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    switch (c.kind) {
      case Kind::File: write_file(path, "partial download"); break;
      case Kind::Held: {
        write_file(path, "partial download");
        // O_CLOEXEC keeps the descriptor out of any child process. The exclusive flock is held
        // until the descriptors are closed at the end, so removal runs while another holder still
        // owns the file.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        held.push_back(fd);
        break;
      }
      case Kind::Folder: fs::create_directory(path); break;
      case Kind::Link: fs::create_symlink(dir / "outside", path); break;
    }
    // Counts the rows expected to go, so the return value can be checked as a total.
    abandoned += c.removed ? 1 : 0;
  }

  EXPECT_EQ(remove_abandoned_downloads(program), abandoned);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself, so a removed link and a kept one are told apart
    // regardless of its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed);
  }
  EXPECT_EQ(read_file(program), OLD_PROGRAM);
  // Shows the link was not followed: the file it points at keeps its content.
  EXPECT_EQ(read_file(dir / "outside"), "outside");
  // Closing drops the locks; they were needed only during removal.
  for (int fd : held) ::close(fd);
}

TEST(UpdateInstall, ADownloadKilledMidwayIsRemovedAtTheNextStart) {
  ReleaseServer server;
  server.publish("99.1.0", std::nullopt);
  server.hold_packages();
  const HarnessCopy copy(server);
  const fs::path& program = copy.program;
  const testing::EnvChanges& env = copy.env;
  std::vector<fs::path> leftovers;
  {
    // Once serving, the silent updater finds 99.1.0 and begins its download, which never ends.
    testing::ChildProcess harness(program.string(), {}, env);
    // The first line from the child means it is serving; the report carries its output if that
    // never comes.
    ASSERT_TRUE(harness.read_line()) << harness.report();
    EXPECT_TRUE(eventually([&] {
      // leftovers is captured from the last poll, so after the loop it names the file the killed
      // process left.
      leftovers = downloads_beside(program);
      return server.package_requests == 1 && leftovers.size() == 1;
    }));
    ::kill(harness.pid(), SIGKILL);
  }
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_TRUE(fs::exists(leftovers.front()));

  // A plain command run: it must still report 0.1.2 and exit cleanly, clearing the leftover on its
  // way.
  auto next = testing::run_process(program.string(), {"--invoke", "cmd_get_app_version", "{}"}, env);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "{\"ok\":true,\"value\":\"0.1.2\"}\n");
  EXPECT_EQ(downloads_beside(program), std::vector<fs::path>{});
  // cmp -s exits 0 only for identical files, so the copy was not replaced by the interrupted
  // install.
  EXPECT_EQ(testing::run_process("/usr/bin/cmp", {"-s", program.string(), testing::binary_path("kestrova-harness")})
                .exit_code,
            0);
}

// Three paths at once on one install gate: the silent updater's download is under way while a
// start-up check below the minimum and a manual check wait at the gate for it.
TEST(UpdateInstall, AnInstallFinishedByAnotherPathCountsForEveryWaitingCheck) {
  const std::string installed_text = "检测到新版本 99.1.0，已完成下载并触发安装；请按安装提示完成更新。";
  struct Case {
    std::string name;
    // Set before release, so the held download and every later one get this status.
    int package_status;  // what the held download, and any later one, is answered with
    std::string startup_status, startup_message;
    std::string manual;  // the manual check's reply, or its rejection text
    // 1 when the silent install serves every waiter; 3 when each of the three paths downloads on
    // its own after a failure.
    int package_requests;
  };
  const Case cases[] = {
      {"the silent install succeeds: it is every waiter's install", 0, "updateInstalled", installed_text,
       R"({"currentVersion":"0.1.2","updateAvailable":true,"latestVersion":"99.1.0","message":")" + installed_text +
           R"("})",
       1},
      {"the silent install fails: each waiter tries its own", 404, "blocked",
       "当前版本低于最低支持版本，且下载并安装更新失败：download failed: HTTP 404 Not Found",
       "下载并安装更新失败：download failed: HTTP 404 Not Found", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server;
    server.publish("99.1.0", "99.0.0");
    server.hold_packages();
    server.package_status = c.package_status;
    Client client(server);
    // A reference into the shared runtime, so waiting() shows the callers blocked behind the
    // silent download.
    const InstallGate& gate = client.services.runtime->gate;

    // Runs on a plain thread, so it can be joined before the two waiters are read.
    std::thread silent([&] { run_silent_update(client.services); });
    ASSERT_TRUE(eventually([&] { return server.package_requests == 1; }));
    auto startup = std::async(std::launch::async,
                              [&] { return run_startup_update_check(client.services, client.background()); });
    // Starting the manual check only after the start-up check waits fixes the order: waiting()
    // goes 1 and then 2.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    auto manual = std::async(std::launch::async, [&] { return check_for_updates(client.services); });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
    server.release_packages();
    // The silent install finishes first; both waiters are read after it.
    silent.join();

    const StartupUpdateStatus status = startup.get();
    EXPECT_EQ(status_name(status.status), c.startup_status);
    EXPECT_EQ(status.latest_version, "99.1.0");
    EXPECT_EQ(status.min_supported_version, "99.0.0");
    EXPECT_EQ(status.message, c.startup_message);
    const auto result = manual.get();
    // Compares the success reply or the rejection text against the same field.
    EXPECT_EQ(result ? write_update_check_result(*result) : result.error(), c.manual);
    EXPECT_EQ(server.package_requests, c.package_requests);
    EXPECT_EQ(client.restarts, c.package_status == 0 ? 1 : 0);
    if (c.package_status == 0) {
      EXPECT_EQ(read_file(client.program), fake_program("99.1.0", 64 * 1024));
      // A check that comes later still finds the program restarting into 99.1.0: it downloads
      // nothing and asks for no second restart.
      const StartupUpdateStatus later = run_startup_update_check(client.services, client.background());
      EXPECT_EQ(status_name(later.status), "updateInstalled");
      EXPECT_EQ(later.message, installed_text);
      EXPECT_EQ(server.package_requests, 1);
      EXPECT_EQ(client.restarts, 1);
    } else {
      // After three failed downloads nothing may be left beside the program.
      EXPECT_TRUE(client.untouched());
    }
  }
}

// The harness itself while its silent updater installs: a start-up check below the minimum and
// a manual check wait at the install gate, and a recognition is still with its engine when the
// install asks for the restart. Each caller gets its whole reply before the installed program
// takes the process's place.
TEST(UpdateInstall, RepliesInFlightAtARestartAreWrittenWholeFirst) {
  using namespace std::chrono_literals;
  ReleaseServer server;
  server.publish("99.1.0", "99.0.0");
  server.hold_packages();
  // The engine answers a second after it is asked, when the restart is already waiting.
  std::atomic<int> engine_asked{0};
  // Counts each request and sleeps a second before answering, so a recognition is still waiting on
  // it when the restart is asked for.
  testing::RawHttpServer engine([&engine_asked](int socket, const std::string&) {
    ++engine_asked;
    std::this_thread::sleep_for(1s);
    testing::RawHttpServer::send_all(
        socket, testing::RawHttpServer::response(200, R"({"choices":[{"message":{"role":"assistant","content":"12 50"}}]})"));
  });
  HarnessCopy copy(server);
  copy.env["KESTROVA_LOG"] = std::nullopt;
  testing::ChildProcess harness(copy.program.string(), {}, copy.env);
  const auto url = harness.read_line();
  ASSERT_TRUE(url) << harness.report();
  const auto port = url->substr(url->find("127.0.0.1:") + 10);
  // Takes everything after "token=" to the end of the line as the token.
  const std::string token = url->substr(url->find("token=") + 6);
  // Returns "<status> <body>", so callers check the first three or four characters and parse the
  // body from index 4.
  auto call = [&](const std::string& command, const std::string& payload) {
    httplib::Client client("127.0.0.1", std::stoi(port));
    // 120 s, far longer than any hold here, so a blocked reply shows as a wrong answer rather than
    // a client timeout.
    client.set_read_timeout(120);
    auto res = client.Post("/ipc/" + command, {{"X-Kestrova-Token", token}}, payload, "application/json");
    return res ? std::to_string(res->status) + " " + res->body : "no reply: " + httplib::to_string(res.error());
  };
  // The body is parsed after its "200 " prefix; the session id is read from
  // value.snapshot.sessionId.
  const std::string session = Json::parse(call("cmd_start_new_session",
                                               R"({"args":{"periodId":"P1","balance":"500000.00","rate":"47"}})")
                                              .substr(4))["value"]["snapshot"]["sessionId"];
  // Points recognition at the local engine above, so cmd_run_ocr's reply depends on it.
  ASSERT_EQ(call("cmd_update_settings", R"({"partial":{"ocrEngine":"local","gptProxyBaseUrl":")" + engine.url() +
                                            R"(","cloudApiKeyGptProxy":"sk-proxy-test"}})")
                .substr(0, 3),
            "200");

  // The silent updater's download is held; both checks then find the release and wait for it.
  ASSERT_TRUE(eventually([&] { return server.package_requests == 1; }));
  auto startup = std::async(std::launch::async, [&] { return call("cmd_run_startup_update_check", "{}"); });
  auto manual = std::async(std::launch::async, [&] { return call("cmd_check_for_updates", "{}"); });
  // The silent updater's manifest, the start-up check's own and its updater's, the manual check's.
  ASSERT_TRUE(eventually([&] { return server.manifest_requests == 4; }));
  // No count outside the process shows the gate, so a short sleep lets both checks reach it.
  std::this_thread::sleep_for(200ms);  // to the gate
  auto recognition = std::async(std::launch::async, [&] {
    return call("cmd_run_ocr", R"({"sessionId":")" + session + R"(","imageBase64":"iVBORw0KGgo=","imageMime":"image/png"})");
  });
  // The engine has been asked and is sleeping, so releasing now makes the install ask for a
  // restart while that recognition is in flight.
  ASSERT_TRUE(eventually([&] { return engine_asked == 1; }));
  server.release_packages();

  const std::string installed_text = "检测到新版本 99.1.0，已完成下载并触发安装；请按安装提示完成更新。";
  const std::string startup_reply = startup.get();
  ASSERT_EQ(startup_reply.substr(0, 4), "200 ") << startup_reply;
  const Json startup_value = Json::parse(startup_reply.substr(4))["value"];
  EXPECT_EQ(startup_value["status"], "updateInstalled");
  EXPECT_EQ(startup_value["message"], installed_text);
  const std::string manual_reply = manual.get();
  ASSERT_EQ(manual_reply.substr(0, 4), "200 ") << manual_reply;
  EXPECT_EQ(Json::parse(manual_reply.substr(4))["value"]["message"], installed_text);
  const std::string recognition_reply = recognition.get();
  ASSERT_EQ(recognition_reply.substr(0, 4), "200 ") << recognition_reply;
  // The engine's content "12 50" must come back as one item, proving the recognition finished
  // before the restart.
  EXPECT_EQ(Json::parse(recognition_reply.substr(4))["value"]["items"].size(), 1u);
  // Then the installed program ran in the harness's place.
  EXPECT_EQ(harness.read_line(), "kestrova 99.1.0") << harness.report();
  // One download served all three paths.
  EXPECT_EQ(server.package_requests, 1);
}

// One table of version texts through both readers: the start-up check's gate and the updater.
// Each text is the release's version and its minimum at once, so a gate that reads it as a
// version above the running 0.1.2 while the updater cannot take it would block for good.
TEST(UpdateVersions, TheGateAndTheUpdaterReadEveryTextAlike) {
  // Above installs, NotAbove is no update, NoVersion is refused as a release record.
  enum class Reads { Above, NotAbove, NoVersion };
  struct Case {
    std::string text;
    Reads reads;
  };
  // The 20-digit part is one past the largest 64-bit unsigned value, so it must be refused rather
  // than wrap.
  const Case cases[] = {
      {"1.2", Reads::Above},           {"01.2", Reads::Above},
      {"1.2.0-beta.1", Reads::Above},  {"1.2+build.5", Reads::Above},
      {"0.1.2", Reads::NotAbove},      {"0.1.2-rc1", Reads::NotAbove},
      {"0.1.1", Reads::NotAbove},      {"1.2 ", Reads::NoVersion},
      {" 1.2", Reads::NoVersion},      {"v1.2", Reads::NoVersion},
      {"1..2", Reads::NoVersion},      {"1.2.", Reads::NoVersion},
      {"-1.2", Reads::NoVersion},      {"18446744073709551616.1", Reads::NoVersion},
      {"１.2", Reads::NoVersion},  // a full-width digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    ReleaseServer server;
    if (c.reads == Reads::NoVersion) {
      // No package can name such a version; the record is refused before any package counts.
      server.publish("99.1.0", std::nullopt);
      Json manifest = server.manifest();
      manifest["version"] = c.text;
      manifest["minSupportedVersion"] = c.text;
      server.set_manifest(manifest);
    } else {
      // The text serves as both release and minimum. A gate that reads it as above 0.1.2 must then
      // be able to install it.
      server.publish(c.text, c.text);
    }
    Client client(server);

    // The updater alone.
    auto updater = build_updater(client.services, false);
    ASSERT_TRUE(updater) << updater.error();
    // Three results: an error, no update (an empty value), or a release whose version() is checked
    // below.
    auto found = updater->check();
    switch (c.reads) {
      case Reads::Above:
        ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
        EXPECT_EQ((*found)->version(), c.text);
        break;
      case Reads::NotAbove:
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(found->has_value());
        break;
      case Reads::NoVersion:
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), "invalid release record: invalid version " + c.text);
        break;
    }

    // The gate, with the updater behind it: it blocks only on a minimum the updater can install.
    const StartupUpdateStatus status = run_startup_update_check(client.services, client.background());
    // The invariant the table guards: no text ever blocks, whatever each reader makes of it.
    EXPECT_NE(status.status, StartupStatus::Blocked) << status.message;
    EXPECT_EQ(status.latest_version, c.text);
    switch (c.reads) {
      case Reads::Above:
        EXPECT_EQ(status_name(status.status), "updateInstalled") << status.message;
        // Above the running version, the minimum is reported and the release installed.
        EXPECT_EQ(status.min_supported_version, c.text);
        EXPECT_EQ(read_file(client.program), fake_program(c.text, 64 * 1024));
        break;
      case Reads::NotAbove:
        EXPECT_EQ(status.message, "当前已是最新版本(0.1.2)");
        // A minimum not above 0.1.2 is not reported.
        EXPECT_EQ(status.min_supported_version, std::nullopt);
        break;
      case Reads::NoVersion:
        // Reported as the manifest gives it, without blocking.
        EXPECT_EQ(status.message, "检查更新失败，已跳过启动更新检查：invalid release record: invalid version " + c.text);
        EXPECT_EQ(status.min_supported_version, c.text);
        EXPECT_TRUE(client.untouched());
        break;
    }
  }
}

TEST(ManualUpdateCheck, ResultsAndFailures) {
  {
    ReleaseServer server;
    // The manual check reports on the release alone, so a minimum above the running version
    // changes nothing.
    server.publish("0.1.2", "99.0.0");  // the minimum plays no part here
    Client client(server);
    auto result = check_for_updates(client.services);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_update_check_result(*result),
              R"({"currentVersion":"0.1.2","updateAvailable":false,"latestVersion":null,)"
              R"j("message":"当前已是最新版本(0.1.2)"})j");
  }
  {
    ReleaseServer server;
    server.publish("99.1.0", std::nullopt);
    Client client(server);
    auto result = check_for_updates(client.services);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_update_check_result(*result),
              R"({"currentVersion":"0.1.2","updateAvailable":true,"latestVersion":"99.1.0",)"
              R"("message":"检测到新版本 99.1.0，已完成下载并触发安装；请按安装提示完成更新。"})");
    // The manual path installs too and asks for exactly one restart.
    EXPECT_EQ(client.restarts, 1);
  }
  {
    ReleaseServer server;
    server.publish("99.1.0", std::nullopt);
    Client client(server);
    // With an empty key the updater cannot be built, so the failure is reported before any fetch.
    client.services.updater.pubkey.clear();
    auto result = check_for_updates(client.services);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("初始化更新器失败：the updater's public key is unusable: "))
        << result.error();
  }
  {
    // A server whose authority the program does not trust is never read.
    ReleaseServer server;
    server.publish("99.1.0", std::nullopt);
    Client client(server);
    // Empty options drop the test authority, so the handshake fails before any manifest byte is
    // read.
    client.services.runtime->tls = net::TlsOptions{};
    auto result = check_for_updates(client.services);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("检查更新失败：curl: SSL certificate problem")) << result.error();
    EXPECT_TRUE(client.untouched());
  }
  {
    ReleaseServer server;
    server.publish("99.1.0", std::nullopt);
    Client client(server);
    // Nothing listens on port 9 here, so the fetch fails with a curl error.
    client.override_endpoint = "https://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}";
    auto result = check_for_updates(client.services);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("检查更新失败：curl: ")) << result.error();
    EXPECT_TRUE(client.untouched());
  }
}

// One captured event from the updater: its level and its message with the prefix removed.
struct Logged {
  log::Level level;
  std::string message;
};

std::vector<Logged> updater_events(const log::ScopedCapture& capture) {
  std::vector<Logged> out;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("kestrova updater: ")) {
      EXPECT_EQ(e.target, "kestrova");
      // The prefix is 18 characters, so substr(18) leaves the branch text compared in the table;
      // each such event must also carry the expected target.
      out.push_back({e.level, e.message.substr(18)});
    }
  }
  return out;
}

TEST(SilentUpdater, LogsEachBranchAndNothingElse) {
  using L = log::Level;
  struct Case {
    std::string name;
    std::string release;
    std::function<void(ReleaseServer&, Client&)> arrange;
    std::vector<std::pair<L, std::string>> events;
    bool installed = false;
  };
  const Case cases[] = {
      {"no newer release", "0.1.2", [](ReleaseServer&, Client& c) { c.override_endpoint.reset(); },
       {{L::debug, "no update available"}}},
      {"override taken", "0.1.2", [](ReleaseServer&, Client&) {},
       {{L::info, "using runtime endpoint override"}, {L::debug, "no update available"}}},
      {"plain http override refused, configured endpoints used", "0.1.2",
       [](ReleaseServer&, Client& c) { c.override_endpoint = "http://updates.example.invalid/latest.json"; },
       {{L::warn, "runtime endpoint rejected; falling back to plugin config"}, {L::debug, "no update available"}}},
      {"installed", "99.1.0", [](ReleaseServer&, Client& c) { c.override_endpoint.reset(); },
       {{L::info, "new update available, starting silent download_and_install"}}, true},
      {"download fails", "99.1.0",
       [](ReleaseServer& s, Client& c) {
         c.override_endpoint.reset();
         s.package_status = 404;
       },
       {{L::info, "new update available, starting silent download_and_install"},
        {L::warn, "download_and_install failed (non-fatal)"}}},
      {"check fails", "99.1.0",
       [](ReleaseServer& s, Client& c) {
         c.override_endpoint.reset();
         s.manifest_status = 500;
       },
       {{L::warn, "check failed (non-fatal; will retry on next startup)"}}},
      {"updater cannot be built", "99.1.0",
       [](ReleaseServer&, Client& c) {
         c.override_endpoint.reset();
         // A one-character key that does not decode makes building the updater fail, which has its
         // own log line.
         c.services.updater.pubkey = std::string(1, 'x');  // a key that does not decode
       },
       {{L::warn, "handle.updater() failed (plugin not configured?)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server;
    server.publish(c.release, std::nullopt);
    Client client(server);
    c.arrange(server, client);
    // The capture starts after publish and construction, so only events from run_silent_update are
    // compared.
    log::ScopedCapture capture;
    run_silent_update(client.services);
    auto events = updater_events(capture);
    // Equal counts are required first, so an extra or missing event fails with the full log text.
    ASSERT_EQ(events.size(), c.events.size()) << capture.all_text();
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].level, c.events[i].first) << events[i].message;
      EXPECT_EQ(events[i].message, c.events[i].second);
    }
    EXPECT_EQ(client.restarts, c.installed ? 1 : 0);
    // Installed rows must change the program; all others must leave it and its folder as they
    // were.
    EXPECT_EQ(client.untouched(), !c.installed);
  }
}

TEST(SilentUpdater, LogsTheEndpointWithoutCredentials) {
  ReleaseServer server;
  server.publish("0.1.2", std::nullopt);
  Client client(server);
  std::string endpoint = server.endpoint();
  // insert puts the user info right after the 8-character scheme, and because insert changes
  // endpoint in place, the override gets the credentialed URL.
  client.override_endpoint = endpoint.insert(std::string("https://").size(), "operator:hunter2@");
  log::ScopedCapture capture;
  run_silent_update(client.services);
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.front().message, "kestrova updater: using runtime endpoint override");
  ASSERT_EQ(events.front().fields.size(), 1u);
  EXPECT_EQ(events.front().fields[0].first, "endpoint");
  // The logged field must equal the endpoint without the user info.
  EXPECT_EQ(events.front().fields[0].second, server.endpoint());
  EXPECT_EQ(capture.all_text().find("hunter2"), std::string::npos) << capture.all_text();
  EXPECT_EQ(capture.all_text().find("operator"), std::string::npos) << capture.all_text();
}

TEST(UpdateCommands, RunAsTasksThroughTheTable) {
  ReleaseServer server;
  server.publish("0.1.2", "0.1.10");
  Client client(server);
  testing::CommandFixture fx;

  // Before manage(), the command fails with the missing-state text rather than running.
  auto missing = fx.call("cmd_run_startup_update_check", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, R"("state not managed for the command: UpdateServices")");

  fx.app().manage(std::make_shared<UpdateServices>(client.services));
  // The payload is ignored; the reply is the same as for "{}".
  auto startup = fx.call("cmd_run_startup_update_check", R"({"ignored":true})");
  EXPECT_TRUE(startup.ok);
  EXPECT_EQ(startup.json,
            R"({"status":"blocked","currentVersion":"0.1.2","latestVersion":"0.1.2","minSupportedVersion":"0.1.10",)"
            R"("message":"当前版本低于最低支持版本 0.1.10，请先完成更新后再继续使用。"})");
  auto manual = fx.call("cmd_check_for_updates", "{}");
  EXPECT_TRUE(manual.ok);
  EXPECT_EQ(manual.json, R"({"currentVersion":"0.1.2","updateAvailable":false,"latestVersion":null,)"
                         R"j("message":"当前已是最新版本(0.1.2)"})j");

  // An unreachable override makes the next manual check fail with a curl error, returned as the
  // error reply.
  client.override_endpoint = "https://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}";
  auto refused = fx.call("cmd_check_for_updates", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.json.starts_with(R"("检查更新失败：curl: )")) << refused.json;
}


// What both windows and the silent updater start with a download under way (two start-up
// checks, each with its install on a task of its own, a manual check and the silent updater:
// more waiting tasks than a fixed handful of workers) holds up no recognition started after
// them: it reaches its engine while the download is still held open.
TEST(UpdateCommands, ARecognitionStartsWhileADownloadIsHeld) {
  using namespace std::chrono_literals;
  // A supported version and a 60 s install wait: the download stays held for the whole test unless
  // released.
  HeldDownload held("0.1.0", 60s);
  auto& [server, client] = held;
  testing::CommandFixture fx;
  // The shared network layer is set up before the cloud client is created for the fixture's state.
  net::global_init();
  fx.state().cloud_http = *cloud::NetworkHttpClient::create({});
  fx.app().manage(std::make_shared<UpdateServices>(client.services));
  testing::RawHttpServer engine([](int s, const std::string&) {
    const std::string reply =
        R"({"choices":[{"message":{"role":"assistant","content":"12 50"}}]})";
    testing::RawHttpServer::send_all(s, testing::RawHttpServer::response(200, reply));
  });
  const auto started = fx.call("cmd_start_new_session", R"({"args":{"periodId":"P1","balance":"500000.00","rate":"47"}})");
  ASSERT_TRUE(started.ok) << started.json;
  const std::string session_id = Json::parse(started.json)["snapshot"]["sessionId"];
  const auto saved = fx.call("cmd_update_settings", Json{{"partial",
                                                          {{"ocrEngine", "local"},
                                                           {"gptProxyBaseUrl", engine.url()},
                                                           {"cloudApiKeyGptProxy", "sk-proxy-test"}}}}
                                                        .dump());
  ASSERT_TRUE(saved.ok) << saved.json;

  std::mutex mutex;
  std::vector<std::string> answered;
  // Dispatches a command without waiting. The responder records each finished command under the
  // mutex; the ASSERT here returns only from this lambda.
  auto start = [&](const std::string& command) {
    shell::Request request{command, shell::Payload(std::string_view("{}")),
                           shell::Responder([&mutex, &answered, command](bool, std::string) {
                             std::lock_guard lock(mutex);
                             answered.push_back(command);
                           })};
    ASSERT_TRUE(command_table::dispatch_command(request, fx.app()));
  };
  // Runs the silent updater as a task of the app's own runtime, alongside the dispatched checks.
  fx.app().spawn([&fx] {
    if (auto services = fx.app().state<UpdateServices>()) run_silent_update(*services);
  });
  start("cmd_run_startup_update_check");
  start("cmd_run_startup_update_check");
  start("cmd_check_for_updates");
  // At least one: several paths may ask, and the final check is that only one package request was
  // made.
  ASSERT_TRUE(eventually([&] { return server.package_requests >= 1; }));

  auto recognition = std::async(std::launch::async, [&] {
    return fx.call("cmd_run_ocr", Json{{"sessionId", session_id}, {"imageBase64", "iVBORw0KGgo="}, {"imageMime", "image/png"}}.dump());
  });
  // The recognition must finish while the download is held; 20 s is the longest it may wait.
  const bool in_time = recognition.wait_for(20s) == std::future_status::ready;
  // The engine saw the request exactly when the recognition finished in time.
  EXPECT_EQ(engine.accepted(), in_time ? 1 : 0);
  // No install can have finished, because the download has not been released yet.
  EXPECT_EQ(client.restarts, 0) << "the download ended before the recognition was answered";
  server.release_packages();
  const testing::Reply reply = recognition.get();
  EXPECT_TRUE(in_time) << "the recognition waited for the download";
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(Json::parse(reply.json)["items"].size(), 1u) << reply.json;

  // The download ends and installs once; every check then answers.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return answered.size() == 3;
  }));
  EXPECT_TRUE(eventually([&] { return client.restarts == 1; }));
  // One package request served every path.
  EXPECT_EQ(server.package_requests, 1);
}

}  // namespace
}  // namespace kestrova::update
