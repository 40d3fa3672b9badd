/*
 * Turns a screenshot into a preview of bets without writing anything. recognize_screenshot bounds
 * and decodes the base64 text, takes a connection and calls run_ocr. run_ocr checks the size,
 * loads the session and settings, and sends the image to the cloud engine or the proxy engine the
 * settings name. It then reads the returned text against the session's zodiac mapping snapshot.
 * Engine failures become OcrError, then CommandError through fmt_ocr_error and ocr_error_code. The
 * preview keeps the reader's groups rather than one item per bet, and both write_ocr_run_result
 * overloads emit the same JSON, sharing each group's amount, raw and confidence texts among its
 * bets.
 */
#include "app/ocr/recognition.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "app/settings/settings.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "infra/db/session_repo.hpp"
#include "infra/db/settings_store.hpp"
#include "infra/log/log.hpp"
#include "infra/ocr/base64.hpp"
#include "infra/ocr/cloud/claude_vision.hpp"
#include "infra/ocr/cloud/gpt_proxy.hpp"
#include "infra/ocr/cloud/qwen_vl.hpp"
#include "infra/ocr/ticket_parser.hpp"

namespace kestrova::ocr {
namespace {

using Kind = OcrError::Kind;

// Kinds with a fixed text, such as ImageTooLarge or LocalUnconfigured, are built with an empty
// detail that fmt_ocr_error never shows.
OcrError error(Kind kind, std::string detail = {}) { return OcrError{kind, std::move(detail)}; }

// The confidence as the reply has always carried it: the float's shortest text read back as a
// double, then written the way the JSON tree writes a double (its own shortest form, "1.0" for
// one, null when not finite). The items of a preview share a few values (the engine's 0.9 above
// all), so the text of the value written last is kept for the next.
class ConfidenceText {
 public:
  // Compares the float's bits, not its value, so a NaN (never equal to itself) still reuses the
  // kept text and 0.0 and -0.0 stay apart. A size of zero marks an empty cache, since every
  // written text has at least one byte.
  std::string_view of(float confidence) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &confidence, sizeof bits);
    if (m_size == 0 || bits != m_bits) {
      m_bits = bits;
      m_size = write(confidence);
    }
    return std::string_view(m_text.data(), m_size);
  }

 private:
  // Two steps give the reply's text. std::to_chars writes the float's shortest text, for example
  // 0.9F as "0.9". strtod reads that back as the double 0.9, not the 0.8999999761581421 a plain
  // widening of the float would give. The JSON library's writer then prints that double in its
  // shortest form.
  std::size_t write(float confidence) {
    if (!std::isfinite(confidence)) {
      constexpr std::string_view NULL_TEXT = "null";
      std::copy(NULL_TEXT.begin(), NULL_TEXT.end(), m_text.begin());
      return NULL_TEXT.size();
    }
    char shortest[32];
    *std::to_chars(shortest, shortest + sizeof shortest - 1, confidence).ptr = '\0';
    const double value = std::strtod(shortest, nullptr);
    // The writer returns the end of what it wrote, and the kept length is that end minus the
    // buffer's start.
    const char* end = nlohmann::detail::to_chars(m_text.data(), m_text.data() + m_text.size(), value);
    return static_cast<std::size_t>(end - m_text.data());
  }

  std::uint32_t m_bits = 0;
  std::size_t m_size = 0;  // nothing kept yet
  std::array<char, 64> m_text{};
};

}  // namespace

// Every kind returns inside the switch. The line after it is reached only for a value outside the
// named kinds, which is then shown as a database error.
std::string fmt_ocr_error(const OcrError& e) {
  switch (e.kind) {
    case Kind::ImageTooLarge: return "IMAGE_TOO_LARGE";
    case Kind::CloudUnreachable: return "OCR_CLOUD_UNREACHABLE: " + e.detail;
    case Kind::CloudApiKeyMissing: return "CLOUD_API_KEY_MISSING: " + e.detail;
    case Kind::CloudProviderInvalid: return "CLOUD_PROVIDER_INVALID: " + e.detail;
    case Kind::LocalUnconfigured: return "OCR_LOCAL_UNCONFIGURED";
    case Kind::SessionNotFound: return fmt::format("SESSION_NOT_FOUND: `{}`", e.detail);
    case Kind::Db: return "DB_ERROR: " + e.detail;
  }
  return "DB_ERROR: " + e.detail;
}

// Both key and provider problems map to DOMAIN_ERROR. Only the display text from fmt_ocr_error
// tells them apart.
ErrorCode ocr_error_code(const OcrError& e) {
  switch (e.kind) {
    case Kind::ImageTooLarge: return ErrorCode::ImageTooLarge;
    case Kind::CloudUnreachable: return ErrorCode::OcrCloudUnreachable;
    // The code the page explains with its own text: the proxy engine has no base URL yet.
    case Kind::LocalUnconfigured: return ErrorCode::OcrLocalUnavailable;
    case Kind::CloudApiKeyMissing:
    case Kind::CloudProviderInvalid: return ErrorCode::DomainError;
    case Kind::SessionNotFound: return ErrorCode::SessionNotFound;
    case Kind::Db: return ErrorCode::DbError;
  }
  return ErrorCode::DbError;
}

// Pairs the code and the display text of the same error, so the two always agree.
CommandError to_command_error(const OcrError& e) { return CommandError{ocr_error_code(e), fmt_ocr_error(e)}; }

// Visits each cloud failure alternative. HTTP status, body preview and malformed-reply details go
// only to the WARN log. The caller gets a fixed text such as "http 502".
OcrError map_cloud_http_error(const cloud::CloudOcrError& failure) {
  struct Map {
    OcrError operator()(const cloud::failure::ApiKeyMissing& f) const { return error(Kind::CloudApiKeyMissing, f.provider); }
    OcrError operator()(const cloud::failure::Transport& f) const { return error(Kind::CloudUnreachable, f.text); }
    OcrError operator()(const cloud::failure::HttpStatus& f) const {
      log::warn(LOG_TARGET, "cloud OCR http error", {{"status", std::to_string(f.status)}, {"body_preview", f.body_preview}});
      return error(Kind::CloudUnreachable, "http " + std::to_string(f.status));
    }
    OcrError operator()(const cloud::failure::Malformed& f) const {
      log::warn(LOG_TARGET, "cloud OCR malformed response", {{"detail", f.detail}});
      return error(Kind::CloudUnreachable, "malformed cloud response");
    }
    OcrError operator()(const cloud::failure::InsecureEndpoint& f) const {
      return error(Kind::CloudProviderInvalid,
                   f.provider + " endpoint must use https (plain http is allowed only to this machine)");
    }
  };
  return std::visit(Map{}, failure);
}

std::expected<cloud::RecognizedText, OcrError> cloud_recognize(db::Connection& connection,
                                                               const RecognitionServices& services,
                                                               const std::optional<std::string>& provider,
                                                               const Base64Image& image, std::string_view mime) {
  // A missing provider setting is refused before any database read.
  if (!provider) {
    return std::unexpected(error(Kind::CloudProviderInvalid, "ocr_engine=cloud but cloud_ocr_provider is not configured"));
  }
  // The key is read before the name is looked at: a database failure wins over a bad name.
  auto stored = settings::read_cloud_api_key(connection, services.vault_key, *provider);
  // A failed read is a Db error. A name the store does not know comes back as an absent key, not
  // an error, so the name checks below still decide.
  if (!stored) return std::unexpected(error(Kind::Db, "read cloud key: " + stored.error().message));
  // An absent key is handed to the engine as an empty text.
  const std::string key = stored->value_or("");

  // Only the two cloud provider names go on to an engine. "baidu" gets a text of its own and every
  // other name an unknown-provider text, both CloudProviderInvalid.
  const bool claude = *provider == cloud::CLAUDE_VISION_PROVIDER;
  if (!claude && *provider != cloud::QWEN_VL_PROVIDER) {
    if (*provider == "baidu") {
      return std::unexpected(error(Kind::CloudProviderInvalid, fmt::format("cloud provider `{}` not wired yet (M4.D)", *provider)));
    }
    return std::unexpected(error(Kind::CloudProviderInvalid, fmt::format("unknown cloud provider `{}`", *provider)));
  }
  // Each engine call uses the shared HTTP client and its own base URL from the build's endpoints.
  auto result = claude
                    ? cloud::claude_vision_recognize(*services.client, services.endpoints.claude_base_url, image, mime, key)
                    : cloud::qwen_vl_recognize(*services.client, services.endpoints.qwen_vl_base_url, image, mime, key);
  if (!result) return std::unexpected(map_cloud_http_error(result.error()));
  return std::move(*result);
}

namespace {

// Engine "local": the OpenAI-compatible proxy, which needs its base URL and its key.
std::expected<cloud::RecognizedText, OcrError> proxy_recognize(db::Connection& connection,
                                                               const RecognitionServices& services,
                                                               const db::GlobalSettings& stored,
                                                               const Base64Image& image, std::string_view mime) {
  // Checked before the key is read, so a blank base URL reports LocalUnconfigured even when the
  // key read would fail.
  if (text::is_blank(stored.gpt_proxy_base_url)) return std::unexpected(error(Kind::LocalUnconfigured));
  auto key = settings::read_cloud_api_key(connection, services.vault_key, cloud::GPT_PROXY_PROVIDER);
  if (!key) return std::unexpected(error(Kind::Db, "read gpt-proxy key: " + key.error().message));
  const auto config = cloud::gpt_proxy_config(services.client, stored.gpt_proxy_base_url, stored.gpt_proxy_model);
  auto result = cloud::gpt_proxy_recognize(config, image, mime, key->value_or(""));
  if (!result) return std::unexpected(map_cloud_http_error(result.error()));
  return std::move(*result);
}

}  // namespace

namespace {

// A NaN reader value leaves the engine's confidence. Otherwise the lower of the two wins: engine
// 0.9 and reader 0.6 give 0.6.
float preview_confidence(float engine, float read) { return std::isnan(read) ? engine : std::min(engine, read); }

}  // namespace

// Expands the reading into one OcrItem per bet, copying the group's amount and the raw text
// for_each_bet hands over. The reserve counts one item for each entry of reading.bets.
std::vector<OcrItem> preview_items(std::string_view text, const zodiac::ZodiacMap& mapping, float engine) {
  const TicketReading reading = read_ticket_text(text, mapping);
  std::vector<OcrItem> items;
  items.reserve(reading.bets.size());
  reading.for_each_bet(
      [&](const TicketReading::Bet& bet, const TicketReading::Group& group, float read, std::string_view raw) {
        items.push_back(OcrItem{bet.number, group.amount, preview_confidence(engine, read), std::string(raw)});
      });
  return items;
}

// Walks the text's lines and the reader's unread numbers together, so reading.unread must hold
// ascending line numbers counted from 1 over the same cut. Example: unread {2,5} takes the second
// and fifth lines, and the loop stops as soon as both are found.
std::vector<OcrUnread> unread_lines(std::string_view text, const TicketReading& reading) {
  std::vector<OcrUnread> lines;
  if (reading.unread.empty()) return lines;
  lines.reserve(reading.unread.size());
  std::uint32_t number = 0;
  auto next = reading.unread.begin();
  // The lines as the reader numbered them: recognized_lines' cut.
  for (const std::string_view line : recognized_lines(text)) {
    if (next == reading.unread.end()) break;
    // The pre-increment makes the first line number 1, matching the reader's count.
    if (++number == *next) {
      lines.push_back(OcrUnread{number, std::string(line)});
      ++next;
    }
  }
  return lines;
}

// The text is parsed once; unread_lines only cuts it into lines again to pick out the unread ones.
PreviewReading read_preview(std::string_view text, const zodiac::ZodiacMap& mapping, float engine) {
  PreviewReading read{read_ticket_text(text, mapping), engine, {}};
  read.unread = unread_lines(text, read.reading);
  return read;
}

std::expected<OcrPreview, OcrError> run_ocr(const RecognitionServices& services, db::Connection& connection,
                                             std::string_view session_id, const Base64Image& image,
                                             std::string_view mime, app::IdSource& ids) {
  // An image of exactly MAX_IMAGE_BYTES passes; one byte more is refused before any database read.
  if (image.byte_count > MAX_IMAGE_BYTES) return std::unexpected(error(Kind::ImageTooLarge));
  // A failed query is Db. A query that finds no row is SessionNotFound, with the id as its detail.
  auto session = db::load_session_by_id(connection, session_id);
  if (!session) return std::unexpected(error(Kind::Db, db::fmt_repo_error(session.error())));
  if (!*session) return std::unexpected(error(Kind::SessionNotFound, std::string(session_id)));
  auto stored_settings = db::load_settings(connection);
  if (!stored_settings) return std::unexpected(error(Kind::Db, "settings unavailable: " + stored_settings.error().message));
  const db::GlobalSettings& settings = *stored_settings;

  // Any engine value other than "cloud", "local" included, takes the proxy path.
  auto recognized = settings.ocr_engine == "cloud"
                        ? cloud_recognize(connection, services, settings.cloud_ocr_provider, image, mime)
                        : proxy_recognize(connection, services, settings, image, mime);
  if (!recognized) return std::unexpected(std::move(recognized.error()));

  OcrPreview reply;
  // Bets are read against the session's own mapping snapshot, so zodiac bets expand as this
  // session maps them.
  reply.read = read_preview(recognized->text, (*session)->zodiac_mapping_snapshot.mapping(), recognized->confidence);
  // A fresh request id is issued for each recognition. apply_ocr_result applies a request at most
  // once and checks base_revision against the session's current revision.
  reply.request_id = ids.new_uuid();
  reply.base_revision = (*session)->revision;
  return reply;
}

std::expected<OcrPreview, CommandError> recognize_screenshot(const RecognitionServices& services,
                                                             db::ConnectionShelf& connections,
                                                             const std::filesystem::path& db_path,
                                                             std::string_view session_id,
                                                             std::string_view image_base64, std::string_view mime,
                                                             app::IdSource& ids) {
  // Measured before it is read: a text longer than any 10 MiB image can have is not looked at.
  if (image_base64.size() > base64_length_for(MAX_IMAGE_BYTES)) {
    return std::unexpected(to_command_error(error(Kind::ImageTooLarge)));
  }
  // Any decoding failure is DOMAIN_ERROR carrying the decoder's message. The length check above
  // has already refused texts too long for any accepted image.
  auto image = read_base64_strict(image_base64);
  if (!image) return std::unexpected(CommandError{ErrorCode::DomainError, "image_base64 decode failed: " + image.error()});
  // The connection is taken from the shelf for this database path.
  auto connection = connections.take(db_path);
  if (!connection) {
    return std::unexpected(CommandError{ErrorCode::DbError, "open OCR db connection failed: " + connection.error().message});
  }
  auto result = run_ocr(services, **connection, session_id, *image, mime, ids);
  if (!result) return std::unexpected(to_command_error(result.error()));
  return std::move(*result);
}

namespace {

// The most an item's text takes besides its amount, confidence and raw:
// {"number":255,"amount":"","confidence":,"raw":""} and the comma after it.
constexpr std::size_t ITEM_FRAME_BYTES = 50;

// The reply's items of a reading, in its order. What the bets of a group share is written out
// once per group: the amount's text and the raw texts, escaped, which the items then copy.
class ReadingItems {
 public:
  // Each of the reading's confidences is formatted once, at construction. Bets refer to these
  // texts by index. ConfidenceText skips the formatting when the same value repeats, as the
  // engine's shared confidence usually does.
  explicit ReadingItems(const PreviewReading& read) : m_read(read) {
    ConfidenceText texts;
    m_confidences.reserve(read.reading.confidences.size());
    for (const float confidence : read.reading.confidences) {
      m_confidences.emplace_back(texts.of(preview_confidence(read.engine, confidence)));
    }
  }

  // The reply's bytes for these items before any raw text is escaped, so that the reply is
  // reserved once; a raw that escapes grows it past this.
  [[nodiscard]] std::size_t unescaped_bytes() const {
    // Follows the same walk as write. The amount's length is recomputed only when a new group's
    // amount differs from the previous one. A group's first bet counts its whole raw; later bets
    // count the cut. Example: raw of 40 bytes, a 5-byte amount and confidence "0.9" give 50+5+3+40
    // for the first bet and 50+5+3+35 for each later one.
    const TicketReading& reading = m_read.reading;
    std::size_t bytes = 0;
    std::optional<std::uint32_t> group_at;
    std::optional<money::Amount> amount;
    std::size_t amount_bytes = 0;
    std::size_t cut_bytes = 0;
    for (const TicketReading::Bet& bet : reading.bets) {
      const TicketReading::Group& group = reading.groups[bet.group];
      if (group_at != bet.group) {
        group_at = bet.group;
        if (amount != group.amount) {
          amount = group.amount;
          amount_bytes = group.amount.to_string().size();
        }
        // The cut's bytes at most: its first 32 and the three of "…".
        cut_bytes = std::min(group.raw.size(), std::size_t{32} + 3);
      }
      bytes += ITEM_FRAME_BYTES + amount_bytes + m_confidences[bet.confidence].size() +
               (bet.first ? group.raw.size() : cut_bytes);
    }
    return bytes;
  }

  // Escaped texts are built per group and reused. The amount is rebuilt only when it differs from
  // the last group's, the whole raw on each first bet, and the cut once per group for the bets
  // after it.
  void write(json::Writer& out) {
    const TicketReading& reading = m_read.reading;
    std::optional<std::uint32_t> group_at;
    std::optional<money::Amount> amount;
    bool cut_written = false;
    for (const TicketReading::Bet& bet : reading.bets) {
      const TicketReading::Group& group = reading.groups[bet.group];
      if (group_at != bet.group) {
        group_at = bet.group;
        cut_written = false;
        if (amount != group.amount) {
          amount = group.amount;
          m_amount.clear();
          json::append_string(m_amount, group.amount.to_string());
        }
      }
      std::string_view raw;
      if (bet.first) {
        m_whole.clear();
        json::append_string(m_whole, group.raw);
        raw = m_whole;
      } else {
        if (!cut_written) {
          cut_written = true;
          m_cut.clear();
          // follow_up_raw gives the raw as later bets carry it: the whole text, or its first 32
          // bytes and "…" when longer.
          json::append_string(m_cut, TicketReading::follow_up_raw(group.raw));
        }
        raw = m_cut;
      }
      // raw() inserts the texts prepared above unchanged, so each must already stand as a complete
      // JSON value.
      out.begin_object();
      out.literal_member("number", bet.number);
      out.literal_key("amount").raw(m_amount);
      out.literal_key("confidence").raw(m_confidences[bet.confidence]);
      out.literal_key("raw").raw(raw);
      out.end_object();
    }
  }

 private:
  // Held by reference: a ReadingItems must not outlive the PreviewReading it was built from.
  const PreviewReading& m_read;
  std::vector<std::string> m_confidences;  // the text of each of the reading's confidences
  std::string m_amount;                    // the JSON texts of the group being written
  std::string m_whole;
  std::string m_cut;
};

// {"items":[…],"unread":[…],"requestId","baseRevision"} around the items `write_items` writes,
// the text reserved once for `item_bytes` of them.
template <class WriteItems>
std::string write_reply(std::string_view request_id, std::uint64_t base_revision, const std::vector<OcrUnread>& unread,
                        std::size_t item_bytes, WriteItems&& write_items) {
  // The reserve allows 112 fixed bytes for keys and punctuation, 32 per unread line besides its
  // text, and the items' estimate. Escaping or long numbers only let the string grow past it.
  std::size_t unread_bytes = 0;
  for (const OcrUnread& line : unread) unread_bytes += 32 + line.text.size();
  std::string text;
  text.reserve(112 + request_id.size() + item_bytes + unread_bytes);
  json::Writer out(text);
  out.begin_object();
  out.literal_key("items").begin_array();
  // Items come first, then unread lines, request id and revision. Both overloads share this order,
  // which keeps their replies byte for byte equal.
  write_items(out);
  out.end_array();
  out.literal_key("unread").begin_array();
  for (const OcrUnread& line : unread) {
    out.begin_object();
    out.literal_member("line", line.line);
    out.literal_member("text", line.text);
    out.end_object();
  }
  out.end_array();
  out.literal_member("requestId", request_id);
  out.literal_member("baseRevision", base_revision);
  out.end_object();
  return text;
}

}  // namespace

// Allows 72 bytes per item besides its raw text for the reserve.
std::string write_ocr_run_result(const OcrRunResult& result) {
  std::size_t raw_bytes = 0;
  for (const OcrItem& item : result.items) raw_bytes += item.raw.size();
  return write_reply(result.request_id, result.base_revision, result.unread, 72 * result.items.size() + raw_bytes,
                     [&](json::Writer& out) {
    // A fresh cache per reply: neighbouring items with equal confidence are formatted once.
    ConfidenceText confidences;
    // The items of a group share their amount too; its text is written once per group.
    std::optional<money::Amount> last_amount;
    std::string amount_text;
    for (const OcrItem& item : result.items) {
      // Compares with the previous item only, so amounts alternating between two values are
      // formatted every time.
      if (!last_amount || *last_amount != item.amount) {
        last_amount = item.amount;
        amount_text = item.amount.to_string();
      }
      out.begin_object();
      out.literal_member("number", item.number);
      out.literal_member("amount", amount_text);
      out.literal_key("confidence").raw(confidences.of(item.confidence));
      out.literal_member("raw", item.raw);
      out.end_object();
    }
  });
}

// Writes the reply straight from the reader's groups, without building one OcrItem per bet.
std::string write_ocr_run_result(const OcrPreview& preview) {
  ReadingItems items(preview.read);
  return write_reply(preview.request_id, preview.base_revision, preview.read.unread, items.unescaped_bytes(),
                     [&](json::Writer& out) { items.write(out); });
}

}  // namespace kestrova::ocr
