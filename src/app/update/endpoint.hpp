// Where the update manifest lives: the override KESTROVA_UPDATER_ENDPOINT, else a URL under
// the update server base URL, else none; and the platform target filled into it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::update {

// The platform target of this build.
inline constexpr std::string_view PLATFORM_TARGET = "linux-x86_64";
inline constexpr std::string_view MANIFEST_PATH = "/api/v1/updates/latest.json?target=";
inline constexpr std::string_view TARGET_PLACEHOLDER = "{{target}}";

// Reads one environment variable; none when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// Trimmed, trailing slashes removed, parsed as an absolute URL, accepted only for http and
// https, serialised and stripped of trailing slashes again; none otherwise.
[[nodiscard]] std::optional<std::string> normalize_server_base_url(std::string_view text);

// The override when it is set, valid UTF-8 and accepted by normalize_server_base_url (taken
// whole); else the base URL without trailing slashes, the manifest path and the placeholder;
// else none. Reads the environment on every call.
[[nodiscard]] std::optional<std::string> resolve_update_endpoint(const Environment& env,
                                                                 std::string_view server_base_url);

// The manifest URL of an endpoint: "{{target}}", then "%7B%7Btarget%7D%7D", then "{target}"
// replaced by the platform target.
[[nodiscard]] std::string fill_target(std::string_view endpoint);

}  // namespace kestrova::update
