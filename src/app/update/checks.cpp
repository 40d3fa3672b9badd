/*
 * Runs the three update paths over an updater built from the resolved endpoint or from the
 * configured endpoints, and turns their results into JSON replies. build_updater resolves the
 * endpoint again on every call and falls back to the configured endpoints when the override cannot
 * be parsed or is refused. The start-up check reads the manifest first, only to learn the minimum
 * version; it then asks the updater for a release and installs it. Below that minimum it waits for
 * the whole install; otherwise install_within bounds the wait. check_for_updates and
 * run_silent_update do the same check-then-install without a manifest, returning or logging each
 * failure.
 */
#include "app/update/checks.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "app/update/manifest.hpp"
#include "app/update/version.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "infra/log/log.hpp"
#include "infra/net/url.hpp"

namespace kestrova::update {
namespace {

constexpr std::string_view LOG_TARGET = "kestrova";

std::string installed_message(const std::string& version) {
  // User-facing text naming the installed version, shared by the start-up check and the manual
  // check.
  return "检测到新版本 " + version + "，已完成下载并触发安装；请按安装提示完成更新。";
}

// An absent value becomes JSON null rather than a missing member, so every reply always carries
// the key.
nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string dump(const nlohmann::ordered_json& value) {
  // Compact output with non-ASCII text kept as UTF-8, and invalid UTF-8 bytes replaced by U+FFFD
  // instead of throwing, so a bad version or error text cannot fail the reply.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The install on a task of its own, waited for at most `wait`. Past that nobody waits for it:
// its download goes on, and a success restarts the program as usual.
std::expected<std::string, std::string> install_within(const Update& update, std::chrono::milliseconds wait,
                                                       const Background& background) {
  // Held by shared_ptr so the task can still store its outcome after the caller has timed out and
  // returned; the mutex guards outcome between the two threads.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<std::string, std::string>> outcome;
  };
  auto pending = std::make_shared<Pending>();
  // The lambda holds its own copy of update and a share of pending, so it stays valid after
  // install_within returns.
  background([update, pending] {
    auto outcome = update.download_and_install();
    {
      std::lock_guard lock(pending->mutex);
      pending->outcome = std::move(outcome);
    }
    // Notified after the lock is released; the waiter's predicate also covers a notify that
    // arrives before it starts waiting.
    pending->done.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  // False only when the wait runs out while outcome is still empty. For example, with a wait of
  // 30000 ms and a download finishing at 12 s, the outcome is returned at 12 s.
  if (!pending->done.wait_for(lock, wait, [&] { return pending->outcome.has_value(); })) {
    return std::unexpected(std::string("the download is still running and goes on in the background"));
  }
  // The lock is still held here, so the outcome is moved out without racing the task.
  return std::move(*pending->outcome);
}

}  // namespace

std::expected<Updater, std::string> build_updater(const UpdateServices& services, bool log_events) {
  // Built first so that each failure below can fall back to the configured endpoints.
  const UpdaterBuilder configured(services.updater, services.runtime);
  auto endpoint = resolve_update_endpoint(services.env, services.updater.server_base_url);
  // With no override and no base URL, the updater uses only its configured endpoints.
  if (!endpoint) return configured.build();
  // The endpoint is logged without any user name or password it carries.
  const std::string shown = net::url_for_log(*endpoint);
  auto url = net::parse_http_url(*endpoint);
  if (!url) {
    if (log_events) {
      log::warn(LOG_TARGET, "kestrova updater: runtime endpoint parse failed; falling back to plugin config",
                {{"endpoint", shown}, {"error", "not an absolute http or https URL"}});
    }
    return configured.build();
  }
  // A second builder carries the override, so the first one stays untouched for the fallback when
  // the override is refused.
  auto replaced = UpdaterBuilder(services.updater, services.runtime).with_endpoints({std::move(*url)});
  if (!replaced) {
    if (log_events) {
      log::warn(LOG_TARGET, "kestrova updater: runtime endpoint rejected; falling back to plugin config",
                {{"endpoint", shown}, {"error", replaced.error()}});
    }
    return configured.build();
  }
  if (log_events) log::info(LOG_TARGET, "kestrova updater: using runtime endpoint override", {{"endpoint", shown}});
  return replaced->build();
}

StartupUpdateStatus run_startup_update_check(const UpdateServices& services, const Background& background) {
  StartupUpdateStatus out;
  // Set before any early return, so even a failed manifest reply names the running version.
  out.current_version = services.runtime->current_version;
  const std::string& current = out.current_version;

  std::optional<std::string> latest, minimum;
  bool below_minimum = false;
  // The manifest is read only when an endpoint resolves. With none, latest and minimum stay empty
  // and nothing blocks.
  if (auto endpoint = resolve_update_endpoint(services.env, services.updater.server_base_url)) {
    auto manifest = fetch_startup_manifest(
        fill_target(*endpoint), ManifestRequest{services.runtime->tls, services.runtime->manifest_timeout,
                                                services.runtime->max_manifest_bytes});
    // An unreadable manifest ends the check as UpToDate with the error as its message, and the
    // updater is not consulted.
    if (!manifest) {
      out.message = manifest.error();
      return out;
    }
    latest = manifest->version;
    // A blank minimum counts as no minimum.
    if (manifest->min_supported_version && !text::is_blank(*manifest->min_supported_version)) {
      minimum = manifest->min_supported_version;
      // A minimum that names no version numbers is reported but blocks nothing: the updater
      // reads versions this way too and could never install one, so the page would wait for
      // good. Like a manifest that cannot be read, it never blocks.
      below_minimum = version::names_version_numbers(*minimum) && version::compare_versions(current, *minimum) < 0;
    }
  }

  // Chooses the status and text by below_minimum, so every later failure still blocks an old
  // version. For example, running 1.2.0 against minimum 1.3.0 with a failed updater build gives
  // Blocked and the first text.
  auto finish = [&](std::optional<std::string> reported_latest, std::string blocked_text, std::string passed_text) {
    out.latest_version = std::move(reported_latest);
    out.min_supported_version = minimum;
    out.status = below_minimum ? StartupStatus::Blocked : StartupStatus::UpToDate;
    out.message = below_minimum ? std::move(blocked_text) : std::move(passed_text);
    return out;
  };

  // Passes false, so nothing is logged on this path; failures go into the message instead.
  auto updater = build_updater(services, false);
  if (!updater) {
    return finish(latest, "当前版本过低，且初始化更新器失败：" + updater.error(),
                  "初始化更新器失败，已跳过启动更新检查：" + updater.error());
  }
  auto found = updater->check();
  if (!found) {
    return finish(latest, "当前版本低于最低支持版本，且检查更新失败：" + found.error(),
                  "检查更新失败，已跳过启动更新检查：" + found.error());
  }
  // No newer release was found. Below the minimum the page stays blocked, with the minimum
  // message.
  if (!*found) {
    auto status = finish(latest, format_min_version_message(minimum), "当前已是最新版本(" + current + ")");
    // Without a minimum above the running version no minimum is reported.
    if (!below_minimum) status.min_supported_version.reset();
    return status;
  }
  const Update& update = **found;
  // A blocked page has nothing to go on to, so it waits for the install however long it takes.
  auto installed = below_minimum ? update.download_and_install()
                                 : install_within(update, services.startup_install_wait, background);
  // The found release's version is reported as latest, even though its install failed.
  if (!installed) {
    return finish(update.version(), "当前版本低于最低支持版本，且下载并安装更新失败：" + installed.error(),
                  "下载并安装更新失败，已跳过启动更新检查：" + installed.error());
  }
  // The version installed, whichever path installed it.
  out.status = StartupStatus::UpdateInstalled;
  // The version the install returned, which may differ from the manifest's latest.
  out.latest_version = *installed;
  out.min_supported_version = minimum;
  out.message = installed_message(*installed);
  return out;
}

// Reads no manifest and applies no minimum; each failure becomes the user's error text.
std::expected<UpdateCheckResult, std::string> check_for_updates(const UpdateServices& services) {
  UpdateCheckResult result;
  result.current_version = services.runtime->current_version;
  auto updater = build_updater(services, false);
  if (!updater) return std::unexpected("初始化更新器失败：" + updater.error());
  auto found = updater->check();
  if (!found) return std::unexpected("检查更新失败：" + found.error());
  // Nothing newer: update_available stays false and latest_version stays null.
  if (!*found) {
    result.message = "当前已是最新版本(" + result.current_version + ")";
    return result;
  }
  auto installed = (*found)->download_and_install();
  if (!installed) return std::unexpected("下载并安装更新失败：" + installed.error());
  result.update_available = true;
  result.latest_version = *installed;
  result.message = installed_message(*installed);
  return result;
}

void run_silent_update(const UpdateServices& services) {
  // Passes true, so the endpoint choice made by build_updater is logged too.
  auto updater = build_updater(services, true);
  if (!updater) {
    log::warn(LOG_TARGET, "kestrova updater: handle.updater() failed (plugin not configured?)",
              {{"error", updater.error()}});
    return;
  }
  auto found = updater->check();
  if (!found) {
    log::warn(LOG_TARGET, "kestrova updater: check failed (non-fatal; will retry on next startup)",
              {{"error", found.error()}});
    return;
  }
  if (!*found) {
    log::debug(LOG_TARGET, "kestrova updater: no update available");
    return;
  }
  log::info(LOG_TARGET, "kestrova updater: new update available, starting silent download_and_install",
            {{"new_version", (*found)->version()}});
  // A failed install is only logged; the next start-up tries again.
  if (auto installed = (*found)->download_and_install(); !installed) {
    log::warn(LOG_TARGET, "kestrova updater: download_and_install failed (non-fatal)", {{"error", installed.error()}});
  }
}

std::string write_startup_update_status(const StartupUpdateStatus& status) {
  nlohmann::ordered_json value;
  // Covers all three enum values. "status" is written first, and ordered_json keeps members in
  // insertion order.
  switch (status.status) {
    case StartupStatus::UpToDate: value["status"] = "upToDate"; break;
    case StartupStatus::Blocked: value["status"] = "blocked"; break;
    case StartupStatus::UpdateInstalled: value["status"] = "updateInstalled"; break;
  }
  value["currentVersion"] = status.current_version;
  value["latestVersion"] = nullable(status.latest_version);
  value["minSupportedVersion"] = nullable(status.min_supported_version);
  value["message"] = status.message;
  return dump(value);
}

std::string write_update_check_result(const UpdateCheckResult& result) {
  // Members come out in this order: currentVersion, updateAvailable, latestVersion, message.
  nlohmann::ordered_json value;
  value["currentVersion"] = result.current_version;
  value["updateAvailable"] = result.update_available;
  value["latestVersion"] = nullable(result.latest_version);
  value["message"] = result.message;
  return dump(value);
}

}  // namespace kestrova::update
