// From exec to the grid's pixels: the real program's main window against a bare WebKitGTK
// window (bench/bare_webview) loading a static page of the same bytes that shows the same main
// screen (bench/window_static_page.mjs renders it from the session the program will show). Both
// run under one Xvfb started here; the time ends at the first screenshot of the window that
// holds the grid's row of seven cells. Wall time, and beside it the process tree's peak memory
// (the sum of VmHWM of the program or bare view and every process below it, read once the
// windows have settled), from a Release build:
//   build-rel/bench/window_startup_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
// With KESTROVA_BENCH_OTHER_KESTROVA naming another build's kestrova, that program is timed too,
// interleaved with this build's. Needs Xvfb and node (with the page's node_modules) on the machine.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrova::testing::ChildProcess;
using kestrova::testing::EnvChanges;

constexpr std::uint32_t SURFACE = 0x121721;  // the cards' and cells' background
constexpr int GRID_COLUMNS = 7;
constexpr auto TIMEOUT = std::chrono::seconds(60);

// One Xvfb, the data folder and both pages, made once for the whole run.
struct Stage {
  kestrova::testing::TempDir tmp;
  std::unique_ptr<ChildProcess> xvfb;
  std::string display;
  EnvChanges env;
  fs::path static_page;
  Display* x = nullptr;

  Stage() {
    xvfb = std::make_unique<ChildProcess>("/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                                                   "1600x1000x24", "-nolisten", "tcp"});
    auto number = xvfb->read_line(20000);
    if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
    display = ":" + *number;
    x = XOpenDisplay(display.c_str());
    if (x == nullptr) throw std::runtime_error("cannot open " + display);

    fs::create_directories(tmp.path() / "home");
    const std::string source = KESTROVA_SOURCE_DIR;
    // Loopback only: draws and updates ask a closed port; recognition stays offline.
    env = EnvChanges{
        {"DISPLAY", display},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", (tmp.path() / "home").string()},
        {"XDG_CACHE_HOME", std::nullopt},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"KESTROVA_DB_PATH", (tmp.path() / "data" / "kestrova.db").string()},
        {"KESTROVA_DRAW_SOURCES", source + "/tests/fixtures/draw_sources_loopback.json"},
        {"KESTROVA_UPDATER_ENDPOINT", "http://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}"},
        {"KESTROVA_CLOUD_HTTP_OFFLINE", "1"},
        {"KESTROVA_LOG", std::nullopt},
        {"NO_COLOR", "1"},
    };

    // The day's session, as the program's start-up will find it, and the static page from it.
    auto started = kestrova::testing::run_process(
        kestrova::testing::binary_path("kestrova-harness"),
        {"--invoke", "cmd_start_new_session", R"({"args":{"periodId":"UI-SMOKE-01","balance":"500000.00","rate":"47"}})"},
        env);
    auto reply = nlohmann::json::parse(started.out);
    if (!reply.value("ok", false) || !reply["value"].contains("snapshot")) {
      throw std::runtime_error("no session: " + started.out);
    }
    kestrova::testing::write_file(tmp.path() / "snapshot.json", reply["value"]["snapshot"].dump());
    auto page = kestrova::testing::run_process(
        "/usr/bin/env",
        {"node", source + "/bench/window_static_page.mjs", (tmp.path() / "snapshot.json").string(),
         std::string(KESTROVA_BINARY_DIR) + "/frontend/dist", (tmp.path() / "static").string()});
    if (page.exit_code != 0) throw std::runtime_error("static page: " + page.err);
    static_page = tmp.path() / "static" / "index.html";
  }

  ~Stage() {
    if (x != nullptr) XCloseDisplay(x);
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

bool g_x_failed = false;
int ignore_x_error(Display*, XErrorEvent*) {
  g_x_failed = true;
  return 0;
}

// The mapped top-level window with this title, if any.
std::optional<Window> find_window(Display* x, const char* title) {
  Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, root, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
      XWindowAttributes attributes{};
      if (std::string_view(name) == title && XGetWindowAttributes(x, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A row of the grid: at least seven runs of the cells' background, each about a cell wide.
bool shows_grid(const XImage* image) {
  for (int y = 0; y < image->height; y += 2) {
    int runs = 0, run = 0;
    for (int px = 0; px <= image->width; ++px) {
      bool surface = px < image->width && (XGetPixel(const_cast<XImage*>(image), px, y) & 0xffffff) == SURFACE;
      if (surface) {
        ++run;
        continue;
      }
      if (run >= 60 && run <= 300) ++runs;
      run = 0;
    }
    if (runs >= GRID_COLUMNS) return true;
  }
  return false;
}

// Screenshots of the window, through shared memory so that polling costs the X server little.
class Grabber {
 public:
  Grabber(Display* x, int width, int height) : m_x(x) {
    m_image = XShmCreateImage(x, DefaultVisual(x, DefaultScreen(x)), DefaultDepth(x, DefaultScreen(x)), ZPixmap,
                              nullptr, &m_shm, width, height);
    m_shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(m_image->bytes_per_line) * height, IPC_CREAT | 0600);
    m_shm.shmaddr = m_image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
    m_shm.readOnly = False;
    XShmAttach(x, &m_shm);
    XSync(x, False);
  }
  ~Grabber() {
    XShmDetach(m_x, &m_shm);
    XSync(m_x, False);
    XDestroyImage(m_image);
    shmdt(m_shm.shmaddr);
    shmctl(m_shm.shmid, IPC_RMID, nullptr);
  }
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // False when the window went away or changed size meanwhile.
  bool grab(Window window) {
    g_x_failed = false;
    bool ok = XShmGetImage(m_x, window, m_image, 0, 0, AllPlanes) != 0;
    XSync(m_x, False);
    return ok && !g_x_failed;
  }
  [[nodiscard]] const XImage* image() const { return m_image; }

 private:
  Display* m_x;
  XShmSegmentInfo m_shm{};
  XImage* m_image = nullptr;
};

struct Times {
  double mapped_s = 0;
  double grid_s = 0;
  double tree_vmhwm_mb = 0;
};

// The parent of each process on the machine.
std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …; the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid) out[std::stoi(name)] = ppid;
  }
  return out;
}

// The sum of VmHWM (each process's peak resident set) over `root` and every process below it:
// the UI process, its web and network processes, and whatever sandbox stands between them.
double tree_vmhwm_mb(int root) {
  const auto parent = parents();
  double kib = 0;
  for (const auto& [pid, ppid] : parent) {
    int up = pid;
    while (up != root && up > 1) {
      auto it = parent.find(up);
      if (it == parent.end()) break;
      up = it->second;
    }
    if (up != root) continue;
    kib += static_cast<double>(std::max(0L, kestrova::bench::status_kib("VmHWM", std::to_string(pid))));
  }
  return kib / 1024.0;
}

// How long the windows are left to settle after the grid before their peak is read: the hidden
// window's page loads once the main page has drawn its first screen, then runs its start-up.
constexpr auto SETTLE = std::chrono::seconds(8);

// Starts the program, waits for its window to show the grid, lets it settle, reads the process
// tree's peak memory, then ends it.
Times first_grid(const std::string& program, const std::vector<std::string>& args) {
  Stage& s = stage();
  XSetErrorHandler(ignore_x_error);
  Times times;
  const auto start = Clock::now();
  auto seconds = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  ChildProcess child(program, args, s.env);
  std::optional<Window> window;
  std::unique_ptr<Grabber> grabber;
  while (Clock::now() - start < TIMEOUT) {
    if (!window) {
      window = find_window(s.x, "Kestrova");
      if (!window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      times.mapped_s = seconds();
      XWindowAttributes attributes{};
      XGetWindowAttributes(s.x, *window, &attributes);
      grabber = std::make_unique<Grabber>(s.x, attributes.width, attributes.height);
    }
    if (grabber->grab(*window) && shows_grid(grabber->image())) {
      times.grid_s = seconds();
      std::this_thread::sleep_for(SETTLE);
      times.tree_vmhwm_mb = tree_vmhwm_mb(child.pid());
      return times;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  throw std::runtime_error(program + ": no grid within the time limit");
}

// `args` is asked for inside, so that a stage that cannot be set up ends the benchmark with its
// reason rather than the program.
void run(benchmark::State& state, const std::string& program, const std::function<std::vector<std::string>()>& args) {
  double mapped = 0;
  double peak = 0;
  for (auto _ : state) {
    Times times{};
    try {
      times = first_grid(program, args());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(times.grid_s);
    mapped += times.mapped_s;
    peak = std::max(peak, times.tree_vmhwm_mb);
    // The processes of the last run are gone before the next one starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  state.counters["window_mapped_ms"] =
      benchmark::Counter(mapped * 1000.0 / static_cast<double>(state.iterations()), benchmark::Counter::kDefaults);
  state.counters["tree_vmhwm_mb"] = benchmark::Counter(peak, benchmark::Counter::kDefaults);
}

void BM_ProgramWindowFirstGrid(benchmark::State& state) {
  run(state, kestrova::testing::binary_path("kestrova"), [] { return std::vector<std::string>{}; });
}

void BM_BareWebViewFirstGrid(benchmark::State& state) {
  run(state, kestrova::testing::binary_path("bench/bare_webview"),
      [] { return std::vector<std::string>{stage().static_page.string()}; });
}

BENCHMARK(BM_ProgramWindowFirstGrid)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebViewFirstGrid)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Another build's program beside this one's, interleaved with it, for a before and after:
  // KESTROVA_BENCH_OTHER_KESTROVA names it.
  if (const char* other = std::getenv("KESTROVA_BENCH_OTHER_KESTROVA")) {
    benchmark::RegisterBenchmark("BM_OtherProgramWindowFirstGrid",
                                 [program = std::string(other)](benchmark::State& state) {
                                   run(state, program, [] { return std::vector<std::string>{}; });
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
