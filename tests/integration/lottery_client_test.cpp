// The online draw-result client against real HTTPS servers on 127.0.0.1 with an authority the
// test makes: source order and attempts, pauses, the attempt errors, the headers sent, the
// body cap, both time limits, redirects and certificates. Plus the source table's file form.
#include "infra/lottery/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/beijing_time.hpp"
#include "infra/log/log.hpp"
#include "support/https_server.hpp"
#include "support/proxy_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace kestrova::lottery {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::LoopbackServer;
using kestrova::testing::TempDir;

// The one well-formed reply most tests reuse: a data array with one record whose open code ends in
// "+16", which the first test expects back as special number 16.
constexpr std::string_view GOOD_DRAW =
    R"({"data":[{"expect":"2026110","openTime":"2026-04-20 21:30:30","openCode":"04,05,06,11,21,27+16"}]})";

// Sleeps in small steps until `duration` has passed or the server shuts down.
void stall(const LoopbackServer& server, std::chrono::milliseconds duration) {
  // A steady clock keeps the deadline fixed even if the wall clock moves. Checking stopping()
  // every 20 ms lets the 20 s stalls below end soon after the server shuts down, so teardown does
  // not wait them out.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until && !server.stopping()) std::this_thread::sleep_for(20ms);
}

// Each test gets its own certificate authority and HTTPS loopback server, and helpers that point
// source tables and clients at that server.
class LotteryClientTest : public ::testing::Test {
 protected:
  // global_init runs once for the whole suite, before any fixture test builds a client.
  static void SetUpTestSuite() { net::global_init(); }

  // The certificates must exist before the server is emplaced, because the server is built from
  // them. m_dir is declared first, so its path already exists here.
  void SetUp() override {
    m_certs = kestrova::testing::make_test_certificates(m_dir.path());
    m_server.emplace(m_certs);
  }

  // Four sources on the test server, at /s1 to /s4, with 3, 1, 1 and 1 attempts.
  DrawSourceTable four_sources() const {
    // The referer is never contacted. It only becomes the Referer header, as
    // EveryRequestCarriesTheSameHeaders checks.
    return DrawSourceTable{"https://draws-a.invalid/",
                           {{"source-1", m_server->url("/s1"), 3},
                            {"source-2", m_server->url("/s2"), 1},
                            {"source-3", m_server->url("/s3"), 1},
                            {"source-4", m_server->url("/s4"), 1}}};
  }

  // The label "only" is why every single-source error below begins with "only ".
  DrawSourceTable one_source(const std::string& path) const {
    return DrawSourceTable{"https://draws-a.invalid/", {{"only", m_server->url(path), 1}}};
  }

  // The client trusts only the test's CA file. If create fails, the expectation marks the test
  // failed and null is returned.
  std::unique_ptr<OnlineLotteryClient> client(DrawSourceTable table, FetchTiming timing = {}) const {
    auto made = OnlineLotteryClient::create(std::move(table), net::TlsOptions{m_certs.ca_file}, timing);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  // Folds both outcomes into one string so a case needs one comparison: "fetched " plus the draw
  // number, or the error text, which begins with the failing source's label.
  std::string fetch_error(DrawSourceTable table, FetchTiming timing = {}) const {
    auto fetched = client(std::move(table), timing)->fetch_latest_draw();
    return fetched ? "fetched " + fetched->expect : fetched.error();
  }

  TempDir m_dir;
  kestrova::testing::TestCertificates m_certs;
  // This is optional so SetUp can build it after the certificates. Members are destroyed in
  // reverse order, so the server stops before the certificates and the directory go away.
  std::optional<LoopbackServer> m_server;
};

TEST_F(LotteryClientTest, AFailingFirstSourceIsTriedThreeTimesWithPausesThenTheSecondAnswers) {
  m_server->reply("/s1", 404, "{}");
  m_server->reply("/s2", 200, std::string(GOOD_DRAW));
  log::ScopedCapture capture;

  // Default FetchTiming is used here; the pause checks below expect its retry pause to be about
  // one second.
  auto fetched = client(four_sources())->fetch_latest_draw();
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(*fetched, (FetchedDraw{"source-2", "2026110", "04,05,06,11,21,27+16", "2026-04-20 21:30:30", 16}));

  const auto seen = m_server->requests();
  std::vector<std::string> paths;
  for (const auto& request : seen) paths.push_back(request.path);
  // Source-1 is tried three times, its attempt count, and source-2 then answers on its single
  // attempt; source-3 and source-4 are never asked.
  ASSERT_EQ(paths, (std::vector<std::string>{"/s1", "/s1", "/s1", "/s2"}));
  // A one-second pause between the attempts at one source, none before the next source.
  const auto first_pause = seen[1].at - seen[0].at;
  const auto second_pause = seen[2].at - seen[1].at;
  // 950 ms leaves 50 ms of slack below the one-second pause, measured on the server's receive
  // times.
  EXPECT_GE(first_pause, 950ms);
  EXPECT_GE(second_pause, 950ms);

  std::vector<std::string> warnings;
  for (const log::Event& e : capture.events()) {
    // The log target is prefixed to the line so that one find can check the target and the message
    // together.
    if (e.level == log::Level::warn) warnings.push_back(e.target + " " + log::format_event(e));
  }
  // One warning per failed attempt; the successful attempt at source-2 logs none.
  ASSERT_EQ(warnings.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(warnings[n - 1].find("kestrova::lottery"), std::string::npos);
    EXPECT_NE(warnings[n - 1].find("lottery source attempt failed host=source-1 attempt=" + std::to_string(n) +
                                   " max=3 error=\"http 404\""),
              std::string::npos)
        << warnings[n - 1];
  }
}

TEST_F(LotteryClientTest, EverySourceFailingMakesSixRequestsAndGivesTheLastSourcesError) {
  for (const char* path : {"/s1", "/s2", "/s3", "/s4"}) m_server->reply(path, 503, "{}");
  // A 10 ms pause keeps this quick. 3 + 1 + 1 + 1 gives six requests, and the error is the last
  // source's label with its own last error.
  EXPECT_EQ(fetch_error(four_sources(), FetchTiming{10s, 10s, 10ms}), "source-4 http 503");
  EXPECT_EQ(m_server->request_count(), 6u);
}

TEST_F(LotteryClientTest, EveryRequestCarriesTheSameHeaders) {
  m_server->reply("/s1", 200, std::string(GOOD_DRAW));
  // The fetch must succeed first, so the single recorded request is the one that carried a full
  // reply.
  ASSERT_EQ(fetch_error(one_source("/s1")), "fetched 2026110");
  const auto seen = m_server->requests();
  ASSERT_EQ(seen.size(), 1u);
  // A missing header yields "(none)", so it fails as a plain mismatch in the comparisons below.
  const auto header = [&](const char* name) {
    auto it = seen[0].headers.find(name);
    return it == seen[0].headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("Referer"), "https://draws-a.invalid/");
  EXPECT_EQ(header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
}

TEST_F(LotteryClientTest, AttemptErrors) {
  const std::string padded_draw = [] {
    // Exactly the largest body that is read: the record padded with blanks to 1 MiB.
    std::string body(GOOD_DRAW);
    // The padding brings the total to exactly MAX_BODY_BYTES, which the refusal text below shows
    // is 1048576.
    body.append(MAX_BODY_BYTES - body.size(), ' ');
    return body;
  }();
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // exact, or a prefix ending in "…"
  };
  // Every error names the stage that failed after the label: json decode, parse or http.
  const Case cases[] = {
      {"a body of exactly 1 MiB is read", 200, padded_draw, "fetched 2026110"},
      {"one byte more is refused", 200, padded_draw + " ",
       "only json decode: body too large (more than 1048576 bytes)"},
      {"a body that is no JSON", 200, "<html>", "only json decode: [json.exception.parse_error.101]…"},
      {"a body of nothing but brackets", 200, std::string(MAX_BODY_BYTES, '['), "only json decode: [json.exception.parse_error.101] parse error at line 1, column 65: syntax error while parsing value - nested deeper than 64 levels"},
      {"an empty data array", 200, R"({"data":[],"expect":"x","openTime":"t","openCode":"c"})",
       "only no usable record in response"},
      {"a bad open code", 200, R"([{"expect":"e","openTime":"t","openCode":"1,2,3"}])",
       "only parse: openCode `1,2,3` must be old `6+1` or new 7-comma format"},
      {"a status outside 2xx, body unread", 500, std::string(GOOD_DRAW), "only http 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_server->reply("/x", c.status, c.body);
    const std::string got = fetch_error(one_source("/x"));
    // The prefix form is for texts whose tail comes from the JSON library and is not pinned here.
    if (c.want.ends_with("…")) {
      // "…" is more than one byte in UTF-8, so its encoded size is stripped, not one character.
      const std::string prefix = c.want.substr(0, c.want.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(prefix)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(LotteryClientTest, ARedirectIsNotFollowed) {
  m_server->route("/moved", [this](const httplib::Request&, httplib::Response& response) {
    // httplib's set_redirect answers with 302 by default, the status the expectation below names.
    response.set_redirect(m_server->url("/s1"));
  });
  m_server->reply("/s1", 200, std::string(GOOD_DRAW));
  EXPECT_EQ(fetch_error(one_source("/moved")), "only http 302");
  // One request in all: the redirect's target /s1 is never asked for.
  EXPECT_EQ(m_server->request_count(), 1u);
}

TEST_F(LotteryClientTest, AServerOutsideTheTrustedRootsIsRefusedBeforeAnyRequest) {
  m_server->reply("/s1", 200, std::string(GOOD_DRAW));
  // Empty TlsOptions carry no CA file, so the test authority's certificate is not trusted. The
  // handshake fails inside libcurl, hence "send: curl:" and no request reaching the server.
  auto untrusting = OnlineLotteryClient::create(one_source("/s1"), net::TlsOptions{});
  ASSERT_TRUE(untrusting.has_value());
  auto fetched = (*untrusting)->fetch_latest_draw();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().starts_with("only send: curl: ")) << fetched.error();
  EXPECT_EQ(m_server->request_count(), 0u);
}

TEST_F(LotteryClientTest, TheHeadAndTheBodyHaveATimeLimitEach) {
  // Shorter than the program's 10 s each, so the test stays quick; the code path is the same.
  const FetchTiming timing{5s, 5s, 10ms};
  // Each phase stays under its limit while the whole exchange takes longer than either.
  m_server->route("/slow-both", [this](const httplib::Request&, httplib::Response& response) {
    // The head comes after about 2 s, then the body about 2 s later, each within its own 5 s
    // limit.
    stall(*m_server, 2s);
    const std::string body(GOOD_DRAW);
    // body is captured by value, so the provider still has it after the handler returns.
    response.set_content_provider(body.size(), "application/json",
                                  [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    stall(*m_server, 2s);
                                    return sink.write(body.data() + offset, length);
                                  });
  });
  // The head, then a body that never comes.
  m_server->route("/stalled-body", [this](const httplib::Request&, httplib::Response& response) {
    // The head promises 100 bytes but the provider writes none, so the client waits on the body
    // and the 5 s body limit ends the fetch.
    response.set_content_provider(100, "application/json", [this](std::size_t, std::size_t, httplib::DataSink&) {
      stall(*m_server, 20s);
      return false;
    });
  });
  // No head at all.
  m_server->route("/no-head", [this](const httplib::Request&, httplib::Response& response) {
    // Nothing is sent until the stall ends, so no status line arrives and the 5 s head limit ends
    // the fetch.
    stall(*m_server, 20s);
    response.set_content(std::string(GOOD_DRAW), "application/json");
  });

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/slow-both", "fetched 2026110"},
      {"/stalled-body", "only json decode: body not read within 5 s"},
      {"/no-head", "only send: no response within 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The text names the limit that ended the exchange; a stall past both would never end.
    EXPECT_EQ(fetch_error(one_source(c.path), timing), c.want);
  }
}

TEST_F(LotteryClientTest, PlainHttpIsSpokenOnlyToThisMachine) {
  // This second server is a plain HTTP one on the loopback address. create accepts plain http only
  // when it goes to this machine.
  LoopbackServer plain;
  plain.reply("/s1", 200, std::string(GOOD_DRAW));
  const DrawSourceTable table{"https://draws-a.invalid/", {{"plain", plain.url("/s1"), 1}}};
  EXPECT_EQ(fetch_error(table), "fetched 2026110");

  // A table that names plain http elsewhere builds no online client; the program then runs
  // with the offline one and says why.
  const DrawSourceTable outside{"https://draws-a.invalid/", {{"far", "http://draws-b1.invalid/s1", 1}}};
  auto refused = OnlineLotteryClient::create(outside, net::TlsOptions{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "building the lottery HTTP client failed: url `http://draws-b1.invalid/s1` must be https (or plain http to "
            "this machine)");
  log::ScopedCapture capture;
  // On create's error, build_lottery_client returns the offline client. It logs exactly one
  // warning that carries create's error text unchanged.
  auto fallback = build_lottery_client(outside, net::TlsOptions{});
  EXPECT_TRUE(fallback->fetch_latest_draw().error().starts_with("lottery HTTP transport disabled ("));
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(log::format_event(capture.events()[0]),
            "WARN kestrova::lottery: online lottery client init failed; using OfflineLotteryClient error=\"" +
                refused.error() + "\"");
}

// Sources under .invalid (where the built-in ones lie): each attempt fails as unreachable, and
// no host of them is ever handed to libcurl (which, with a proxy set, would pass it on).
TEST(OnlineLotteryClient, NeverAsksForAHostUnderInvalid) {
  // This test stands outside the fixture, so it does the global init itself.
  net::global_init();
  // The probe records each request line it receives as a proxy.
  kestrova::testing::ProxyProbe probe;
  const FetchTiming quick{.head_timeout = 10s, .body_timeout = 10s, .retry_pause = 1ms};
  const auto make = [&](std::vector<DrawSource> sources) {
    auto made = OnlineLotteryClient::create({"https://draws-a.invalid/", std::move(sources)}, net::TlsOptions{}, quick);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  };
  // The control goes to an address, not a name. Its CONNECT at the probe shows that libcurl routes
  // through the probe, so later silence there means no .invalid host was passed on.
  EXPECT_FALSE(make({{"control", "https://127.0.0.2:9/d49", 1}})->fetch_latest_draw().has_value());
  ASSERT_EQ(probe.asked(), std::vector<std::string>{"CONNECT 127.0.0.2:9 HTTP/1.1"});

  // Mixed case and a trailing root dot must still be caught. The error repeats the host as written
  // in the table.
  auto online = make({{"a", "https://api.draws-a.invalid/d49", 3}, {"b", "https://Draws-B1.INVALID./api", 1}});
  log::ScopedCapture capture;
  const auto fetched = online->fetch_latest_draw();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), "b send: unreachable host: Draws-B1.INVALID. (names under .invalid are never looked up)");
  // Every attempt, three at the first source and one at the second, is the refusal.
  ASSERT_EQ(capture.events().size(), 4u);
  EXPECT_NE(log::format_event(capture.events()[0])
                .find("error=\"send: unreachable host: api.draws-a.invalid (names under .invalid are never looked up)\""),
            std::string::npos)
      << log::format_event(capture.events()[0]);
  // Still only the control's CONNECT.
  EXPECT_EQ(probe.asked().size(), 1u);
}

TEST(OfflineLotteryClient, FailsAtOnceWithItsOwnText) {
  // The offline client needs no setup and fails every fetch without touching the network.
  OfflineLotteryClient offline;
  const auto fetched = offline.fetch_latest_draw();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().starts_with("lottery HTTP transport disabled (")) << fetched.error();
}

TEST(DrawSourceTable, TheBuiltInTableReachesNoPublicHost) {
  const DrawSourceTable table = builtin_draw_sources();
  ASSERT_EQ(table.sources.size(), 4u);
  EXPECT_TRUE(table.referer.starts_with("https://")) << table.referer;
  EXPECT_TRUE(table.referer.ends_with(".invalid/")) << table.referer;
  // These counts match four_sources, which copies the built-in shape onto the test server.
  const std::uint32_t attempts[] = {3, 1, 1, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(table.sources[i].url);
    EXPECT_EQ(table.sources[i].attempts, attempts[i]);
    EXPECT_TRUE(table.sources[i].url.starts_with("https://"));
    const std::string host = table.sources[i].url.substr(8, table.sources[i].url.find('/', 8) - 8);
    EXPECT_TRUE(host.ends_with(".invalid")) << host;
  }
}

TEST(DrawSourceTable, FileFormAndItsRefusals) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;  // "ok" or the error
  };
  const Case cases[] = {
      {"two sources", R"({"referer":"https://a.invalid/","sources":[{"label":"a","url":"https://a.invalid/x","attempts":3},
        {"label":"b","url":"http://127.0.0.1:9/y","attempts":1}]})",
       "ok"},
      {"not JSON", "{", "not JSON: …"},
      {"nesting past the bound", std::string(1u << 20, '['), "not JSON: [json.exception.parse_error.101] parse error at line 1, column 65: syntax error while parsing value - nested deeper than 64 levels"},
      {"no referer", R"({"sources":[{"label":"a","url":"https://a.invalid/","attempts":1}]})",
       "`referer` must be a text without control characters"},
      {"a referer with a line break", R"({"referer":"https://a/\r\nX-Evil: 1","sources":[]})",
       "`referer` must be a text without control characters"},
      {"no sources", R"({"referer":"https://a/","sources":[]})", "`sources` must be an array of 1 to 16 sources"},
      {"a blank label", R"({"referer":"https://a/","sources":[{"label":" ","url":"https://a/","attempts":1}]})",
       "source 1: `label` must be a text that is not blank"},
      {"plain http elsewhere", R"({"referer":"https://a/","sources":[{"label":"a","url":"http://a.invalid/","attempts":1}]})",
       "source 1: url `http://a.invalid/` must be https (or plain http to this machine)"},
      {"another scheme", R"({"referer":"https://a/","sources":[{"label":"a","url":"file:///etc/passwd","attempts":1}]})",
       "source 1: url `file:///etc/passwd` must be https (or plain http to this machine)"},
      {"no attempts", R"({"referer":"https://a/","sources":[{"label":"a","url":"https://a/"}]})",
       "source 1: `attempts` must be an integer from 1 to 10"},
      {"too many attempts", R"({"referer":"https://a/","sources":[{"label":"a","url":"https://a/","attempts":11}]})",
       "source 1: `attempts` must be an integer from 1 to 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = parse_draw_sources(c.json);
    const std::string got = table ? "ok" : table.error();
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - std::string_view("…").size()))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  const auto two = parse_draw_sources(cases[0].json);
  ASSERT_TRUE(two.has_value());
  // The loopback plain-http source is kept exactly as written, attempts included.
  EXPECT_EQ(two->sources[1], (DrawSource{"b", "http://127.0.0.1:9/y", 1}));

  TempDir dir;
  EXPECT_EQ(load_draw_sources(dir / "missing.json").error(), "cannot read " + (dir / "missing.json").string());
  // 70000 bytes is past the 65536-byte cap, so the file is refused for its size before being
  // parsed.
  kestrova::testing::write_file(dir / "big.json", std::string(70'000, ' '));
  EXPECT_EQ(load_draw_sources(dir / "big.json").error(), (dir / "big.json").string() + " is larger than 65536 bytes");
}

// The reply the README gives as an example of what a source must answer, served by a source:
// the client reads it as the draw it names, with an open time the draw store takes.
TEST_F(LotteryClientTest, TheReadmesExampleReplyIsReadAsItsDraw) {
  // KESTROVA_SOURCE_DIR must be defined when the test is compiled. It points at the tree that
  // holds README.md.
  const std::string readme = kestrova::testing::read_file(std::string(KESTROVA_SOURCE_DIR) + "/README.md");
  const std::size_t section = readme.find("\n## Draw results\n");
  // This finds the first json fence after the "Draw results" heading; the check below requires it
  // to come before the next heading.
  const std::size_t begin = readme.find("```json\n", section);
  const std::size_t end = readme.find("\n```", begin + 1);
  ASSERT_NE(section, std::string::npos);
  ASSERT_LT(begin, readme.find("\n## ", section + 1)) << "no example in the draw results section";
  ASSERT_NE(end, std::string::npos);
  // begin + 8 skips the 8-character opening fence line. end marks the newline before the closing
  // fence, so neither fence is served.
  m_server->reply("/only", 200, readme.substr(begin + 8, end - begin - 8));

  auto fetched = client(one_source("/only"))->fetch_latest_draw();
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(fetched->expect, "2026351");
  // The seven-comma form comes back as given, and its seventh number, 16, is the special one.
  EXPECT_EQ(fetched->open_code, "04,05,06,11,21,27,16");
  EXPECT_EQ(fetched->special_number, 16);
  EXPECT_EQ(fetched->open_time, "2026-12-17 21:32:30");
  // The open time must parse as a Beijing timestamp, the form the draw store takes.
  EXPECT_TRUE(beijing_time::parse_beijing_timestamp(fetched->open_time).has_value());
}

}  // namespace
}  // namespace kestrova::lottery
