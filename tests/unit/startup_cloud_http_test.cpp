// Start-up's choice of the recognition transport and of the cloud providers' API bases.
#include <gtest/gtest.h>

#include <map>

#include "infra/log/log.hpp"
#include "main/startup.hpp"

namespace kestrova::startup {
namespace {

Environment env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StartupCloudHttp, OfflineOnlyForExactlyOne) {
  net::global_init();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool offline;
    std::string event;
  };
  const Case cases[] = {
      {"exactly 1", {{"KESTROVA_CLOUD_HTTP_OFFLINE", "1"}}, true, "KESTROVA_CLOUD_HTTP_OFFLINE=1; using NoNetworkHttpClient"},
      {"unset", {}, false, "cloud HTTP transport: NetworkHttpClient"},
      {"0", {{"KESTROVA_CLOUD_HTTP_OFFLINE", "0"}}, false, "cloud HTTP transport: NetworkHttpClient"},
      {"padded", {{"KESTROVA_CLOUD_HTTP_OFFLINE", " 1"}}, false, "cloud HTTP transport: NetworkHttpClient"},
      {"true", {{"KESTROVA_CLOUD_HTTP_OFFLINE", "true"}}, false, "cloud HTTP transport: NetworkHttpClient"},
      {"empty", {{"KESTROVA_CLOUD_HTTP_OFFLINE", ""}}, false, "cloud HTTP transport: NetworkHttpClient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    const auto client = build_cloud_http(env_of(c.env), {});
    EXPECT_EQ(dynamic_cast<const cloud::NoNetworkHttpClient*>(client.get()) != nullptr, c.offline);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::info);
    EXPECT_EQ(events[0].message, c.event);
  }
}

TEST(StartupCloudHttp, OnlyTheHarnessTakesTheTestApiBases) {
  const auto env = env_of({{"KESTROVA_TEST_QWEN_VL_BASE_URL", "http://127.0.0.1:1"},
                           {"KESTROVA_TEST_CLAUDE_BASE_URL", "https://127.0.0.1:2"}});
  const ocr::CloudEndpoints program = cloud_endpoints(env, LaunchOptions{});
  EXPECT_EQ(program.qwen_vl_base_url, KESTROVA_DEFAULT_QWEN_VL_BASE_URL);
  EXPECT_EQ(program.claude_base_url, KESTROVA_DEFAULT_CLAUDE_BASE_URL);
  const ocr::CloudEndpoints harness = cloud_endpoints(env, LaunchOptions{.honour_test_ca = true, .honour_test_endpoints = true});
  EXPECT_EQ(harness.qwen_vl_base_url, "http://127.0.0.1:1");
  EXPECT_EQ(harness.claude_base_url, "https://127.0.0.1:2");
  EXPECT_EQ(cloud_endpoints(env_of({}), LaunchOptions{.honour_test_endpoints = true}).claude_base_url,
            KESTROVA_DEFAULT_CLAUDE_BASE_URL);
}

}  // namespace
}  // namespace kestrova::startup
