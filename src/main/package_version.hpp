// The version an executable is stamped with at build time (KESTROVA_PACKAGE_VERSION on its
// main source). The text stays in the binary behind the marker "kestrova-package-version=",
// where the publishing tool reads it.
#pragma once

#include <string_view>

#ifndef KESTROVA_PACKAGE_VERSION
#error "KESTROVA_PACKAGE_VERSION names the version of the executable"
#endif

namespace kestrova {

[[gnu::used]] static constexpr char PACKAGE_VERSION_MARK[] = "kestrova-package-version=" KESTROVA_PACKAGE_VERSION;
static constexpr std::string_view PACKAGE_VERSION =
    std::string_view(PACKAGE_VERSION_MARK).substr(std::string_view("kestrova-package-version=").size());

}  // namespace kestrova
