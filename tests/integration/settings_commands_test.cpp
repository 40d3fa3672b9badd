// The two settings commands through the command table: argument reading, reply styles and
// the key never leaving the core.
#include <gtest/gtest.h>

#include "support/dispatch.hpp"

using kestrova::testing::CommandFixture;

// Calls go through the fixture's command table with JSON argument text. A fresh fixture answers
// with the defaults, compared as one exact string, so member order and spelling are fixed.
TEST(SettingsCommands, DefaultsAndAnUpdateThroughTheTable) {
  CommandFixture fx;
  auto defaults = fx.call("cmd_get_settings", "{}");
  ASSERT_TRUE(defaults.ok);
  EXPECT_EQ(defaults.json,
            R"({"defaultRate":"47","defaultBalance":"500000.00","ocrEngine":"local","cloudApiKeyPresent":)"
            R"({"baidu":false,"claude-vision":false,"gpt-proxy":false,"qwen-vl":false},"exposureCapital":"0.00",)"
            R"("gptProxyBaseUrl":"","gptProxyModel":"gpt-4o"})");

  const std::string key = "sk-live-7f3a9c21d4";
  // The patch carries a null defaultRate and a member the record does not know, yet the call
  // succeeds, so neither is refused; the base URL is sent with spaces around it.
  auto updated = fx.call("cmd_update_settings",
                         R"({"partial":{"ocrEngine":"local","gptProxyBaseUrl":" http://127.0.0.1:9/v1 ",)"
                         R"("cloudApiKeyGptProxy":")" + key + R"(","defaultRate":null,"unknown":1}})");
  ASSERT_TRUE(updated.ok) << updated.json;
  EXPECT_NE(updated.json.find(R"("gpt-proxy":true)"), std::string::npos) << updated.json;
  EXPECT_NE(updated.json.find(R"("gptProxyBaseUrl":"http://127.0.0.1:9/v1")"), std::string::npos) << updated.json;
  // The key text comes back neither in the update reply nor in a later get, where only its
  // presence flag shows.
  EXPECT_EQ(updated.json.find(key), std::string::npos);
  EXPECT_EQ(fx.call("cmd_get_settings", "{}").json.find(key), std::string::npos);
}

// Domain errors come back as an object with a code, while failures to read the `partial` argument
// come back as one plain string naming the command and the field.
TEST(SettingsCommands, RejectionStyles) {
  CommandFixture fx;
  struct Case {
    const char* name;
    const char* payload;
    std::string want;
  } cases[] = {
      {"domain error is an object", R"({"partial":{"defaultBalance":"-1"}})",
       R"({"code":"DOMAIN_ERROR","message":)"},
      {"array form", R"({"partial":["0"]})", R"({"code":"DOMAIN_ERROR","message":)"},
      {"partial missing", "{}", R"("invalid args `partial` for command `cmd_update_settings`: missing field `partial`")"},
      {"partial not a record", R"({"partial":5})",
       R"("invalid args `partial` for command `cmd_update_settings`: invalid type: integer `5`, expected struct PartialGlobalSettings")"},
      {"array too long", R"({"partial":[null,null,null,null,null,null,null,null,null,null,null,null]})",
       R"("invalid args `partial` for command `cmd_update_settings`: invalid length 12, expected struct PartialGlobalSettings with 11 elements")"},
      {"field not a string", R"({"partial":{"defaultRate":47}})",
       R"("invalid args `partial` for command `cmd_update_settings`: invalid type: integer `47`, expected a string")"},
  };
  // Replies are matched by prefix because domain messages vary. The array form is read by
  // position, so its one element reaches validation and fails there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = fx.call("cmd_update_settings", c.payload);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.json.starts_with(c.want)) << reply.json;
  }
  // No refused call changed the stored values.
  auto after = fx.call("cmd_get_settings", "{}");
  EXPECT_NE(after.json.find(R"("defaultRate":"47","defaultBalance":"500000.00")"), std::string::npos);
}
