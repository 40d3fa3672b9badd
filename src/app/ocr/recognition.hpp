// Recognising a screenshot into previewed bets: the image's limits, the engine the settings
// choose, the slip's text read into number bets (zodiac bets expanded through the session's
// mapping), and the preview reply with a fresh request id. Nothing is written; the work runs on
// a connection of its own (kept for the next recognition) and never under the ledger's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_error.hpp"
#include "app/context.hpp"
#include "core/money.hpp"
#include "core/zodiac.hpp"
#include "infra/db/connection.hpp"
#include "infra/db/connection_shelf.hpp"
#include "infra/ocr/base64.hpp"
#include "infra/ocr/cloud/engine.hpp"
#include "infra/ocr/ticket_parser.hpp"
#include "infra/vault/vault.hpp"

namespace kestrova::ocr {

// Log target of the recognition warnings.
inline constexpr std::string_view LOG_TARGET = "kestrova_lib::app::commands::ocr";

// 10 MiB; exactly this many bytes are accepted.
inline constexpr std::size_t MAX_IMAGE_BYTES = 10 * 1024 * 1024;

struct OcrError {
  enum class Kind {
    ImageTooLarge,         // "IMAGE_TOO_LARGE"
    CloudUnreachable,      // "OCR_CLOUD_UNREACHABLE: {detail}"
    CloudApiKeyMissing,    // "CLOUD_API_KEY_MISSING: {provider}"
    CloudProviderInvalid,  // "CLOUD_PROVIDER_INVALID: {detail}"
    LocalUnconfigured,     // "OCR_LOCAL_UNCONFIGURED"
    SessionNotFound,       // "SESSION_NOT_FOUND: `{id}`"
    Db,                    // "DB_ERROR: {detail}"
  };
  Kind kind;
  std::string detail;

  friend bool operator==(const OcrError&, const OcrError&) = default;
};

// The display text (see the kinds).
[[nodiscard]] std::string fmt_ocr_error(const OcrError& error);
// IMAGE_TOO_LARGE, OCR_CLOUD_UNREACHABLE, OCR_LOCAL_UNAVAILABLE for an unconfigured proxy
// engine, SESSION_NOT_FOUND, DB_ERROR; DOMAIN_ERROR for a missing key or an unusable provider.
[[nodiscard]] ErrorCode ocr_error_code(const OcrError& error);
[[nodiscard]] CommandError to_command_error(const OcrError& error);

// The API bases of the two cloud providers; the build names them (tests point them at this
// machine).
struct CloudEndpoints {
  std::string qwen_vl_base_url;
  std::string claude_base_url;
};

// What a recognition needs besides its connection and the image.
struct RecognitionServices {
  std::shared_ptr<const cloud::HttpClient> client;
  CloudEndpoints endpoints;
  vault::VaultKey vault_key;
};

// An engine failure as the command reports it. The provider's status and reply preview, and
// what was wrong with a reply, reach only the log (WARN); the caller sees fixed texts.
[[nodiscard]] OcrError map_cloud_http_error(const cloud::CloudOcrError& error);

// Engine "cloud": the key of `provider` is read first (a name the store does not know has
// none), then the name picks the engine: "qwen-vl" or "claude-vision"; "baidu" is not wired;
// any other name, or none, is CloudProviderInvalid.
[[nodiscard]] std::expected<cloud::RecognizedText, OcrError> cloud_recognize(
    db::Connection& connection, const RecognitionServices& services, const std::optional<std::string>& provider,
    const Base64Image& image, std::string_view mime);

struct OcrItem {
  std::uint8_t number = 0;
  money::Amount amount;
  float confidence = 0.0F;  // the smaller of the engine's and the parser's
  // The group's text on its first item; on the items after it the same text, or its first 32
  // bytes and "…" when it is longer, as the slip reader gives them.
  std::string raw;
};

// A line of the engine's text that looks like a bet and gave none: its number (from 1) and its
// text as received, for the operator to type by hand.
struct OcrUnread {
  std::uint32_t line = 0;
  std::string text;

  friend bool operator==(const OcrUnread&, const OcrUnread&) = default;
};

// The unread lines of a reading, cut from the text it read.
[[nodiscard]] std::vector<OcrUnread> unread_lines(std::string_view text, const TicketReading& reading);

// A text's bets as the slip reader keeps them, to be previewed at the smaller of the engine's
// confidence and the reader's, and its unread lines. A 4 MiB answer reads into millions of
// bets; an item of its own for each would cost more than the reading and the reply together.
struct PreviewReading {
  TicketReading reading;
  float engine = 0.0F;
  std::vector<OcrUnread> unread;
};

struct OcrRunResult {
  std::vector<OcrItem> items;
  std::string request_id;
  std::uint64_t base_revision = 0;
  std::vector<OcrUnread> unread;
};

// A recognition's preview as cmd_run_ocr replies with it: OcrRunResult with its items kept as
// the reader gives them.
struct OcrPreview {
  PreviewReading read;
  std::string request_id;
  std::uint64_t base_revision = 0;
};

// The preview's items of an engine's text: its bets in order, each at the smaller of the
// engine's confidence and the reader's.
[[nodiscard]] std::vector<OcrItem> preview_items(std::string_view text, const zodiac::ZodiacMap& mapping, float engine);
// The same bets as the reader keeps them, which the reply is written from.
[[nodiscard]] PreviewReading read_preview(std::string_view text, const zodiac::ZodiacMap& mapping, float engine);

// The recognition of one image for one session: the size limit, the session, the settings, the
// engine, the slip's text merged and parsed.
[[nodiscard]] std::expected<OcrPreview, OcrError> run_ocr(const RecognitionServices& services,
                                                           db::Connection& connection, std::string_view session_id,
                                                           const Base64Image& image, std::string_view mime,
                                                           app::IdSource& ids);

// The body of cmd_run_ocr: the base64 text measured (more than 10 MiB's worth is
// IMAGE_TOO_LARGE without reading it), read strictly (DOMAIN_ERROR "image_base64 decode
// failed: …"), a connection to `db_path` taken from `connections` (or opened; DB_ERROR "open
// OCR db connection failed: …") and given back at the end, then run_ocr. The text checked is the text the engine sends.
[[nodiscard]] std::expected<OcrPreview, CommandError> recognize_screenshot(const RecognitionServices& services,
                                                                           db::ConnectionShelf& connections,
                                                                           const std::filesystem::path& db_path,
                                                                           std::string_view session_id,
                                                                           std::string_view image_base64,
                                                                           std::string_view mime, app::IdSource& ids);

// {"items":[{"number","amount","confidence","raw"}],"unread":[{"line","text"}],"requestId",
// "baseRevision"}, compact; the confidence is the shortest text that reads back as the same
// 32-bit float (null when not finite).
[[nodiscard]] std::string write_ocr_run_result(const OcrRunResult& result);
// The same reply for the reading's bets, byte for byte.
[[nodiscard]] std::string write_ocr_run_result(const OcrPreview& preview);

}  // namespace kestrova::ocr
