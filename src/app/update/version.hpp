// The message shown while the running version is below the minimum the manifest names. Version
// texts themselves are read by core/version, for the gate and the updater alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::update {

// "当前版本低于最低支持版本 <minimum>，请先完成更新后再继续使用。", or the fixed text for an
// unknown minimum.
[[nodiscard]] std::string format_min_version_message(std::optional<std::string_view> minimum);

}  // namespace kestrova::update
