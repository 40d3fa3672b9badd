/*
 * Builds the user's too-old message, naming the minimum version when the manifest gave one.
 */
#include "app/update/version.hpp"

namespace kestrova::update {

std::string format_min_version_message(std::optional<std::string_view> minimum) {
  if (!minimum) return "当前版本过低，请先完成更新后再继续使用。";
  return "当前版本低于最低支持版本 " + std::string(*minimum) + "，请先完成更新后再继续使用。";
}

}  // namespace kestrova::update
