#include "infra/vault/device_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <system_error>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "core/text.hpp"

namespace kestrova::device_identity {
namespace fs = std::filesystem;
namespace {

// Whole (small) file, or none when it cannot be read: sysfs files that are root-only simply
// do not contribute.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  std::array<char, 4096> buffer{};
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > 64 * 1024) break;
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Only facts that every account of the machine can read count: a file readable by its owner
// alone (the DMI board serial is root's) would make the key differ from one user to the next.
std::optional<std::string> read_public_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0) return std::nullopt;
  return read_small_file(path);
}

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto bytes = read_public_file(path);
  if (!bytes) return std::nullopt;
  return std::string(text::trim(*bytes));
}

std::vector<fs::path> directory_entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  return entries;
}

bool is_zero_mac(std::string_view mac) {
  return std::all_of(mac.begin(), mac.end(), [](char c) { return c == '0' || c == ':'; });
}

std::optional<std::string> normalised(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  std::string cleaned(text::trim(text::utf8_lossy(*raw)));
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::optional<std::string> usable_environment(std::optional<std::string> raw) {
  if (!raw || text::first_invalid_utf8(*raw) != std::string_view::npos) return std::nullopt;
  std::string trimmed(text::trim(*raw));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

SystemIdentitySource::SystemIdentitySource(fs::path root) : m_root(std::move(root)) {}

std::optional<std::string> SystemIdentitySource::mac_address() const {
  // The first physical adapter, up or not: one backed by a device (bridges, tunnels, VPNs and
  // container links have none), so going offline or switching between cable and Wi-Fi leaves
  // the identity as it was.
  struct Adapter {
    long long index;
    std::string name;
    std::string mac;
  };
  std::vector<Adapter> physical;
  for (const auto& dir : directory_entries(m_root / "sys/class/net")) {
    std::error_code ec;
    if (!fs::exists(dir / "device", ec)) continue;
    const auto mac = read_trimmed(dir / "address");
    if (!mac || mac->empty() || is_zero_mac(*mac)) continue;
    long long index = LLONG_MAX;
    if (const auto text_index = read_trimmed(dir / "ifindex")) {
      char* end = nullptr;
      const long long parsed = std::strtoll(text_index->c_str(), &end, 10);
      if (end != text_index->c_str() && *end == '\0') index = parsed;
    }
    physical.push_back({index, dir.filename().string(), *mac});
  }
  if (physical.empty()) return std::nullopt;
  const auto first = std::min_element(physical.begin(), physical.end(), [](const Adapter& a, const Adapter& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });
  return first->mac;
}

std::optional<std::string> SystemIdentitySource::processor_id() const {
#if defined(__x86_64__) || defined(__i386__)
  // The processor signature (leaf 1: feature flags in EDX, then family/model/stepping in EAX),
  // as 16 upper-case hex digits.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return std::nullopt;
  std::array<char, 17> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%08X%08X", edx, eax);
  return std::string(buffer.data());
#else
  return std::nullopt;
#endif
}

std::optional<std::string> SystemIdentitySource::board_serial() const {
  return read_public_file(m_root / "sys/class/dmi/id/board_serial");
}

std::optional<std::string> SystemIdentitySource::disk_serial() const {
  // The first fixed disk by name: loop, zram and device-mapper nodes have no "device" link,
  // and removable media (optical drives, card readers) would make the key depend on what is
  // plugged in.
  std::vector<fs::path> disks;
  for (const auto& dir : directory_entries(m_root / "sys/block")) {
    std::error_code ec;
    if (!fs::exists(dir / "device", ec)) continue;
    if (read_trimmed(dir / "removable").value_or("0") == "1") continue;
    disks.push_back(dir);
  }
  if (disks.empty()) return std::nullopt;
  const auto first = std::min_element(disks.begin(), disks.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return read_public_file(*first / "device/serial");
}

std::optional<std::string> SystemIdentitySource::os_product_id() const {
  if (auto id = read_public_file(m_root / "etc/machine-id"); id && !text::is_blank(*id)) return id;
  // Systems without systemd keep the same identifier in the D-Bus location.
  return read_public_file(m_root / "var/lib/dbus/machine-id");
}

std::optional<std::string> SystemIdentitySource::environment(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> SystemIdentitySource::system_host_name() const {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

DeviceIdentity collect_device_identity(const IdentitySource& source) {
  DeviceIdentity identity;
  identity.mac_address = normalised(source.mac_address());
  identity.processor_id = normalised(source.processor_id());
  identity.board_serial = normalised(source.board_serial());
  identity.disk_serial = normalised(source.disk_serial());
  identity.os_product_id = normalised(source.os_product_id());
  identity.host_name = usable_environment(source.environment("HOSTNAME"));
  if (!identity.host_name) identity.host_name = usable_environment(source.environment("COMPUTERNAME"));
  if (!identity.host_name) identity.host_name = normalised(source.system_host_name());
  return identity;
}

DeviceIdentity IdentityCache::get() {
  std::call_once(m_once, [this] { m_identity = collect_device_identity(m_source); });
  return m_identity;
}

DeviceIdentity get_device_identity() {
  static const SystemIdentitySource source;
  static IdentityCache cache(source);
  return cache.get();
}

}  // namespace kestrova::device_identity
