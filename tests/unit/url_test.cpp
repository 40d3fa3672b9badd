// The URL subset of the update endpoints, against what a WHATWG parser gives for the same text.
#include "infra/net/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::net {
namespace {

TEST(Url, ParsesAndSerialisesLikeTheStandard) {
  struct Case {
    std::string input;
    std::string href;  // empty: does not parse
  };
  const Case cases[] = {
      // scheme, host and port
      {"http://example.com", "http://example.com/"},
      {"HTTPS://EXAMPLE.COM:443/a", "https://example.com/a"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:0443", "https://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:65536/", ""},
      {"http://example.com:8a/", ""},
      {"http://example.com:80:90/", ""},
      {"ftp://example.com/", ""},
      {"file:///etc/passwd", ""},
      {"/relative/path", ""},
      {"example.com", ""},
      {"1http://example.com/", ""},
      {"http:example.com/a", "http://example.com/a"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:////example.com/", "http://example.com/"},
      {"http:///", ""},
      {"http://", ""},
      {" \t http://example.com/\n ", "http://example.com/"},
      {"http://exa\nmple.co\tm/", "http://example.com/"},
      // user information
      {"http://user:pa ss@Example.com/", "http://user:pa%20ss@example.com/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://a:b@c:d@host/", "http://a:b%40c%3Ad@host/"},
      {"http://@host/", "http://host/"},
      {"http://:@host/", "http://host/"},
      {"http://user@/", ""},
      {"http://user@:80/", ""},
      // domains
      {"http://EXAMPLE.com/PATH", "http://example.com/PATH"},
      {"http://example.com./", "http://example.com./"},
      {"http://%41.com/", "http://a.com/"},
      {"http://exa%zzmple.com/", ""},
      {"http://ex ample.com/", ""},
      {"http://ex<ample.com/", ""},
      {"http://ex|ample.com/", ""},
      {"http://m\xC3\xBCnchen.de/", ""},
      {"http://xn--mnchen-3ya.de/", ""},
      // IPv4 in every form the standard reads
      {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3/", "http://1.2.0.3/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://256.0.0.1/", ""},
      {"http://0x100.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://08/", ""},
      {"http://example.1/", ""},
      {"http://4294967296/", ""},
      // IPv6
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0::0:1]/", "http://[1::1]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"http://[ABCD::EF]/", "http://[abcd::ef]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[1::2::3]/", ""},
      {"http://[::1/", ""},
      {"http://[::1.2.3]/", ""},
      {"http://[::1.2.3.04]/", ""},
      // path, query, fragment and their encode sets
      {"http://example.com/a b/{x}/`q`", "http://example.com/a%20b/%7Bx%7D/%60q%60"},
      {"http://example.com/%7Bx%7d", "http://example.com/%7Bx%7d"},
      {"http://example.com/\xC3\xBC", "http://example.com/%C3%BC"},
      {"http://example.com/?q={{target}}&a b#f g", "http://example.com/?q={{target}}&a%20b#f%20g"},
      {"http://example.com/?'x'\"", "http://example.com/?%27x%27%22"},
      {"http://example.com/#`x`", "http://example.com/#%60x%60"},
      {"https://example.com?x", "https://example.com/?x"},
      {"https://example.com#frag", "https://example.com/#frag"},
      {"https://example.com?", "https://example.com/?"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2E%2e/b", "http://example.com/b"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/..", "http://example.com/"},
      {"http://example.com/../../x", "http://example.com/x"},
      {"http://example.com/a/.", "http://example.com/a/"},
      {"http://example.com/a/.?q", "http://example.com/a/?q"},
      {"http://example.com/a//b/", "http://example.com/a//b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_http_url(c.input);
    EXPECT_EQ(url ? url->href() : std::string(), c.href);
  }
}

TEST(Url, PartsAndCredentialFreeForms) {
  auto url = parse_http_url("https://me:secret@Updates.Example.invalid:8443/a/b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "me");
  EXPECT_EQ(url->password, "secret");
  EXPECT_EQ(url->host, "updates.example.invalid");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_EQ(url->href_without_credentials(), "https://updates.example.invalid:8443/a/b?x=1#top");

  struct Case {
    std::string input, logged;
  };
  const Case logs[] = {
      {"https://me:secret@h.invalid/x", "https://h.invalid/x"},
      {"https://h.invalid/x?u=a@b", "https://h.invalid/x?u=a@b"},
      // Texts that do not parse still lose their user information.
      {"ftp://me:secret@h.invalid/x", "ftp://h.invalid/x"},
      {"wss://a@b@h.invalid", "wss://h.invalid"},
      {"no url at all", "no url at all"},
  };
  for (const Case& c : logs) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(url_for_log(c.input), c.logged);
  }
}

TEST(Url, FillsPlaceholdersInTheirThreeForms) {
  struct Case {
    std::string input, filled;
  };
  const Case cases[] = {
      {"https://h/latest.json?target={{target}}", "https://h/latest.json?target=linux-x86_64"},
      {"https://h/%7B%7Btarget%7D%7D/latest.json", "https://h/linux-x86_64/latest.json"},
      {"https://h/{target}/x", "https://h/linux-x86_64/x"},
      // The double-brace form goes first, so it never becomes the target in single braces.
      {"https://h/{{target}}/{target}", "https://h/linux-x86_64/linux-x86_64"},
      {"https://h/{{Target}}", "https://h/{{Target}}"},
      {"https://h/none", "https://h/none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(fill_url_placeholder(c.input, "target", "linux-x86_64"), c.filled);
  }
}

}  // namespace
}  // namespace kestrova::net
