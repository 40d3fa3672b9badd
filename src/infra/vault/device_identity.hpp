// The device identity: the machine facts the API-key vault derives its key from. Collected once
// per process and then kept unchanged; a fact that cannot be had is simply absent.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::device_identity {

// Field order is the order in which the vault concatenates them. A present field is never empty
// and has no white space at either end.
struct DeviceIdentity {
  std::optional<std::string> mac_address{};
  std::optional<std::string> processor_id{};
  std::optional<std::string> board_serial{};
  std::optional<std::string> disk_serial{};
  std::optional<std::string> os_product_id{};
  std::optional<std::string> host_name{};

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// Where the raw facts come from. Answers are the bytes as the system reports them (untrimmed,
// possibly not UTF-8); collect_device_identity cleans them up.
class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  [[nodiscard]] virtual std::optional<std::string> mac_address() const = 0;
  [[nodiscard]] virtual std::optional<std::string> processor_id() const = 0;
  [[nodiscard]] virtual std::optional<std::string> board_serial() const = 0;
  [[nodiscard]] virtual std::optional<std::string> disk_serial() const = 0;
  [[nodiscard]] virtual std::optional<std::string> os_product_id() const = 0;
  [[nodiscard]] virtual std::optional<std::string> environment(std::string_view name) const = 0;
  [[nodiscard]] virtual std::optional<std::string> system_host_name() const = 0;
};

// The facts of this Linux machine, read below `root` ("/" in the program; a prepared folder in
// tests): the MAC of the first physical adapter in sys/class/net whatever its state, the CPUID
// signature, the DMI board serial, the first fixed disk's serial in sys/block, the machine id,
// the process environment and gethostname(). Only files that every account can read count, so
// the identity is the same for every user and every network state.
class SystemIdentitySource final : public IdentitySource {
 public:
  explicit SystemIdentitySource(std::filesystem::path root = "/");

  [[nodiscard]] std::optional<std::string> mac_address() const override;
  [[nodiscard]] std::optional<std::string> processor_id() const override;
  [[nodiscard]] std::optional<std::string> board_serial() const override;
  [[nodiscard]] std::optional<std::string> disk_serial() const override;
  [[nodiscard]] std::optional<std::string> os_product_id() const override;
  [[nodiscard]] std::optional<std::string> environment(std::string_view name) const override;
  [[nodiscard]] std::optional<std::string> system_host_name() const override;

 private:
  std::filesystem::path m_root;
};

// Asks the source for each fact once, in field order. Facts are read as UTF-8 with ill-formed
// bytes replaced by U+FFFD and trimmed; an empty result is absent. The host name is HOSTNAME,
// else COMPUTERNAME (each only when valid UTF-8 and not blank, trimmed), else the system's.
[[nodiscard]] DeviceIdentity collect_device_identity(const IdentitySource& source);

// Collects from its source on the first get() and hands out copies afterwards; concurrent first
// callers wait for the one collection.
class IdentityCache {
 public:
  explicit IdentityCache(const IdentitySource& source) : m_source(source) {}
  IdentityCache(const IdentityCache&) = delete;
  IdentityCache& operator=(const IdentityCache&) = delete;

  [[nodiscard]] DeviceIdentity get();

 private:
  const IdentitySource& m_source;
  std::once_flag m_once;
  DeviceIdentity m_identity;
};

// The process's identity, from the system source, collected on the first call.
[[nodiscard]] DeviceIdentity get_device_identity();

}  // namespace kestrova::device_identity
