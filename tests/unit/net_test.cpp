// The shared HTTP rules: which URLs count as this machine, and which a client may open.
#include "infra/net/net.hpp"

#include <gtest/gtest.h>

#include <string>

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
      {"https://draws.invalid/feed", Protocols::HttpsOnly, ""},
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

}  // namespace
}  // namespace kestrova::net
