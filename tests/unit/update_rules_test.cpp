// The pure rules of the update paths: version texts, the endpoint and its override, the
// manifest's two members and the updater's release record.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/update/endpoint.hpp"
#include "app/update/manifest.hpp"
#include "app/update/version.hpp"
#include "core/version.hpp"
#include "infra/update/updater.hpp"

namespace kestrova::update {
namespace {

TEST(UpdateVersions, ReadsTheNumbersBeforeAnyPreReleaseOrBuildPart) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> numbers;
    bool names_its_numbers;  // what a release's version must do
  };
  const Case cases[] = {
      {"0.1.2", {0, 1, 2}, true},
      {"1.2.3-beta.1", {1, 2, 3}, true},
      {"1.2+build.5", {1, 2}, true},
      {"1+2-3", {1}, true},
      {"v1.2", {0, 2}, false},
      {"", {0}, false},
      {"-1", {0}, false},
      {"1..3", {1, 0, 3}, false},
      {"2.", {2, 0}, false},
      {".5", {0, 5}, false},
      {" 1.0", {0, 0}, false},
      {"1 .0", {0, 0}, false},
      {"01.002", {1, 2}, true},
      {"+1.2", {0}, false},
      {"\xEF\xBC\x91.2", {0, 2}, false},  // a full-width digit one
      {"18446744073709551615.1", {18446744073709551615u, 1}, true},
      {"18446744073709551616.1", {0, 1}, false},
      {"99999999999999999999.1", {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(version::parse_version_numbers(c.text), c.numbers);
    EXPECT_EQ(version::names_version_numbers(c.text), c.names_its_numbers);
  }
}

TEST(UpdateVersions, ComparesPositionByPosition) {
  struct Case {
    std::string a, b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"0.1.9", "0.1.10", std::strong_ordering::less},
      {"1.2", "1.2.0", std::strong_ordering::equal},
      {"1.0.0-rc1", "1.0.0", std::strong_ordering::equal},
      {"2", "1.99.99", std::strong_ordering::greater},
      {"0.1.2", "99.0.0", std::strong_ordering::less},
      {"", "0.0", std::strong_ordering::equal},
      {" 1.0.0", "0.0.1", std::strong_ordering::less},
      {"1.0.1", "1.0.0.9", std::strong_ordering::greater},
      // The positions only one text has count as well.
      {"1.2", "1.2.1", std::strong_ordering::less},
      {"1.2.1", "1.2", std::strong_ordering::greater},
      {"1.2.0.0.1", "1.2", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(version::compare_versions(c.a, c.b), c.order);
  }
}

TEST(UpdateVersions, BlockedMessage) {
  EXPECT_EQ(format_min_version_message("0.2.0"), "当前版本低于最低支持版本 0.2.0，请先完成更新后再继续使用。");
  EXPECT_EQ(format_min_version_message(" 1.0"), "当前版本低于最低支持版本  1.0，请先完成更新后再继续使用。");
  EXPECT_EQ(format_min_version_message(std::nullopt), "当前版本过低，请先完成更新后再继续使用。");
}

TEST(UpdateEndpoint, OverrideBaseUrlAndNone) {
  const std::string base_endpoint = "https://updates.example.invalid/api/v1/updates/latest.json?target={{target}}";
  struct Case {
    std::string name;
    std::optional<std::string> override_value;
    std::string base;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"no override", std::nullopt, "https://updates.example.invalid", base_endpoint},
      {"base with trailing slashes", std::nullopt, "https://updates.example.invalid///", base_endpoint},
      {"no override, no base", std::nullopt, "", std::nullopt},
      {"override ftp", "ftp://mirror.invalid/latest.json", "https://updates.example.invalid", base_endpoint},
      {"override relative", "api/latest.json", "https://updates.example.invalid", base_endpoint},
      {"override blank", " \t\u3000", "https://updates.example.invalid", base_endpoint},
      {"override lone slash", "/", "https://updates.example.invalid", base_endpoint},
      {"override empty", "", "", std::nullopt},
      {"override not UTF-8", "https://mirror.invalid/\xFF", "https://updates.example.invalid", base_endpoint},
      {"override taken whole, normalised", "  HTTPS://Mirror.Example.INVALID:443/feed//  ", "",
       "https://mirror.example.invalid/feed"},
      {"override keeps its query", "https://mirror.invalid/m.json?target={{target}}", "https://updates.example.invalid",
       "https://mirror.invalid/m.json?target={{target}}"},
      {"query loses a trailing slash", "https://mirror.invalid/m.json?t={{target}}/", "",
       "https://mirror.invalid/m.json?t={{target}}"},
      {"placeholder in the path", "https://mirror.invalid/{{target}}/latest.json", "",
       "https://mirror.invalid/%7B%7Btarget%7D%7D/latest.json"},
      {"override without placeholder", "http://127.0.0.1:9/latest.json", "https://updates.example.invalid",
       "http://127.0.0.1:9/latest.json"},
      {"plain http override is a resolved endpoint", "http://mirror.invalid/m", "", "http://mirror.invalid/m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = [&](const char* name) -> std::optional<std::string> {
      EXPECT_STREQ(name, "KESTROVA_UPDATER_ENDPOINT");
      return c.override_value;
    };
    EXPECT_EQ(resolve_update_endpoint(env, c.base), c.endpoint);
  }
}

TEST(UpdateEndpoint, NormalisesOnlyAbsoluteHttpUrls) {
  struct Case {
    std::string text;
    std::optional<std::string> normalised;
  };
  const Case cases[] = {
      {" https://u.invalid/ ", "https://u.invalid"},
      {"https://u.invalid", "https://u.invalid"},
      {"HTTP://U.INVALID:80//", "http://u.invalid"},
      {"https://u.invalid/a/../b/", "https://u.invalid/b"},
      {"https://u.invalid/?x=/", "https://u.invalid/?x="},
      {"mailto:a@b.invalid", std::nullopt},
      {"///", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_server_base_url(c.text), c.normalised);
  }
}

TEST(UpdateEndpoint, FillsTheTargetOfThisBuild) {
  EXPECT_EQ(fill_target("https://u.invalid/api/v1/updates/latest.json?target={{target}}"),
            "https://u.invalid/api/v1/updates/latest.json?target=linux-x86_64");
  EXPECT_EQ(fill_target("https://u.invalid/%7B%7Btarget%7D%7D/x"), "https://u.invalid/linux-x86_64/x");
  EXPECT_EQ(fill_target("https://u.invalid/{target}"), "https://u.invalid/linux-x86_64");
  EXPECT_EQ(fill_target("https://u.invalid/latest.json"), "https://u.invalid/latest.json");
}

TEST(UpdateManifest, DecodesTheTwoMembersStrictly) {
  struct Case {
    std::string body;
    std::string version;                      // empty with an error
    std::optional<std::string> min_supported;
    std::string error;
  };
  const Case cases[] = {
      {R"({"version":"1.0.0"})", "1.0.0", std::nullopt, ""},
      {R"({"version":"1.0.0","minSupportedVersion":null})", "1.0.0", std::nullopt, ""},
      {R"({"version":"1.0.0","minSupportedVersion":"  "})", "1.0.0", "  ", ""},
      {R"({"version":"1.0.0","minSupportedVersion":"0.9","notes":"x","platforms":{}})", "1.0.0", "0.9", ""},
      {R"({"version":"1","notes":{"version":"a","version":"b"}})", "1", std::nullopt, ""},
      {R"({"minSupportedVersion":"0.9"})", "", std::nullopt, "missing field `version`"},
      {R"({"version":1})", "", std::nullopt, "invalid type for `version`: expected a string"},
      {R"({"version":"1","minSupportedVersion":5})", "", std::nullopt,
       "invalid type for `minSupportedVersion`: expected a string or null"},
      {R"({"version":"1","version":"2"})", "", std::nullopt, "duplicate field `version`"},
      {R"({"version":"1","minSupportedVersion":"1","minSupportedVersion":null})", "", std::nullopt,
       "duplicate field `minSupportedVersion`"},
      {R"([{"version":"1"}])", "", std::nullopt, "expected a JSON object"},
      {"<html>not json</html>", "", std::nullopt, "invalid JSON at byte 1"},
      {"", "", std::nullopt, "invalid JSON at byte 1"},
      // Refused at the first bracket 65 containers deep (the object is the first).
      {R"({"version":"1","notes":)" + std::string(1u << 20, '['), "", std::nullopt, "invalid JSON at byte 87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto manifest = decode_startup_manifest(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(manifest) << manifest.error();
      EXPECT_EQ(manifest->version, c.version);
      EXPECT_EQ(manifest->min_supported_version, c.min_supported);
    } else {
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error(), c.error);
    }
  }
}


TEST(UpdaterRecord, ReadsTheReleaseAndThePackageOfItsTarget) {
  const std::string good = R"({"version":"99.1.0","notes":"n","pubDate":"2026-01-01T00:00:00Z","platforms":{
      "linux-x86_64":{"url":"https://u.invalid/p","signature":"sig"},"windows-x86_64":{"url":1}}})";
  auto record = parse_release_record(good, "linux-x86_64");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->version, "99.1.0");
  EXPECT_EQ(record->notes, "n");
  EXPECT_EQ(record->pub_date, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(record->package);
  EXPECT_EQ(record->package->url, "https://u.invalid/p");
  EXPECT_EQ(record->package->signature, "sig");

  struct Case {
    std::string body;
    std::string error;  // empty: parses, without a package
  };
  const Case cases[] = {
      {R"({"version":"1.0.0"})", ""},
      {R"({"version":"1.0.0","notes":null,"platforms":{"other":{}}})", ""},
      {R"({"notes":"x"})", "invalid release record: missing field `version`"},
      {R"({"version":"1.0.0","version":"2.0.0"})", "invalid release record: duplicate field `version`"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"a","url":"b","signature":"s"}}})",
       "invalid release record: duplicate field `url`"},
      {R"({"version":"1.0.0","notes":3})", "invalid release record: invalid type for `notes`: expected a string"},
      {R"({"version":"1.0.0","platforms":[]})",
       "invalid release record: invalid type for `platforms`: expected an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"a"}}})",
       "invalid release record: `platforms.linux-x86_64` needs the texts `url` and `signature`"},
      {"null", "invalid release record: expected a JSON object"},
      {"{", "invalid release record: invalid JSON at byte 2"},
      {R"({"version":"1.0.0","platforms":)" + std::string(1u << 20, '['), "invalid release record: invalid JSON at byte 95"},
      {R"({"version":"1.2"})", ""},
      {R"({"version":"v99.1.0"})", "invalid release record: invalid version v99.1.0"},
      {R"({"version":"not-a-version"})", "invalid release record: invalid version not-a-version"},
      {R"({"version":""})", "invalid release record: invalid version "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_release_record(c.body, "linux-x86_64");
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_FALSE(parsed->package);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(UpdaterRecord, BuilderAdmitsHttpsAndLoopbackHttpOnly) {
  auto runtime = std::make_shared<UpdaterRuntime>();
  const UpdaterConfig config{true, {"https://u.invalid/latest.json?target={{target}}"}, "not a key", ""};
  struct Case {
    std::string url;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {"https://mirror.invalid/x", ""},
      {"http://127.0.0.1:9/x", ""},
      {"http://[::1]/x", ""},
      {"http://mirror.invalid/x", "only https update endpoints are allowed: http://mirror.invalid/x"},
      {"http://me:secret@mirror.invalid/x", "only https update endpoints are allowed: http://mirror.invalid/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = net::parse_http_url(c.url);
    ASSERT_TRUE(url);
    auto builder = UpdaterBuilder(config, runtime).with_endpoints({*url});
    EXPECT_EQ(builder ? std::string() : builder.error(), c.error);
  }
  auto built = UpdaterBuilder(config, runtime).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "the updater's public key is unusable: invalid public key: not a minisign key");
  auto inactive = UpdaterBuilder(UpdaterConfig{false, config.endpoints, config.pubkey, ""}, runtime).build();
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error(), "the updater is not active");
}

}  // namespace
}  // namespace kestrova::update
