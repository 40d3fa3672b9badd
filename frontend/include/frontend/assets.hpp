// The page's three files (HTML, script module, stylesheet), brotli-compressed, keyed by path.
#pragma once

#include <span>

#include "shell/asset_store.hpp"

namespace kestrova::frontend {

[[nodiscard]] std::span<const kestrova::shell::EmbeddedAsset> frontend_assets();

}  // namespace kestrova::frontend
