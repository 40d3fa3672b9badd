/*
 * Serves the page's embedded files. mime_type_for picks a content type from the extension,
 * brotli_decode inflates one buffer, and AssetStore looks up paths in the table after trimming any
 * query or fragment. find decodes a file on its first request and caches it in a map under a
 * mutex; find_compressed returns the stored bytes as they are.
 */
#include "shell/asset_store.hpp"

#include <brotli/decode.h>

#include <memory>

namespace kestrova::shell {

// Compares the text after the last dot, case-sensitively. "/a.PNG" and a path with no dot both
// fall back to application/octet-stream.
std::string_view mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

// All input is supplied at once, so the loop repeats only while the 16 KiB buffer keeps filling. A
// result asking for more input means the stream ended early.
std::optional<std::string> brotli_decode(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  uint8_t buffer[16384];
  for (;;) {
    uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream cut short
  }
}

AssetStore::AssetStore(std::span<const EmbeddedAsset> table) : m_table(table) {}

namespace {

std::string_view normalise_path(std::string_view request_path) {
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  // "", "/" and "/?v=2" all become "/index.html".
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  return request_path;
}

}  // namespace

std::optional<std::string_view> AssetStore::find_compressed(std::string_view request_path) const {
  request_path = normalise_path(request_path);
  for (const auto& entry : m_table) {
    if (entry.path == request_path) return entry.brotli;
  }
  return std::nullopt;
}

std::optional<Asset> AssetStore::find(std::string_view request_path) const {
  request_path = normalise_path(request_path);

  // The lock is held through decoding, so concurrent first requests for one path decode it only
  // once.
  std::lock_guard lock(m_mutex);
  if (auto it = m_decoded.find(request_path); it != m_decoded.end()) {
    // Map nodes never move and nothing is erased, so this pointer stays valid for the store's
    // lifetime.
    return Asset{mime_type_for(request_path), &it->second};
  }
  for (const auto& entry : m_table) {
    if (entry.path != request_path) continue;
    auto bytes = brotli_decode(entry.brotli);
    // A failed decode is not cached, so each later request tries again.
    if (!bytes) return std::nullopt;
    auto [it, _] = m_decoded.emplace(std::string(request_path), std::move(*bytes));
    return Asset{mime_type_for(request_path), &it->second};
  }
  return std::nullopt;
}

}  // namespace kestrova::shell
