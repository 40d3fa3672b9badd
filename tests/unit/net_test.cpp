// The shared HTTP rules: which URLs count as this machine, and which a client may open.
#include "infra/net/net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/net/fetch.hpp"
#include "support/proxy_probe.hpp"

namespace kestrova::net {
namespace {

TEST(Net, LoopbackUrls) {
  struct Case {
    std::string url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"https://127.5.6.7/", true},
      {"http://localhost/", true},
      {"http://[::1]:9/", true},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.invalid/", false},
      {"http://localhost.invalid/", false},
      {"ftp://127.0.0.1/", false},
      {"http://user@evil.invalid@127.0.0.1/", false},
      {"not a url", false},
  };
  global_init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_loopback_url(c.url), c.loopback);
  }
}

TEST(Net, PrepareAdmitsOnlyTheAllowedSchemesAndHosts) {
  struct Case {
    std::string url;
    Protocols protocols;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {"https://draws.example/feed", Protocols::HttpsOnly, ""},
      {"http://127.0.0.1:1/feed", Protocols::HttpsOnly, "only https is allowed: http://127.0.0.1:1/feed"},
      {"http://127.0.0.1:1/feed", Protocols::HttpsAndLoopbackHttp, ""},
      {"http://proxy.invalid/v1", Protocols::HttpsAndLoopbackHttp,
       "plain http is allowed only to this machine: http://proxy.invalid/v1"},
      {"file:///etc/passwd", Protocols::HttpsAndLoopbackHttp, "only https is allowed: file:///etc/passwd"},
      {"gopher://127.0.0.1/", Protocols::HttpsAndLoopbackHttp, "only https is allowed: gopher://127.0.0.1/"},
  };
  global_init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Easy easy;
    auto prepared = prepare(easy, c.url, TlsOptions{}, c.protocols);
    EXPECT_EQ(prepared ? std::string() : prepared.error(), c.error);
  }
}

// RFC 6761: nothing under .invalid resolves, so it is refused before libcurl is given the URL.
TEST(Net, PrepareRefusesEveryHostUnderInvalid) {
  struct Case {
    std::string url;
    std::string host;  // as the refusal names it; empty: admitted
  };
  const Case cases[] = {
      {"https://updates.kestrova.invalid/api/v1/updates/latest.json", "updates.kestrova.invalid"},
      {"https://invalid/", "invalid"},
      {"https://API.Draws-A.INVALID/d49", "API.Draws-A.INVALID"},
      {"https://x.invalid./", "x.invalid."},
      {"https://INVALID./", "INVALID."},
      {"https://user:pw@a.b.invalid:8443/p?q=1#f", "a.b.invalid"},
      {"https://x%2Einval%69d/", "x.invalid"},
      // Mapped by IDNA before a lookup, as libcurl does: full-width letters and stop, the
      // ideographic full stop, a soft hyphen that mapping drops.
      {"https://x．ｉｎｖａｌｉｄ/", "x．ｉｎｖａｌｉｄ"},
      {"https://proxy。invalid/v1", "proxy。invalid"},
      {"https://x.inval\u00ADid/", "x.inval\u00ADid"},
      // Names that only look alike.
      {"https://invalid.example/", ""},
      {"https://x.invalidx/", ""},
      {"https://xinvalid/", ""},
      {"https://x.invalid.example/", ""},
      {"https://x.INVALİD/", ""},  // a dotted capital I maps to another name
      {"https://127.0.0.1/", ""},
  };
  global_init();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Easy easy;
    auto prepared = prepare(easy, c.url, TlsOptions{}, Protocols::HttpsAndLoopbackHttp);
    const std::string want =
        c.host.empty() ? std::string() : "unreachable host: " + c.host + " (names under .invalid are never looked up)";
    EXPECT_EQ(prepared ? std::string() : prepared.error(), want);
  }
}

// The updater's downloads and the start-up manifest go through these two; neither hands a host
// under .invalid to libcurl, which with a proxy set would otherwise pass it on to the proxy.
TEST(Net, FetchesNeverAskForAHostUnderInvalid) {
  kestrova::testing::ProxyProbe probe;
  const GetOptions options{.protocols = Protocols::HttpsAndLoopbackHttp, .timeout = std::chrono::milliseconds{10'000}};
  const auto sink = [](std::string_view) { return true; };

  // The probe sees what the fetches hand to libcurl.
  EXPECT_FALSE(get("https://127.0.0.2:9/latest.json", TlsOptions{}, options).has_value());
  EXPECT_FALSE(get_streamed("https://127.0.0.2:9/package", TlsOptions{}, options, sink).has_value());
  ASSERT_EQ(probe.asked(), (std::vector<std::string>{"CONNECT 127.0.0.2:9 HTTP/1.1", "CONNECT 127.0.0.2:9 HTTP/1.1"}));

  const std::string refusal = "unreachable host: updates.kestrova.invalid (names under .invalid are never looked up)";
  auto manifest = get("https://updates.kestrova.invalid/api/v1/updates/latest.json?target=linux-x86_64", TlsOptions{},
                      options);
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(manifest.error().status, 0);
  EXPECT_EQ(manifest.error().text, refusal);
  auto package = get_streamed("https://updates.kestrova.invalid./kestrova-99.1.0", TlsOptions{}, options, sink);
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error().status, 0);
  EXPECT_EQ(package.error().text,
            "unreachable host: updates.kestrova.invalid. (names under .invalid are never looked up)");
  EXPECT_EQ(probe.asked().size(), 2u);
}

}  // namespace
}  // namespace kestrova::net
