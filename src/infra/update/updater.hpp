// The updater: reads the release record behind its endpoint, reports a newer release,
// downloads its package, verifies it in full against the release key and puts it in
// place of the installed program in one rename, then asks for a restart into it.
//
// Builder, updater and update follow the steps the update checks rely on: obtain a builder
// (configured endpoints and key), replace its endpoints by one URL (https, or plain http to
// this machine), build, check, download and install.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/net/net.hpp"
#include "infra/net/url.hpp"
#include "infra/update/minisign.hpp"

namespace kestrova::update {

// The updater's part of the application configuration.
struct UpdaterConfig {
  bool active = true;
  // Manifest URLs with the "{{target}}" placeholder, tried in order.
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  // The update server base URL; empty when the build names no update host.
  std::string server_base_url;
};

// What an install through the gate left in place.
struct InstalledRelease {
  std::string version;
  bool here = false;  // false: another caller's install, which this one found done
};

// Download and install, one at a time in the whole process. A caller that finds an install
// running waits for its end. Once one has succeeded the program is about to restart into that
// version: every caller after it, waiting or new, counts it as its own success and installs
// nothing.
class InstallGate {
 public:
  using Install = std::function<std::expected<void, std::string>()>;

  [[nodiscard]] std::expected<InstalledRelease, std::string> run(std::string_view version, const Install& install);
  [[nodiscard]] bool installed() const;
  // Callers waiting for the running install to end.
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_idle;
  bool m_running = false;
  std::size_t m_waiting = 0;
  std::optional<std::string> m_installed;  // the version installed
};

// What the updater works with besides its configuration. One per process, shared by every
// builder.
struct UpdaterRuntime {
  std::string current_version;
  std::string target = "linux-x86_64";
  net::TlsOptions tls;
  // The installed program that an install replaces.
  std::filesystem::path executable;
  // Called once after a successful install; the program then starts again as the new version.
  std::function<void()> restart;
  // The manifest request as a whole; a package download is abandoned when it stalls.
  std::chrono::milliseconds manifest_timeout{10'000};
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_package_bytes = std::size_t{1} << 30;
  InstallGate gate;
};

// The release record of the manifest: the newest version and, for this target, its package.
struct ReleaseRecord {
  std::string version;
  std::string notes;
  std::string pub_date;
  struct Package {
    std::string url;
    std::string signature;  // the text of the package's .minisig file
  };
  std::optional<Package> package;  // for the runtime's target
};

[[nodiscard]] std::expected<ReleaseRecord, std::string> parse_release_record(std::string_view json,
                                                                             std::string_view target);

// Removes the downloads beside `executable` that no running process holds any more (left by a
// kill or a crash mid-download); gives how many. Start-up calls it before any update path runs.
std::size_t remove_abandoned_downloads(const std::filesystem::path& executable);

// The trusted comment a release's signature carries: "version:<version> target:<target>",
// optionally followed by further "name:value" fields.
[[nodiscard]] std::string release_trusted_comment(std::string_view version, std::string_view target);

class Update {
 public:
  [[nodiscard]] const std::string& version() const { return m_release.version; }
  [[nodiscard]] const ReleaseRecord& release() const { return m_release; }

  // Downloads the package next to the installed program, verifies it, makes it executable,
  // flushes it and renames it over the program, then asks for the restart; gives the version
  // now installed. When another path's install has already succeeded, that one is installed
  // and the restart is already asked for. On any failure the installed program is left as it was.
  [[nodiscard]] std::expected<std::string, std::string> download_and_install() const;

 private:
  friend class Updater;
  Update(ReleaseRecord release, MinisignPublicKey key, std::shared_ptr<UpdaterRuntime> runtime)
      : m_release(std::move(release)), m_key(key), m_runtime(std::move(runtime)) {}

  ReleaseRecord m_release;
  MinisignPublicKey m_key;
  std::shared_ptr<UpdaterRuntime> m_runtime;
};

class Updater {
 public:
  // A newer release for this target, none when the running version is current, or an error
  // (no endpoint answered with a usable record, or the newer release has no package here).
  [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;

 private:
  friend class UpdaterBuilder;
  Updater(std::vector<net::Url> endpoints, MinisignPublicKey key, std::shared_ptr<UpdaterRuntime> runtime)
      : m_endpoints(std::move(endpoints)), m_key(key), m_runtime(std::move(runtime)) {}

  std::vector<net::Url> m_endpoints;
  MinisignPublicKey m_key;
  std::shared_ptr<UpdaterRuntime> m_runtime;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterConfig config, std::shared_ptr<UpdaterRuntime> runtime);

  // The builder with `endpoints` as its only endpoints; refused unless every one is https, or
  // plain http to this machine.
  [[nodiscard]] std::expected<UpdaterBuilder, std::string> with_endpoints(std::vector<net::Url> endpoints) &&;

  [[nodiscard]] std::expected<Updater, std::string> build() const;

 private:
  UpdaterConfig m_config;
  std::optional<std::vector<net::Url>> m_endpoints;
  std::shared_ptr<UpdaterRuntime> m_runtime;
};

}  // namespace kestrova::update
