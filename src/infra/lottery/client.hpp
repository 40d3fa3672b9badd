// The draw-result fetcher: the replaceable LotteryClient with its online form (libcurl over
// HTTPS, sources tried in a fixed order) and its offline form, and the source table they read.
// The table is a build setting whose default hosts lie under ".invalid", so a build reaches no
// public address unless its maker names the sources; KESTROVA_DRAW_SOURCES can name a JSON file
// that replaces it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/lottery/fetched_draw.hpp"
#include "infra/net/net.hpp"

namespace kestrova::lottery {

inline constexpr std::string_view LOG_TARGET = "kestrova::lottery";
inline constexpr std::string_view USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
// A reply body longer than this is refused rather than held in memory.
inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;

// One row of the source table.
struct DrawSource {
  std::string label;  // becomes the stored draw's fetched_source
  std::string url;
  std::uint32_t attempts = 1;

  friend bool operator==(const DrawSource&, const DrawSource&) = default;
};

struct DrawSourceTable {
  std::string referer;  // sent to every source
  std::vector<DrawSource> sources;

  friend bool operator==(const DrawSourceTable&, const DrawSourceTable&) = default;
};

// The four sources this build was configured with.
[[nodiscard]] DrawSourceTable builtin_draw_sources();

// {"referer":"https://…/","sources":[{"label":"…","url":"https://…","attempts":3},…]}: one to
// sixteen sources, each with a label, an https URL (or plain http to this machine) and 1 to 10
// attempts. The reason when the text is not such a table.
[[nodiscard]] std::expected<DrawSourceTable, std::string> parse_draw_sources(std::string_view json_text);
// The same, read from a file (at most 64 KiB).
[[nodiscard]] std::expected<DrawSourceTable, std::string> load_draw_sources(const std::filesystem::path& path);

class LotteryClient {
 public:
  virtual ~LotteryClient() = default;
  // The latest draw of the first source that gives a usable one, or why none did. Blocking.
  [[nodiscard]] virtual std::expected<FetchedDraw, std::string> fetch_latest_draw() = 0;
};

// The limits of one request: the time until the response head has arrived, then the time to
// read the body, and the pause between two attempts at the same source.
struct FetchTiming {
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds body_timeout{10'000};
  std::chrono::milliseconds retry_pause{1'000};
};

// Tries the sources in table order, each up to its attempts, pausing between the attempts at
// one source; every failed attempt is a WARN event "lottery source attempt failed". Only HTTPS
// (or plain HTTP to this machine), no redirects, bodies up to MAX_BODY_BYTES. One curl handle,
// made on the first fetch (so a program that never fetches never sets up the TLS library) and
// reused so connections are kept; calls are serialised.
class OnlineLotteryClient final : public LotteryClient {
 public:
  // "building the lottery HTTP client failed: …" when the table has no source or a source's URL
  // is not https (or plain http to this machine).
  [[nodiscard]] static std::expected<std::unique_ptr<OnlineLotteryClient>, std::string> create(
      DrawSourceTable table, net::TlsOptions tls, FetchTiming timing = {});

  [[nodiscard]] std::expected<FetchedDraw, std::string> fetch_latest_draw() override;

 private:
  OnlineLotteryClient(DrawSourceTable table, net::TlsOptions tls, FetchTiming timing);
  // One GET of one source; the attempt's error text on failure.
  [[nodiscard]] std::expected<FetchedDraw, std::string> attempt(const DrawSource& source);

  DrawSourceTable m_table;
  net::TlsOptions m_tls;
  FetchTiming m_timing;
  std::mutex m_mutex;
  std::optional<net::Easy> m_easy;
};

// Never touches the network: every fetch fails at once.
class OfflineLotteryClient final : public LotteryClient {
 public:
  [[nodiscard]] std::expected<FetchedDraw, std::string> fetch_latest_draw() override;
};

inline constexpr std::string_view OFFLINE_CLIENT_TEXT =
    "lottery HTTP transport disabled (the online draw client could not be built at start-up)";

// The online client over `table`, or, with a WARN event naming the reason, the offline one.
[[nodiscard]] std::shared_ptr<LotteryClient> build_lottery_client(DrawSourceTable table, const net::TlsOptions& tls);

}  // namespace kestrova::lottery
