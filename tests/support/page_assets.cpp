/*
 * Brotli-compresses each given text and keeps the compressed bytes with their path, then lists
 * each pair as an embedded asset.
 */
#include "support/page_assets.hpp"

#include <brotli/encode.h>

namespace kestrova::testing {

PageAssets::PageAssets(const std::vector<std::pair<std::string, std::string_view>>& files) {
  for (const auto& [path, text] : files) {
    // The buffer starts at the encoder's worst-case size, and the call lowers size to the bytes
    // actually written.
    std::string compressed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = compressed.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                          reinterpret_cast<std::uint8_t*>(compressed.data()));
    compressed.resize(size);
    m_files.emplace_back(path, std::move(compressed));
  }
  for (const auto& [path, bytes] : m_files) m_table.push_back(shell::EmbeddedAsset{path, bytes});
}

}  // namespace kestrova::testing
