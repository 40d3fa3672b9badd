// A page of a test's or a benchmark's own for the GTK shell: its files kept as the embedded
// assets are, brotli-compressed and looked up by path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_store.hpp"

namespace kestrova::testing {

class PageAssets {
 public:
  // (request path, file text) pairs, e.g. {"/index.html", "<!doctype html>…"}.
  explicit PageAssets(const std::vector<std::pair<std::string, std::string_view>>& files);
  PageAssets(const PageAssets&) = delete;
  PageAssets& operator=(const PageAssets&) = delete;

  [[nodiscard]] const std::vector<shell::EmbeddedAsset>& table() const { return m_table; }

 private:
  std::vector<std::pair<std::string, std::string>> m_files;  // path, compressed bytes
  std::vector<shell::EmbeddedAsset> m_table;
};

}  // namespace kestrova::testing
