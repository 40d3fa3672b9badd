#include "support/dispatch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "infra/db/migrations.hpp"
#include "infra/db/open.hpp"
#include "main/command_table.hpp"

namespace kestrova::testing {

CommandFixture::CommandFixture() : m_db_path(m_dir.path() / "kestrova.db") {
  auto connection = db::open_database(m_db_path);
  if (!connection) throw std::runtime_error(connection.error().message);
  if (!db::run_migrations(*connection, db::program_migrations())) throw std::runtime_error("migrations failed");
  // The indexes the program makes at start-up.
  if (!db::ensure_lookup_indexes(*connection)) throw std::runtime_error("lookup indexes failed");
  // A test device's vault key: commands under test never see the machine's own identity.
  m_state = std::make_shared<AppState>(std::move(*connection), m_db_path, m_dir.path() / "csv-staging",
                                       vault::derive_vault_key(device_identity::DeviceIdentity{.host_name = "test"}));
  m_app = std::make_unique<shell::AppHandle>(shell::PackageInfo{"kestrova", "0.1.2", "test"});
  m_app->manage(m_state);
  m_app->manage(std::make_shared<SharedDrawStatus>(draws::DrawFetching{0}));
}

Reply CommandFixture::call(const std::string& command, std::string payload_json) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  // The payload as the window hands it over: its text, read by the command table.
  shell::Request request{command, shell::Payload(std::move(payload_json)),
                         shell::Responder([&promise](bool ok, std::string json) {
                           promise.set_value(Reply{ok, std::move(json)});
                         })};
  if (!command_table::dispatch_command(request, *m_app)) request.responder.reject_text("unhandled");
  Reply reply = future.get();
  // Every reply the suites see is also the exact text the JSON tree writes for it: the streaming
  // writers of the records may not drift from it by a byte.
  if (!m_check_reply_form) return reply;
  const auto tree = nlohmann::ordered_json::parse(reply.json, nullptr, false);
  EXPECT_FALSE(tree.is_discarded()) << reply.json;
  if (!tree.is_discarded()) {
    EXPECT_EQ(tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), reply.json);
  }
  return reply;
}

bool CommandFixture::handled(const std::string& command, const std::string& payload_json) {
  shell::Request request{command, shell::Payload(payload_json), shell::Responder([](bool, std::string) {})};
  bool known = command_table::dispatch_command(request, *m_app);
  if (!known) request.responder = shell::Responder();
  return known;
}

}  // namespace kestrova::testing
