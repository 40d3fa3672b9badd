#include "main/commands.hpp"

#include <array>

namespace kestrova::commands {
namespace {

using Json = nlohmann::json;

void cmd_get_app_version(shell::Request& request, shell::AppHandle& app) {
  request.responder.resolve(Json(app.package().version).dump());
}

struct Command {
  std::string_view name;
  void (*run)(shell::Request&, shell::AppHandle&);
};

constexpr std::array k_table = {
    Command{"cmd_get_app_version", cmd_get_app_version},
};

constexpr auto k_names = [] {
  std::array<std::string_view, k_table.size()> names{};
  for (std::size_t i = 0; i < k_table.size(); ++i) names[i] = k_table[i].name;
  return names;
}();

}  // namespace

bool dispatch_command(shell::Request& request, shell::AppHandle& app) {
  for (const auto& command : k_table) {
    if (command.name == request.command) {
      command.run(request, app);
      return true;
    }
  }
  return false;
}

std::span<const std::string_view> command_names() { return k_names; }

}  // namespace kestrova::commands
