// The page's files, compressed with brotli inside the executable and looked up by exact
// request path. Each file is decoded once, on first request.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::shell {

struct EmbeddedAsset {
  std::string_view path;    // "/index.html", "/assets/index-….js"
  std::string_view brotli;  // the compressed bytes
};

struct Asset {
  std::string_view mime_type;
  const std::string* bytes;  // owned by the store, stable for its lifetime
};

// The MIME type served for a request path, by its extension.
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

class AssetStore {
 public:
  explicit AssetStore(std::span<const EmbeddedAsset> table);

  // "/" serves "/index.html"; a query string or fragment is ignored. None for an unknown path
  // or bytes that do not decode.
  [[nodiscard]] std::optional<Asset> find(std::string_view request_path) const;

  // The stored brotli bytes of the same path, for a client that takes them as they are.
  [[nodiscard]] std::optional<std::string_view> find_compressed(std::string_view request_path) const;

  [[nodiscard]] std::span<const EmbeddedAsset> table() const { return m_table; }

 private:
  std::span<const EmbeddedAsset> m_table;
  mutable std::mutex m_mutex;
  mutable std::map<std::string, std::string, std::less<>> m_decoded;
};

// Brotli decoding of one buffer; none when it is not a valid stream.
[[nodiscard]] std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace kestrova::shell
