#include "main/command_table.hpp"

#include <array>
#include <list>

#include "app/draws/draw_status.hpp"
#include "app/draws/history_calendar.hpp"
#include "app/draws/risk_split.hpp"
#include "app/csv/export.hpp"
#include "app/csv/import.hpp"
#include "app/ledger/clear.hpp"
#include "app/ledger/history.hpp"
#include "app/ledger/profit_loss.hpp"
#include "app/ledger/session.hpp"
#include "app/settings/settings.hpp"
#include "app/ledger/snapshot.hpp"
#include "app/ledger/undo.hpp"
#include "app/ledger/zodiac.hpp"
#include "app/ocr/apply.hpp"
#include "app/ocr/recognition.hpp"
#include "app/update/checks.hpp"
#include "main/app_state.hpp"
#include "main/args.hpp"
#include "main/csv_dialogs.hpp"
#include "shell/dialogs.hpp"

namespace kestrova::command_table {
namespace {

using Json = nlohmann::json;
using shell::AppHandle;
using shell::Request;

// A command error as the page receives it: {"code": …, "message": …}.
std::string command_error_to_rejection(const CommandError& error) {
  nlohmann::ordered_json value;
  value["code"] = error_code_name(error.code);
  value["message"] = error.message;
  try {
    return value.dump();
  } catch (const Json::exception&) {
    // A message that is not valid UTF-8 cannot go into an object; send what can be sent.
    return Json(error.message).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// The managed state, or a rejection with the shell's text when it was never registered.
template <class T>
std::shared_ptr<T> managed(Request& request, AppHandle& app, std::string_view type_name) {
  auto state = app.state<T>();
  if (!state) request.responder.reject_text("state not managed for the command: " + std::string(type_name));
  return state;
}

// The payload's tree: dispatch_command has read it before an arm that uses it runs.
const Json& payload_of(const Request& request) { return *request.payload.tree(); }

// False, with the request rejected by the shell's text, when the payload is not JSON.
bool payload_readable(Request& request) {
  const auto& tree = request.payload.tree();
  if (!tree) request.responder.reject_text(shell::bad_payload_text(request.command, tree.error()));
  return tree.has_value();
}

// Reads one argument or rejects the request with the bridge's text.
template <class T>
bool read_arg(Request& request, std::string_view key, args::Read<T> read, T& out) {
  if (!read) {
    request.responder.reject_text(args::rejection(request.command, key, read.error()));
    return false;
  }
  out = std::move(*read);
  return true;
}

args::Read<settings::PartialGlobalSettings> read_partial_settings(const Json* value) {
  auto record = args::Record::open(value, "partial", "PartialGlobalSettings", 11, false);
  if (!record) return std::unexpected(record.error());
  settings::PartialGlobalSettings patch;
  auto error = args::Fields(*record)("defaultRate", args::optional_text, patch.default_rate)(
                   "defaultBalance", args::optional_text, patch.default_balance)(
                   "ocrEngine", args::optional_text, patch.ocr_engine)(
                   "cloudOcrProvider", args::optional_text, patch.cloud_ocr_provider)(
                   "cloudApiKeyQwenVl", args::optional_text, patch.cloud_api_key_qwen_vl)(
                   "cloudApiKeyClaudeVision", args::optional_text, patch.cloud_api_key_claude_vision)(
                   "cloudApiKeyBaidu", args::optional_text, patch.cloud_api_key_baidu)(
                   "cloudApiKeyGptProxy", args::optional_text, patch.cloud_api_key_gpt_proxy)(
                   "exposureCapital", args::optional_text, patch.exposure_capital)(
                   "gptProxyBaseUrl", args::optional_text, patch.gpt_proxy_base_url)(
                   "gptProxyModel", args::optional_text, patch.gpt_proxy_model)
                   .error;
  if (error) return std::unexpected(std::move(*error));
  return patch;
}

// Resolves with the settings view or rejects with the error object.
void respond_settings_view(Request& request, const std::expected<db::GlobalSettings, CommandError>& outcome) {
  if (outcome) {
    request.responder.resolve(settings::settings_view_json(*outcome));
  } else {
    request.responder.reject(command_error_to_rejection(outcome.error()));
  }
}

void cmd_get_settings(Request& request, AppHandle& app) {
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  std::expected<db::GlobalSettings, CommandError> outcome;
  {
    auto db = state->db.lock();
    outcome = settings::get_settings(*db, state->vault_key);
  }
  respond_settings_view(request, outcome);
}

void cmd_update_settings(Request& request, AppHandle& app) {
  settings::PartialGlobalSettings patch;
  if (!read_arg(request, "partial", read_partial_settings(args::member(payload_of(request), "partial")), patch)) return;
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  std::expected<db::GlobalSettings, CommandError> outcome;
  {
    auto db = state->db.lock();
    outcome = settings::update_settings(*db, state->vault_key, patch);
  }
  respond_settings_view(request, outcome);
}


// A command that runs as a task on the runtime's worker threads, off the command thread, so a
// slow one (a dialog, a network call) never holds up the commands behind it. The request moves
// into the task, which answers it when it is done.
template <class Body>
void run_task(Request& request, AppHandle& app, Body body) {
  auto moved = std::make_shared<Request>(std::move(request));
  app.spawn([moved, &app, body = std::move(body)]() mutable { body(*moved, app); });
}

// ---- reading the ledger's argument records

args::Read<ledger::StartNewSessionArgs> read_start_args(const Json* value) {
  auto record = args::Record::open(value, "args", "StartNewSessionArgs", 3, true);
  if (!record) return std::unexpected(record.error());
  ledger::StartNewSessionArgs out;
  auto error = args::Fields(*record)("periodId", args::text, out.period_id)("balance", args::text, out.balance)(
                   "rate", args::text, out.rate)
                   .error;
  if (error) return std::unexpected(std::move(*error));
  return out;
}

args::Read<ledger::PlaceBetArgs> read_place_bet_args(const Json* value) {
  auto record = args::Record::open(value, "args", "PlaceBetArgs", 4, true);
  if (!record) return std::unexpected(record.error());
  ledger::PlaceBetArgs out;
  auto error = args::Fields(*record)("sessionId", args::text, out.session_id)("number", args::bet_number, out.number)(
                   "amount", args::text, out.amount)("baseRevision", args::revision, out.base_revision)
                   .error;
  if (error) return std::unexpected(std::move(*error));
  return out;
}

args::Read<ledger::UpdateThresholdArgs> read_threshold_args(const Json* value) {
  auto record = args::Record::open(value, "args", "UpdateThresholdArgs", 3, true);
  if (!record) return std::unexpected(record.error());
  ledger::UpdateThresholdArgs out;
  auto error = args::Fields(*record)("sessionId", args::text, out.session_id)(
                   "baseRevision", args::revision, out.base_revision)("balance", args::text, out.balance)
                   .error;
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// Reads a top-level member by its kind, rejecting the request when it cannot be read.
template <class T>
bool read_member(Request& request, std::string_view key, args::Read<T> (*kind)(const Json*, std::string_view),
                 T& out) {
  return read_arg(request, key, kind(args::member(payload_of(request), key), key), out);
}

// ---- the ledger arms: arguments, the database lock for the body, then the reply

const std::string& error_text(const std::string& text) { return text; }
std::string error_text(const ledger::SnapshotBuildError& error) { return error.text(); }

// Runs `body` on the main connection under the database mutex, released before the reply.
template <class Body>
auto with_db(AppState& state, Body&& body) {
  auto db = state.db.lock();
  return body(*db);
}

void respond_mutation(Request& request, const ledger::MutationResult& result) {
  request.responder.resolve(ledger::write_mutation_result(result));
}

// A ledger change once its arguments are read: the body runs under the database lock with the
// state's clock and ids, and its MutationResult is the reply.
template <class Body>
void run_mutation(Request& request, AppHandle& app, Body&& body) {
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  const app::Context context = state->context();
  auto result = with_db(*state, [&](db::Connection& c) { return body(c, context); });
  respond_mutation(request, result);
}

// A query's value written by `write`, or its failure rejected with the failure's text.
template <class Outcome, class Write>
void answer_query(Request& request, const Outcome& outcome, Write&& write) {
  if (outcome) {
    request.responder.resolve(write(*outcome));
  } else {
    request.responder.reject_text(error_text(outcome.error()));
  }
}

// A query once its arguments are read: the body runs under the database lock.
template <class Body, class Write>
void run_query(Request& request, AppHandle& app, Body&& body, Write&& write) {
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  answer_query(request, with_db(*state, body), write);
}

// A query judged at the state's current instant, read once before the body runs.
template <class Body, class Write>
void run_query_now(Request& request, AppHandle& app, Body&& body, Write&& write) {
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  const beijing_time::Instant now = state->clock->now();
  answer_query(request, with_db(*state, [&](db::Connection& c) { return body(c, now); }), write);
}

// The arms of the commands whose arguments are one record under `args`.
template <class Args, args::Read<Args> (*Reader)(const Json*),
          ledger::MutationResult (*Body)(db::Connection&, const Args&, const app::Context&)>
void record_arm(Request& request, AppHandle& app) {
  Args args;
  if (!read_arg(request, "args", Reader(args::member(payload_of(request), "args")), args)) return;
  run_mutation(request, app, [&](db::Connection& c, const app::Context& context) { return Body(c, args, context); });
}

void cmd_clear_number(Request& request, AppHandle& app) {
  std::string session_id;
  std::uint8_t number = 0;
  std::uint64_t base = 0;
  if (!read_member(request, "sessionId", args::text, session_id) ||
      !read_member(request, "number", args::bet_number, number) ||
      !read_member(request, "baseRevision", args::revision, base)) {
    return;
  }
  run_mutation(request, app, [&](db::Connection& c, const app::Context& context) {
    return ledger::clear_number(c, session_id, number, base, context);
  });
}

// The arms of the commands that take a session id and a base revision only.
template <ledger::MutationResult (*Body)(db::Connection&, std::string_view, std::uint64_t, const app::Context&)>
void session_revision_arm(Request& request, AppHandle& app) {
  std::string session_id;
  std::uint64_t base = 0;
  if (!read_member(request, "sessionId", args::text, session_id) ||
      !read_member(request, "baseRevision", args::revision, base)) {
    return;
  }
  run_mutation(request, app,
               [&](db::Connection& c, const app::Context& context) { return Body(c, session_id, base, context); });
}

void cmd_get_history(Request& request, AppHandle& app) {
  std::optional<std::uint32_t> limit, offset;
  if (!read_member(request, "limit", args::optional_count, limit) ||
      !read_member(request, "offset", args::optional_count, offset)) {
    return;
  }
  run_query(
      request, app, [&](db::Connection& c) { return ledger::list_session_history(c, limit, offset); },
      [](const auto& rows) { return ledger::write_history_rows(rows); });
}

void cmd_get_session_snapshot(Request& request, AppHandle& app) {
  run_query_now(
      request, app,
      [](db::Connection& c, beijing_time::Instant now) { return ledger::current_session_snapshot(c, now); },
      [](const auto& snapshot) { return ledger::write_session_snapshot(snapshot); });
}

void cmd_list_history_dates(Request& request, AppHandle& app) {
  std::int64_t from = 0, to = 0;
  if (!read_member(request, "fromUnix", args::unix_seconds, from) ||
      !read_member(request, "toUnix", args::unix_seconds, to)) {
    return;
  }
  run_query(
      request, app, [&](db::Connection& c) { return draws::list_history_dates(c, from, to); },
      [](const auto& days) { return draws::write_history_days(days); });
}

// The page's form, {"date": "…"}, is read without a tree; any other goes the general way, so its
// refusals stay what they are.
void cmd_get_day_summary(Request& request, AppHandle& app) {
  static constexpr std::array<std::string_view, 1> KEYS = {"date"};
  std::string date;
  if (auto read = request.payload.has_tree() ? std::nullopt : args::string_member_views(request.payload.text(), KEYS)) {
    date = read->values[0];
  } else if (!payload_readable(request) || !read_member(request, "date", args::text, date)) {
    return;
  }
  run_query_now(
      request, app, [&](db::Connection& c, beijing_time::Instant now) { return draws::day_summary(c, date, now); },
      [](const auto& summary) { return draws::write_day_summary(summary); });
}

void cmd_get_month_profit_loss(Request& request, AppHandle& app) {
  std::string year_month;
  if (!read_member(request, "yearMonth", args::text, year_month)) return;
  run_query_now(
      request, app,
      [&](db::Connection& c, beijing_time::Instant now) { return ledger::month_profit_loss(c, year_month, now); },
      [](const auto& month) { return ledger::write_month_profit_loss(month); });
}

// Takes only the draw-status lock, for the copy; it never waits for the draw worker's fetch.
void cmd_get_draw_status(Request& request, AppHandle& app) {
  auto shared = managed<SharedDrawStatus>(request, app, "SharedDrawStatus");
  if (!shared) return;
  const draws::DrawStatus status = shared->current();
  request.responder.resolve(draws::write_draw_status(status));
}

void cmd_apply_zodiac_text(Request& request, AppHandle& app) {
  std::string session_id, raw;
  std::uint64_t base = 0;
  if (!read_member(request, "sessionId", args::text, session_id) || !read_member(request, "raw", args::text, raw) ||
      !read_member(request, "baseRevision", args::revision, base)) {
    return;
  }
  run_mutation(request, app, [&](db::Connection& c, const app::Context& context) {
    return ledger::apply_zodiac_text(c, session_id, raw, base, context);
  });
}

void cmd_preview_zodiac(Request& request, AppHandle& app) {
  std::string session_id, raw;
  if (!read_member(request, "sessionId", args::text, session_id) || !read_member(request, "raw", args::text, raw)) {
    return;
  }
  run_query(
      request, app, [&](db::Connection& c) { return ledger::preview_zodiac_text(c, session_id, raw); },
      [](const auto& numbers) { return Json(numbers).dump(); });
}

args::Read<draws::PreviewRiskSplitArgs> read_risk_split_args(const Json* value) {
  auto record = args::Record::open(value, "args", "PreviewRiskSplitArgs", 2, true);
  if (!record) return std::unexpected(record.error());
  draws::PreviewRiskSplitArgs out;
  auto error = args::Fields(*record)("sessionId", args::text, out.session_id)(
                   "exposureCapital", args::text, out.exposure_capital)
                   .error;
  if (error) return std::unexpected(std::move(*error));
  return out;
}

void cmd_preview_risk_split(Request& request, AppHandle& app) {
  draws::PreviewRiskSplitArgs split;
  if (!read_arg(request, "args", read_risk_split_args(args::member(payload_of(request), "args")), split)) return;
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  auto outcome = with_db(*state, [&](db::Connection& c) { return draws::risk_split_for_session(c, split); });
  if (outcome) {
    request.responder.resolve(draws::write_risk_split_plan(*outcome));
  } else {
    request.responder.reject(command_error_to_rejection(outcome.error()));
  }
}

// ---- session files

void reject_command_error(Request& request, const CommandError& error) {
  request.responder.reject(command_error_to_rejection(error));
}

void cmd_export_csv(Request& request, AppHandle& app) {
  std::string session_id, path;
  if (!read_member(request, "sessionId", args::text, session_id) || !read_member(request, "path", args::text, path)) {
    return;
  }
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  // Only a path the save dialog gave: the page cannot pick a file of its own to overwrite.
  if (!csv_dialogs::export_granted(*state, path)) {
    reject_command_error(request, {ErrorCode::UnauthorizedPath, csv_dialogs::export_refusal_message(path)});
    return;
  }
  const app::Context context = state->context();
  const csv::PathRoots roots = csv_dialogs::path_roots(*state);
  auto outcome =
      with_db(*state, [&](db::Connection& c) { return csv::export_session_csv(c, session_id, path, roots, context); });
  if (outcome) {
    request.responder.resolve(csv::write_export_result(*outcome));
  } else {
    reject_command_error(request, {csv::csv_error_code(outcome.error()), csv::fmt_csv_error(outcome.error())});
  }
}

void cmd_import_csv(Request& request, AppHandle& app) {
  std::string path;
  std::uint64_t base = 0;
  std::optional<bool> dry_run;
  std::optional<std::string> current_session_id;
  std::optional<bool> will_create_session;  // what the confirmed dry run found
  if (!read_member(request, "path", args::text, path) || !read_member(request, "baseRevision", args::revision, base) ||
      !read_member(request, "dryRun", args::optional_flag, dry_run) ||
      !read_member(request, "currentSessionId", args::optional_text, current_session_id) ||
      !read_member(request, "willCreateSession", args::optional_flag, will_create_session)) {
    return;
  }
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  const bool dry = dry_run.value_or(false);
  // The grant lock is released before the database lock is taken.
  if (!csv_dialogs::take_import_grant(*state, path, dry)) {
    csv::ImportResult refused;
    refused.code = ErrorCode::UnauthorizedPath;
    refused.message = csv_dialogs::import_refusal_message(path, dry);
    request.responder.resolve(csv::write_import_result(refused));
    return;
  }
  const app::Context context = state->context();
  const csv::PathRoots roots = csv_dialogs::path_roots(*state);
  const csv::ImportRequest import{path, base, dry, std::move(current_session_id), will_create_session.value_or(false)};
  auto result = with_db(*state, [&](db::Connection& c) { return csv::import_session_csv(c, import, roots, context); });
  if (!dry) csv_dialogs::remove_staged_copy(*state, path);
  request.responder.resolve(csv::write_import_result(result));
}

// The dialog commands answer with the granted path as a JSON string.
void respond_granted_path(Request& request, const std::expected<std::string, CommandError>& granted) {
  if (granted) {
    request.responder.resolve(Json(*granted).dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    reject_command_error(request, granted.error());
  }
}

void cmd_open_csv_for_export(Request& request, AppHandle& app) {
  run_task(request, app, [](Request& request, AppHandle& app) {
    std::optional<std::string> default_name;
    if (!read_member(request, "defaultFileName", args::optional_text, default_name)) return;
    auto state = managed<AppState>(request, app, "AppState");
    if (!state) return;
    auto dialogs = managed<shell::FileDialogs>(request, app, "FileDialogs");
    if (!dialogs) return;
    respond_granted_path(request, csv_dialogs::open_csv_for_export(*state, *dialogs, std::move(default_name)));
  });
}

void cmd_open_csv_for_import(Request& request, AppHandle& app) {
  run_task(request, app, [](Request& request, AppHandle& app) {
    auto state = managed<AppState>(request, app, "AppState");
    if (!state) return;
    auto dialogs = managed<shell::FileDialogs>(request, app, "FileDialogs");
    if (!dialogs) return;
    respond_granted_path(request, csv_dialogs::open_csv_for_import(*state, *dialogs));
  });
}

// ---- recognition

// A screenshot's arguments. The image's text is the one large value: it is read in place.
struct ScreenshotArgs {
  std::string session_id;
  std::string image_mime;
  std::string_view image_base64;  // into the payload's text, or into `kept`
  std::list<std::string> kept;
};

// A screenshot's payload is read on the task's thread. In the page's form (three strings) it is
// read without a tree and without copying the image; any other form goes the general way, so
// its refusals stay what they are.
bool read_screenshot_args(Request& request, ScreenshotArgs& out) {
  static constexpr std::array<std::string_view, 3> KEYS = {"sessionId", "imageBase64", "imageMime"};
  if (!request.payload.has_tree()) {
    if (auto read = args::string_member_views(request.payload.text(), KEYS)) {
      out.session_id = read->values[0];
      out.image_base64 = read->values[1];
      out.image_mime = read->values[2];
      out.kept = std::move(read->owned);
      return true;
    }
  }
  std::string& image = out.kept.emplace_back();
  const bool read = payload_readable(request) && read_member(request, "sessionId", args::text, out.session_id) &&
                    read_member(request, "imageBase64", args::text, image) &&
                    read_member(request, "imageMime", args::text, out.image_mime);
  out.image_base64 = image;
  return read;
}

// Off the command thread: the engine's call may take its whole 15 seconds, and the ledger
// commands go on meanwhile. It reads through a connection of its own and takes no lock.
void cmd_run_ocr(Request& request, AppHandle& app) {
  run_task(request, app, [](Request& request, AppHandle& app) {
    ScreenshotArgs screenshot;
    if (!read_screenshot_args(request, screenshot)) return;
    auto state = managed<AppState>(request, app, "AppState");
    if (!state) return;
    const ocr::RecognitionServices services{state->cloud_http, state->cloud_endpoints, state->vault_key};
    auto result = ocr::recognize_screenshot(services, state->recognition_connections, state->db_path, screenshot.session_id, screenshot.image_base64,
                                            screenshot.image_mime, *state->ids);
    if (result) {
      request.responder.resolve(ocr::write_ocr_run_result(*result));
    } else {
      request.responder.reject(command_error_to_rejection(result.error()));
    }
  });
}

// An array, possibly empty, of BetItemInput records.
args::Read<std::vector<ocr::BetItemInput>> read_bet_items(const Json* value, std::string_view key) {
  auto array = args::sequence(value, key);
  if (!array) return std::unexpected(array.error());
  std::vector<ocr::BetItemInput> items;
  items.reserve((*array)->size());
  for (const Json& element : **array) {
    auto record = args::Record::open(&element, key, "BetItemInput", 2, true);
    if (!record) return std::unexpected(record.error());
    ocr::BetItemInput item;
    auto error = args::Fields(*record)("number", args::bet_number, item.number)("amount", args::text, item.amount).error;
    if (error) return std::unexpected(std::move(*error));
    items.push_back(std::move(item));
  }
  return items;
}

void cmd_apply_ocr_result(Request& request, AppHandle& app) {
  std::string session_id, request_id;
  std::vector<ocr::BetItemInput> items;
  std::uint64_t base = 0;
  if (!read_member(request, "sessionId", args::text, session_id) || !read_member(request, "items", read_bet_items, items) ||
      !read_member(request, "requestId", args::text, request_id) ||
      !read_member(request, "baseRevision", args::revision, base)) {
    return;
  }
  run_mutation(request, app, [&](db::Connection& c, const app::Context& context) {
    return ocr::apply_ocr_result(c, session_id, items, request_id, base, context);
  });
}

void cmd_get_app_version(Request& request, AppHandle& app) {
  request.responder.resolve(Json(app.package().version).dump());
}

// ---- the update checks: tasks, since they wait for the network and may install

void cmd_check_for_updates(Request& request, AppHandle& app) {
  run_task(request, app, [](Request& task, AppHandle& handle) {
    auto services = managed<update::UpdateServices>(task, handle, "UpdateServices");
    if (!services) return;
    auto result = update::check_for_updates(*services);
    if (result) {
      task.responder.resolve(update::write_update_check_result(*result));
    } else {
      task.responder.reject_text(result.error());
    }
  });
}

void cmd_run_startup_update_check(Request& request, AppHandle& app) {
  run_task(request, app, [](Request& task, AppHandle& handle) {
    auto services = managed<update::UpdateServices>(task, handle, "UpdateServices");
    if (!services) return;
    auto status = update::run_startup_update_check(
        *services, [&handle](std::function<void()> install) { handle.spawn(std::move(install)); });
    task.responder.resolve(update::write_startup_update_status(status));
  });
}

// Whether this run keeps its data: {"persistent":…,"readOnly":…,"dbPath":…} and, while the
// data go to memory only or the file can only be read, "reason"; "damaged":true when the check of
// the whole file found it damaged (the file is then read as it stands and every change refused).
// It answers once that check has ended, as a task, so that the commands of the first screen go
// on meanwhile. The page shows a lasting warning from it.
void cmd_get_storage_status(Request& request, AppHandle& app) {
  run_task(request, app, [](Request& task, AppHandle& handle) {
    auto state = managed<AppState>(task, handle, "AppState");
    if (!state) return;
    const StorageStatus& storage = state->storage;
    std::optional<db::FileCheck::Verdict> verdict;
    if (state->file_check) verdict = state->file_check->wait();
    const bool damaged = verdict && verdict->state == db::FileCheck::State::Damaged;
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["persistent"] = storage.persistent;
    status["readOnly"] = storage.read_only || damaged;
    status["dbPath"] = storage.db_path.string();
    if (damaged) {
      status["damaged"] = true;
      status["reason"] = verdict->reason;
    } else if (!storage.reason.empty()) {
      status["reason"] = storage.reason;
    }
    // A path is bytes, not necessarily UTF-8.
    task.responder.resolve(status.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  });
}

struct Command {
  std::string_view name;
  void (*run)(Request&, AppHandle&);
  // Reads its payload itself, where it runs: the screenshot, the one payload that can be large,
  // and the day summary's date.
  bool reads_own_payload = false;
};

constexpr std::array COMMAND_TABLE = {
    Command{"cmd_start_new_session",
            record_arm<ledger::StartNewSessionArgs, read_start_args, ledger::start_new_session>},
    Command{"cmd_place_bet", record_arm<ledger::PlaceBetArgs, read_place_bet_args, ledger::place_bet>},
    Command{"cmd_clear_number", cmd_clear_number},
    Command{"cmd_clear_all", session_revision_arm<ledger::clear_all>},
    Command{"cmd_undo", session_revision_arm<ledger::undo_last_group>},
    Command{"cmd_redo", session_revision_arm<ledger::redo_last_group>},
    Command{"cmd_update_threshold",
            record_arm<ledger::UpdateThresholdArgs, read_threshold_args, ledger::update_threshold>},
    Command{"cmd_get_settings", cmd_get_settings},
    Command{"cmd_update_settings", cmd_update_settings},
    Command{"cmd_get_history", cmd_get_history},
    Command{"cmd_get_session_snapshot", cmd_get_session_snapshot},
    Command{"cmd_list_history_dates", cmd_list_history_dates},
    Command{"cmd_get_day_summary", cmd_get_day_summary, true},
    Command{"cmd_get_month_profit_loss", cmd_get_month_profit_loss},
    Command{"cmd_get_draw_status", cmd_get_draw_status},
    Command{"cmd_apply_zodiac_text", cmd_apply_zodiac_text},
    Command{"cmd_preview_zodiac", cmd_preview_zodiac},
    Command{"cmd_preview_risk_split", cmd_preview_risk_split},
    Command{"cmd_run_ocr", cmd_run_ocr, true},
    Command{"cmd_apply_ocr_result", cmd_apply_ocr_result},
    Command{"cmd_export_csv", cmd_export_csv},
    Command{"cmd_import_csv", cmd_import_csv},
    Command{"cmd_open_csv_for_export", cmd_open_csv_for_export},
    Command{"cmd_open_csv_for_import", cmd_open_csv_for_import},
    Command{"cmd_get_app_version", cmd_get_app_version},
    Command{"cmd_check_for_updates", cmd_check_for_updates},
    Command{"cmd_run_startup_update_check", cmd_run_startup_update_check},
    // Beyond the page's original table.
    Command{"cmd_get_storage_status", cmd_get_storage_status},
};

constexpr auto COMMAND_NAMES = [] {
  std::array<std::string_view, COMMAND_TABLE.size()> names{};
  for (std::size_t i = 0; i < COMMAND_TABLE.size(); ++i) names[i] = COMMAND_TABLE[i].name;
  return names;
}();

}  // namespace

bool dispatch_command(Request& request, AppHandle& app) {
  for (const auto& command : COMMAND_TABLE) {
    if (command.name == request.command) {
      // A payload that is not JSON is refused before anything of the command runs.
      if (command.reads_own_payload || payload_readable(request)) command.run(request, app);
      return true;
    }
  }
  return false;
}

std::span<const std::string_view> command_names() { return COMMAND_NAMES; }

}  // namespace kestrova::command_table
