/*
 * Dispatches page commands by name through a fixed table of three handlers: reading the settings,
 * patching them, and reporting the package version. dispatch_command scans the table, and the
 * matching handler answers through the request's responder, resolving with JSON or rejecting. The
 * settings handlers hold the database lock only around the settings call and reply after releasing
 * it. Failures to read an argument or find registered state reject with plain text, while settings
 * failures reject with a {"code","message"} object.
 */
#include "main/commands.hpp"

#include <array>

#include "app/commands/settings.hpp"
#include "main/app_state.hpp"
#include "main/args.hpp"

namespace kestrova::commands {
namespace {

using Json = nlohmann::json;
using shell::AppHandle;
using shell::Request;

// A command error as the page receives it: {"code": …, "message": …}.
std::string command_error_to_rejection(const CommandError& error) {
  // An ordered object keeps "code" ahead of "message" in the text the page receives.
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
  // Null when no AppState was registered; the request is already rejected, so callers must return
  // at once.
  auto state = app.state<T>();
  if (!state) request.responder.reject_text("state not managed for the command: " + std::string(type_name));
  return state;
}

// Reads one argument or rejects the request with the bridge's text.
template <class T>
bool read_arg(Request& request, std::string_view key, args::Read<T> read, T& out) {
  // On false the responder has already answered, so the caller must not touch the request again.
  if (!read) {
    request.responder.reject_text(args::rejection(request.command, key, read.error()));
    return false;
  }
  out = std::move(*read);
  return true;
}

args::Read<settings::PartialGlobalSettings> read_partial_settings(const Json* value) {
  // The 11 equals the number of entries in `fields` below.
  auto record = args::Record::open(value, "partial", "PartialGlobalSettings", 11, false);
  if (!record) return std::unexpected(record.error());
  settings::PartialGlobalSettings patch;
  // Each entry pairs a JSON key with the patch member it fills; the index passed to `field` is the
  // entry's position in this array.
  std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"defaultRate", &patch.default_rate},
      {"defaultBalance", &patch.default_balance},
      {"ocrEngine", &patch.ocr_engine},
      {"cloudOcrProvider", &patch.cloud_ocr_provider},
      {"cloudApiKeyQwenVl", &patch.cloud_api_key_qwen_vl},
      {"cloudApiKeyClaudeVision", &patch.cloud_api_key_claude_vision},
      {"cloudApiKeyBaidu", &patch.cloud_api_key_baidu},
      {"cloudApiKeyGptProxy", &patch.cloud_api_key_gpt_proxy},
      {"exposureCapital", &patch.exposure_capital},
      {"gptProxyBaseUrl", &patch.gpt_proxy_base_url},
      {"gptProxyModel", &patch.gpt_proxy_model},
  };
  // The first unreadable field ends the read and the whole patch is refused, so no partial patch
  // ever reaches update_settings.
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto field = args::optional_text(record->field(i, fields[i].first), fields[i].first);
    if (!field) return std::unexpected(field.error());
    *fields[i].second = std::move(*field);
  }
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
    // The lock lives only inside this block, so the reply is sent after the database is released.
    auto db = state->db.lock();
    outcome = settings::get_settings(*db);
  }
  respond_settings_view(request, outcome);
}

void cmd_update_settings(Request& request, AppHandle& app) {
  settings::PartialGlobalSettings patch;
  // Arguments are read before the state is looked up, so a bad payload is rejected even when
  // AppState is missing.
  if (!read_arg(request, "partial", read_partial_settings(args::member(request.payload, "partial")), patch)) return;
  auto state = managed<AppState>(request, app, "AppState");
  if (!state) return;
  std::expected<db::GlobalSettings, CommandError> outcome;
  {
    auto db = state->db.lock();
    outcome = settings::update_settings(*db, patch);
  }
  respond_settings_view(request, outcome);
}

void cmd_get_app_version(Request& request, AppHandle& app) {
  // The version is written as a JSON string, quoted, not as bare text.
  request.responder.resolve(Json(app.package().version).dump());
}

struct Command {
  std::string_view name;
  void (*run)(Request&, AppHandle&);
};

// A command becomes reachable only by an entry here; k_names is derived from this table.
constexpr std::array k_table = {
    Command{"cmd_get_settings", cmd_get_settings},
    Command{"cmd_update_settings", cmd_update_settings},
    Command{"cmd_get_app_version", cmd_get_app_version},
};

// Built at compile time, in the same order as k_table.
constexpr auto k_names = [] {
  std::array<std::string_view, k_table.size()> names{};
  for (std::size_t i = 0; i < k_table.size(); ++i) names[i] = k_table[i].name;
  return names;
}();

}  // namespace

bool dispatch_command(Request& request, AppHandle& app) {
  // Linear scan where the first match wins; an unknown name returns false without touching the
  // responder.
  for (const auto& command : k_table) {
    if (command.name == request.command) {
      command.run(request, app);
      return true;
    }
  }
  return false;
}

// The span points at a static array, so it stays valid for the program's lifetime.
std::span<const std::string_view> command_names() { return k_names; }

}  // namespace kestrova::commands
