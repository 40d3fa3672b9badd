/*
 * Fetches the latest lottery draw with libcurl from an ordered table of sources, and loads and
 * checks that table. A table comes either from build settings or from JSON text that
 * parse_draw_sources checks row by row, and create checks every URL again before an online client
 * exists. fetch_latest_draw walks the sources under a mutex and retries each one up to its
 * attempts. Each attempt resets and reconfigures one shared curl handle and runs a GET; its header
 * and progress callbacks share a Transfer record that enforces the head and body time limits. The
 * JSON body is then decoded into a FetchedDraw, and build_lottery_client falls back to the offline
 * client when creation fails.
 */
#include "infra/lottery/client.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "core/json_reader.hpp"
#include "core/text.hpp"
#include "infra/log/log.hpp"
#include "infra/lottery/parser.hpp"

namespace kestrova::lottery {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// load_draw_sources reads one byte past this limit, so a file of exactly 65536 bytes passes and a
// file of 65537 or more is refused.
constexpr std::size_t MAX_TABLE_FILE_BYTES = 64 * 1024;
// parse_draw_sources refuses a table with zero rows or more than this many.
constexpr std::size_t MAX_SOURCES = 16;
// The upper bound of a source's attempts; the lower bound is 1.
constexpr std::int64_t MAX_ATTEMPTS = 10;

// Bytes below 0x20 and DEL count as control characters; bytes of 0x80 and above pass, so UTF-8
// text is not refused by this test.
bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Only ASCII A to Z are changed; every other byte is copied as it is.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The URL rule of every source: https anywhere, plain http only to this machine.
std::expected<void, std::string> check_source_url(std::string_view url) {
  // Empty text, control characters and spaces are refused before the scheme is looked at.
  if (url.empty() || has_control_character(url) || url.find(' ') != std::string_view::npos) {
    return std::unexpected("url `" + std::string(url) + "` is not a plain URL");
  }
  const std::string lower = lower_ascii(url.substr(0, 8));
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://") && net::is_loopback_url(url)) return {};
  return std::unexpected("url `" + std::string(url) + "` must be https (or plain http to this machine)");
}

// Whole seconds print in seconds and anything else in milliseconds: 10000 ms gives "10 s", 1500 ms
// gives "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// What the callbacks of one transfer learn about it.
struct Transfer {
  // The header callback needs this handle to ask libcurl for the response code.
  CURL* handle = nullptr;
  FetchTiming timing;
  // The head limit counts from here.
  SteadyClock::time_point started;
  // Set by on_header at the end of the final head. Empty means no final head arrived; once set,
  // the body limit counts from this point.
  std::optional<SteadyClock::time_point> head_at;
  long status = 0;
  // Set for a non-2xx status. The header callback then aborts the transfer, and attempt reports
  // the status rather than the curl error this causes.
  bool status_refused = false;
  bool head_timed_out = false;
  bool body_timed_out = false;
};

// Notes the end of the final response head; a status outside 2xx stops the transfer there,
// so the body of a refusal is never read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // libcurl calls this once per header line, and only the blank line that ends a head is acted on.
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return length;  // an interim head; the final one follows
  transfer->status = code;
  transfer->head_at = SteadyClock::now();
  // Returning a count other than the line length makes libcurl abort the transfer, which is how a
  // refusal skips the body.
  if (code < 200 || code > 299) {
    transfer->status_refused = true;
    return 0;
  }
  return length;
}

// The two time limits: one until the head has arrived, then one for the body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this repeatedly during a transfer, also while no data arrives; a non-zero return
  // aborts the transfer.
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = SteadyClock::now();
  if (!transfer->head_at) {
    // Until head_at is set the clock runs from started. After that a fresh body limit runs from
    // the arrival of the head, so a slow head does not shorten the body's time.
    if (now - transfer->started > transfer->timing.head_timeout) {
      transfer->head_timed_out = true;
      return 1;
    }
  } else if (now - *transfer->head_at > transfer->timing.body_timeout) {
    transfer->body_timed_out = true;
    return 1;
  }
  return 0;
}

// Lets a unique_ptr free the request header list on every return path of attempt.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Appends libcurl's error buffer text in parentheses only when the buffer holds something.
std::string curl_failure(CURLcode code, const char* detail) {
  std::string text = net::curl_error_text(code);
  if (detail != nullptr && detail[0] != '\0') text.append(" (").append(detail).append(")");
  return text;
}

}  // namespace

// The labels, URLs and referer are build-time macros; the first source gets three attempts and
// each of the other three gets one.
DrawSourceTable builtin_draw_sources() {
  return DrawSourceTable{
      .referer = KESTROVA_DRAW_REFERER,
      .sources =
          {
              {KESTROVA_DRAW_SOURCE_1_LABEL, KESTROVA_DRAW_SOURCE_1_URL, 3},
              {KESTROVA_DRAW_SOURCE_2_LABEL, KESTROVA_DRAW_SOURCE_2_URL, 1},
              {KESTROVA_DRAW_SOURCE_3_LABEL, KESTROVA_DRAW_SOURCE_3_URL, 1},
              {KESTROVA_DRAW_SOURCE_4_LABEL, KESTROVA_DRAW_SOURCE_4_URL, 1},
          },
  };
}

std::expected<DrawSourceTable, std::string> parse_draw_sources(std::string_view json_text) {
  Json value;
  try {
    value = json_reader::parse(json_text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("not JSON: ") + e.what());
  }
  if (!value.is_object()) return std::unexpected(std::string("the table must be a JSON object"));
  const auto referer = value.find("referer");
  // The referer must be a non-empty string. It is sent as a header line, so control characters are
  // refused.
  if (referer == value.end() || !referer->is_string() || referer->get_ref<const std::string&>().empty() ||
      has_control_character(referer->get_ref<const std::string&>())) {
    return std::unexpected(std::string("`referer` must be a text without control characters"));
  }
  const auto sources = value.find("sources");
  if (sources == value.end() || !sources->is_array() || sources->empty() || sources->size() > MAX_SOURCES) {
    return std::unexpected("`sources` must be an array of 1 to " + std::to_string(MAX_SOURCES) + " sources");
  }
  DrawSourceTable table{.referer = referer->get<std::string>(), .sources = {}};
  // Rows are checked in order and the first bad one ends parsing. Messages number rows from 1, so
  // a bad third row reports "source 3: …".
  for (std::size_t i = 0; i < sources->size(); ++i) {
    const Json& row = (*sources)[i];
    const std::string where = "source " + std::to_string(i + 1) + ": ";
    if (!row.is_object()) return std::unexpected(where + "must be an object");
    const auto label = row.find("label");
    if (label == row.end() || !label->is_string() || text::is_blank(label->get_ref<const std::string&>()) ||
        has_control_character(label->get_ref<const std::string&>())) {
      return std::unexpected(where + "`label` must be a text that is not blank");
    }
    const auto url = row.find("url");
    if (url == row.end() || !url->is_string()) return std::unexpected(where + "`url` must be a text");
    if (auto checked = check_source_url(url->get_ref<const std::string&>()); !checked) {
      return std::unexpected(where + checked.error());
    }
    const auto attempts = row.find("attempts");
    // is_number_integer rejects 3.0, so attempts must be a whole JSON number; 0 or 11 then fails
    // the range check.
    if (attempts == row.end() || !attempts->is_number_integer() || attempts->get<std::int64_t>() < 1 ||
        attempts->get<std::int64_t>() > MAX_ATTEMPTS) {
      return std::unexpected(where + "`attempts` must be an integer from 1 to " + std::to_string(MAX_ATTEMPTS));
    }
    // The value lies between 1 and 10 here, so the narrowing cast keeps it unchanged.
    table.sources.push_back(DrawSource{label->get<std::string>(), url->get<std::string>(),
                                       static_cast<std::uint32_t>(attempts->get<std::int64_t>())});
  }
  return table;
}

std::expected<DrawSourceTable, std::string> load_draw_sources(const std::filesystem::path& path) {
  // Binary mode reads the bytes unchanged.
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot read " + path.string());
  std::string bytes;
  bytes.resize(MAX_TABLE_FILE_BYTES + 1);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A short read sets eofbit and failbit, which is the normal end of a small file, so only badbit
  // counts as a read failure.
  if (file.bad()) return std::unexpected("cannot read " + path.string());
  // gcount is the number of bytes actually read; more than the limit means the file is larger.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.size() > MAX_TABLE_FILE_BYTES) {
    return std::unexpected(path.string() + " is larger than " + std::to_string(MAX_TABLE_FILE_BYTES) + " bytes");
  }
  return parse_draw_sources(bytes);
}

std::expected<std::unique_ptr<OnlineLotteryClient>, std::string> OnlineLotteryClient::create(DrawSourceTable table,
                                                                                           net::TlsOptions tls,
                                                                                           FetchTiming timing) {
  constexpr std::string_view FAILED = "building the lottery HTTP client failed: ";
  // The built-in table never passes through parse_draw_sources, so its URLs are checked here too.
  if (table.sources.empty()) return std::unexpected(std::string(FAILED) + "no draw source");
  for (const DrawSource& source : table.sources) {
    if (auto checked = check_source_url(source.url); !checked) return std::unexpected(std::string(FAILED) + checked.error());
  }
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<OnlineLotteryClient>(new OnlineLotteryClient(std::move(table), std::move(tls), timing));
}

OnlineLotteryClient::OnlineLotteryClient(DrawSourceTable table, net::TlsOptions tls, FetchTiming timing)
    : m_table(std::move(table)), m_tls(std::move(tls)), m_timing(timing) {}

std::expected<FetchedDraw, std::string> OnlineLotteryClient::fetch_latest_draw() {
  // The mutex serialises fetches because every attempt reuses the one curl handle.
  std::lock_guard lock(m_mutex);
  // The handle is made on the first fetch. It is made again when an earlier creation left an empty
  // handle, which attempt would report as "cannot create a handle".
  if (!m_easy || !*m_easy) m_easy.emplace();
  std::string last_error = "no draw source configured";
  for (const DrawSource& source : m_table.sources) {
    // The first success returns at once, so a later source is tried only after every attempt at
    // all earlier sources has failed.
    for (std::uint32_t n = 1; n <= source.attempts; ++n) {
      auto draw = attempt(source);
      if (draw) return draw;
      log::warn(LOG_TARGET, "lottery source attempt failed",
                {{"host", source.label},
                 {"attempt", std::to_string(n)},
                 {"max", std::to_string(source.attempts)},
                 {"error", draw.error()}});
      // Only the most recent failure is kept, prefixed with its source label.
      last_error = source.label + " " + draw.error();
      // There is no pause after a source's last attempt: three attempts give two pauses, and the
      // move to the next source is immediate.
      if (n < source.attempts) std::this_thread::sleep_for(m_timing.retry_pause);
    }
  }
  return std::unexpected(std::move(last_error));
}

std::expected<FetchedDraw, std::string> OnlineLotteryClient::attempt(const DrawSource& source) {
  // fetch_latest_draw has emplaced m_easy while holding the lock, so dereferencing it is valid
  // here.
  net::Easy& easy = *m_easy;
  if (!easy) return std::unexpected(std::string("send: curl: cannot create a handle"));
  CURL* h = easy.get();
  // A reset keeps the handle's open connections and caches and clears every option.
  curl_easy_reset(h);
  if (auto prepared = net::prepare(easy, source.url, m_tls, net::Protocols::HttpsAndLoopbackHttp); !prepared) {
    return std::unexpected("send: " + prepared.error());
  }

  curl_slist* list = nullptr;
  // Builds the list of the two request headers. If an append fails, the part built so far is freed
  // and the attempt fails.
  for (const std::string& line : {std::string("Accept: application/json"), "Referer: " + m_table.referer}) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return std::unexpected(std::string("send: curl: out of memory"));
    }
    list = grown;
  }
  // Owned from here, so the list is freed on every return below.
  const std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  Transfer transfer;
  transfer.handle = h;
  transfer.timing = m_timing;
  transfer.started = SteadyClock::now();
  net::CappedBody body{.cap = MAX_BODY_BYTES, .data = {}, .overflowed = false};
  char detail[CURL_ERROR_SIZE] = {};
  // An overall curl timeout as a last guard behind the two callback limits; with the default
  // timing it is 10 s + 10 s + 5 s = 25000 ms.
  const auto backstop = m_timing.head_timeout + m_timing.body_timeout + std::chrono::seconds(5);

  // The first failing option stops the chain with rc set, and the attempt fails before any network
  // access.
  CURLcode rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT.data());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(backstop.count()));
  if (rc != CURLE_OK) return std::unexpected("send: " + net::curl_error_text(rc));
  net::collect_body(easy, body);

  rc = curl_easy_perform(h);
  // The buffers above die with this call; the handle must not point at them afterwards.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // With no final head, the failure came before any response: either the head limit fired or curl
  // reported its own error.
  if (!transfer.head_at) {
    if (transfer.head_timed_out) return std::unexpected("send: no response within " + duration_text(m_timing.head_timeout));
    return std::unexpected("send: " + curl_failure(rc, detail));
  }
  // This is checked before rc because a refused status always leaves a curl error from the aborted
  // header callback, and the status is the clearer reason.
  if (transfer.status_refused) return std::unexpected("http " + std::to_string(transfer.status));
  if (rc != CURLE_OK) {
    // Body failures are reported with their most specific cause first: overflow, then the body
    // limit, then curl's own error.
    if (body.overflowed) {
      return std::unexpected("json decode: body too large (more than " + std::to_string(MAX_BODY_BYTES) + " bytes)");
    }
    if (transfer.body_timed_out) {
      return std::unexpected("json decode: body not read within " + duration_text(m_timing.body_timeout));
    }
    return std::unexpected("json decode: " + curl_failure(rc, detail));
  }

  Json value;
  try {
    value = json_reader::parse(body.data);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("json decode: ") + e.what());
  }
  // The source label is passed on so that the draw records where it came from.
  const Json* record = pick_draw_record(value);
  if (record == nullptr) return std::unexpected(std::string("no usable record in response"));
  auto draw = parse_draw_record(*record, source.label);
  if (!draw) return std::unexpected("parse: " + draw_parse_error_text(draw.error()));
  return std::move(*draw);
}

// Every call fails with the same fixed text.
std::expected<FetchedDraw, std::string> OfflineLotteryClient::fetch_latest_draw() {
  return std::unexpected(std::string(OFFLINE_CLIENT_TEXT));
}

std::shared_ptr<LotteryClient> build_lottery_client(DrawSourceTable table, const net::TlsOptions& tls) {
  auto online = OnlineLotteryClient::create(std::move(table), tls);
  // On failure the reason is logged and the offline client takes its place, so a caller always
  // gets a client.
  if (online) return std::shared_ptr<LotteryClient>(std::move(*online));
  log::warn(LOG_TARGET, "online lottery client init failed; using OfflineLotteryClient", {{"error", online.error()}});
  return std::make_shared<OfflineLotteryClient>();
}

}  // namespace kestrova::lottery
