/*
 * Checks how device identity facts are gathered and cached. SystemIdentitySource reads sysfs and
 * machine-id files under a temporary root that put and add_adapters build, so each case controls
 * exactly which files exist and with what modes. FakeSource replaces that reader in two places.
 * One is collect_device_identity, which trims, repairs or drops facts and picks a host name. The
 * other is IdentityCache, which must collect only once even when callers arrive at the same time.
 * The last test runs get_device_identity against the real machine.
 */
#include "infra/vault/device_identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "support/temp_dir.hpp"

namespace kestrova::device_identity {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::TempDir;

// Missing parent directories are created first, so a test can write a deeply nested sysfs file in
// one call.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  kestrova::testing::write_file(path, bytes);
}

// Describes one entry under sys/class/net. ifindex, operstate and address hold the text of their
// files, and add_adapters appends a newline to each.
struct Adapter {
  std::string name;
  std::string ifindex;
  std::string operstate;
  std::string address;
  bool physical = true;  // backed by a device, as sysfs shows with a "device" link
};

void add_adapters(const TempDir& root, const std::vector<Adapter>& adapters) {
  for (const auto& a : adapters) {
    const fs::path dir = root.path() / "sys/class/net" / a.name;
    put(dir / "ifindex", a.ifindex + "\n");
    put(dir / "operstate", a.operstate + "\n");
    put(dir / "address", a.address + "\n");
    // The device entry is an empty directory here, not a link; its presence alone marks the
    // adapter as physical.
    if (a.physical) fs::create_directories(dir / "device");
  }
}

TEST(SystemIdentitySource, PicksTheFirstPhysicalAdapterWhateverItsState) {
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    std::optional<std::string> mac;
  };
  // Adapters are ordered by ifindex as a number, then by name, and operstate plays no part. In the
  // third case index 9 beats 10, which a text comparison would reverse. The returned MAC lacks the
  // newline written to the file. Entries whose address is empty or all zeros are passed over.
  const Case cases[] = {
      {"a cable unplugged while Wi-Fi is up",
       {{"lo", "1", "unknown", "00:00:00:00:00:00", false},
        {"enp2s0", "2", "down", "02:00:00:00:00:02"},
        {"wlp4s0", "3", "up", "02:00:00:00:00:03"}},
       "02:00:00:00:00:02"},
      {"virtual links are never the identity",
       {{"docker0", "2", "up", "02:42:00:00:00:02", false},
        {"wg0", "3", "up", "02:00:00:00:00:33", false},
        {"tun0", "4", "up", "02:00:00:00:00:44", false},
        {"eth0", "7", "dormant", "02:00:00:00:00:07"}},
       "02:00:00:00:00:07"},
      {"ifindex compared as a number", {{"a", "10", "up", "02:aa"}, {"b", "9", "down", "02:bb"}}, "02:bb"},
      {"name breaks a tie", {{"eth1", "5", "up", "02:e1"}, {"eth0", "5", "up", "02:e0"}}, "02:e0"},
      {"adapters without a MAC are skipped", {{"x0", "2", "up", ""}, {"x1", "3", "up", "00:00:00:00:00:00"},
                                               {"eth0", "4", "down", "02:04"}},
       "02:04"},
      {"no physical adapter", {{"lo", "1", "unknown", "00:00:00:00:00:00", false}, {"br0", "2", "up", "02:02", false}},
       std::nullopt},
      {"no adapters", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    add_adapters(root, c.adapters);
    // A fresh TempDir per case keeps the adapters of one case from leaking into the next.
    EXPECT_EQ(SystemIdentitySource(root.path()).mac_address(), c.mac);
  }
}

// Each restricted file stays readable by the test's own account but not by others. A nullopt can
// therefore only come from the source checking the file mode, not from a failed read.
TEST(SystemIdentitySource, OnlyFactsEveryAccountCanReadCount) {
  // The DMI board serial is root's alone: the same facts must come out for every user.
  TempDir root;
  put(root.path() / "sys/class/dmi/id/board_serial", "BRD-ROOT-ONLY\n");
  fs::permissions(root.path() / "sys/class/dmi/id/board_serial", fs::perms::owner_read);
  put(root.path() / "etc/machine-id", "3d12c7\n");
  fs::permissions(root.path() / "etc/machine-id", fs::perms::owner_read);
  put(root.path() / "var/lib/dbus/machine-id", "dbus-id\n");
  add_adapters(root, {{"eth0", "2", "up", "02:00:00:00:00:02"}});
  fs::permissions(root.path() / "sys/class/net/eth0/address", fs::perms::owner_read | fs::perms::owner_write);
  const SystemIdentitySource source(root.path());
  EXPECT_EQ(source.board_serial(), std::nullopt);
  // With etc/machine-id withheld, the dbus copy is used, returned as stored with its newline.
  EXPECT_EQ(source.os_product_id(), "dbus-id\n");
  // eth0's address file has no read permission for others, so its MAC is hidden, and no other
  // adapter exists to take its place.
  EXPECT_EQ(source.mac_address(), std::nullopt);
}

TEST(SystemIdentitySource, PicksTheFirstFixedDiskSerial) {
  struct Disk {
    std::string name;
    bool has_device;
    std::string removable;
    std::optional<std::string> serial;
  };
  struct Case {
    const char* name;
    std::vector<Disk> disks;
    std::optional<std::string> serial;
  };
  // Only entries with a device directory and removable "0" qualify. The first of them by name
  // wins, even though vdb is created before vda, and its serial comes back untrimmed. When that
  // first fixed disk has no serial file, the result is nullopt rather than the next disk's serial;
  // here nvme0n1 sorts before sda.
  const Case cases[] = {
      {"virtual nodes and removable media are skipped",
       {{"loop0", false, "0", std::nullopt},
        {"sr0", true, "1", "CDROM-1"},
        {"vdb", true, "0", "SECOND"},
        {"vda", true, "0", "  FIRST\n"}},
       "  FIRST\n"},
      {"first disk without a serial gives none", {{"nvme0n1", true, "0", std::nullopt}, {"sda", true, "0", "S"}},
       std::nullopt},
      {"no disks", {{"zram0", false, "0", std::nullopt}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& d : c.disks) {
      const fs::path dir = root.path() / "sys/block" / d.name;
      put(dir / "removable", d.removable + "\n");
      if (d.has_device) fs::create_directories(dir / "device");
      // A disk without a serial gets no serial file at all, not an empty one.
      if (d.serial) put(dir / "device/serial", *d.serial);
    }
    EXPECT_EQ(SystemIdentitySource(root.path()).disk_serial(), c.serial);
  }
}

TEST(SystemIdentitySource, ReadsBoardSerialAndMachineId) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::string> board;
    std::optional<std::string> machine;
  };
  // Both readers return file contents untouched, newline included. A machine-id file holding only
  // a newline counts as absent, and the dbus copy is read instead.
  const Case cases[] = {
      {"both present",
       {{"sys/class/dmi/id/board_serial", "BRD-7\n"}, {"etc/machine-id", "3d12c7\n"}},
       "BRD-7\n",
       "3d12c7\n"},
      {"dbus location when etc has none", {{"var/lib/dbus/machine-id", "dbus-id\n"}}, std::nullopt, "dbus-id\n"},
      {"blank etc file falls back", {{"etc/machine-id", "\n"}, {"var/lib/dbus/machine-id", "dbus-id"}}, std::nullopt,
       "dbus-id"},
      {"neither", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [path, bytes] : c.files) put(root.path() / path, bytes);
    const SystemIdentitySource source(root.path());
    EXPECT_EQ(source.board_serial(), c.board);
    EXPECT_EQ(source.os_product_id(), c.machine);
  }
}

// A source whose answers the test sets; counts how often it is asked.
class FakeSource final : public IdentitySource {
 public:
  // Each fact the source answers with; nullopt means the fact is absent.
  std::optional<std::string> mac, cpu, board, disk, os, system_host;
  // std::less<> makes the map transparent, so environment can look up a string_view without
  // building a std::string.
  std::map<std::string, std::string, std::less<>> env;
  // Applied only in mac_address, to keep a caller inside collection long enough for a second
  // caller to arrive.
  std::chrono::milliseconds delay{0};
  // Atomic because two threads may call mac_address at once, and mutable because the overrides are
  // const. Only mac_address calls are counted.
  mutable std::atomic<int> collections{0};

  std::optional<std::string> mac_address() const override {
    ++collections;
    std::this_thread::sleep_for(delay);
    return mac;
  }
  std::optional<std::string> processor_id() const override { return cpu; }
  std::optional<std::string> board_serial() const override { return board; }
  std::optional<std::string> disk_serial() const override { return disk; }
  std::optional<std::string> os_product_id() const override { return os; }
  std::optional<std::string> environment(std::string_view name) const override {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> system_host_name() const override { return system_host; }
};

// Collection trims surrounding whitespace, CR and LF included, and turns blank or empty facts into
// nullopt. A byte that is not valid UTF-8 is replaced with U+FFFD rather than dropping the fact.
TEST(CollectDeviceIdentity, CleansFactsAndDropsEmptyOnes) {
  FakeSource source;
  source.mac = "  02:fc:00:00:00:01\r\n";
  source.cpu = "BFEBFBFF000906EA";
  source.board = " \t\n";
  // The literal is split so that 9 is not read as another hex digit of the \xff escape.
  source.disk = "DISK\xff" "9";
  source.os = "";
  source.system_host = "box\n";
  const DeviceIdentity identity = collect_device_identity(source);
  // The fields in order are MAC, processor, board, disk, OS product id and host name.
  EXPECT_EQ(identity, (DeviceIdentity{"02:fc:00:00:00:01", "BFEBFBFF000906EA", std::nullopt, "DISK\uFFFD9",
                                      std::nullopt, "box"}));
}

TEST(CollectDeviceIdentity, HostNameComesFromTheEnvironmentFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> system_host;
    std::optional<std::string> host;
  };
  // HOSTNAME is tried first, then COMPUTERNAME, then the system host name, each trimmed. A value
  // that is blank after trimming, including one of only U+3000, moves on to the next, and so does
  // a value that is not valid UTF-8. Unlike the disk serial, a truncated UTF-8 sequence here is
  // passed over rather than repaired.
  const Case cases[] = {
      {"HOSTNAME trimmed", {{"HOSTNAME", "  ledger-pc \n"}, {"COMPUTERNAME", "box"}}, "sys", "ledger-pc"},
      {"blank HOSTNAME passes on", {{"HOSTNAME", "  "}, {"COMPUTERNAME", "box"}}, "sys", "box"},
      {"HOSTNAME not UTF-8 passes on", {{"HOSTNAME", "pc\xc3"}, {"COMPUTERNAME", "box"}}, "sys", "box"},
      {"empty variables pass on to the system", {{"HOSTNAME", ""}, {"COMPUTERNAME", "\u3000"}}, " sys\n", "sys"},
      {"nothing anywhere", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    source.env = c.env;
    source.system_host = c.system_host;
    EXPECT_EQ(collect_device_identity(source).host_name, c.host);
  }
}

TEST(IdentityCache, CollectsOnceForConcurrentCallersAndNeverRefreshes) {
  FakeSource source;
  source.mac = "02:01";
  // The delay keeps the first collection running while the second thread calls get. A count of 1
  // then shows that the second caller waited and shared the result instead of collecting again.
  source.delay = std::chrono::milliseconds(100);
  IdentityCache cache(source);
  DeviceIdentity first, second;
  std::thread a([&] { first = cache.get(); });
  std::thread b([&] { second = cache.get(); });
  a.join();
  b.join();
  EXPECT_EQ(source.collections.load(), 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.mac_address, "02:01");

  // An adapter that comes up later changes nothing until the next process.
  source.mac = "02:02";
  // Changing the fake after the first get has no effect: the cached identity is returned and
  // mac_address is not called again.
  EXPECT_EQ(cache.get().mac_address, "02:01");
  EXPECT_EQ(source.collections.load(), 1);
}

TEST(DeviceIdentity, ThisMachineContributesItsMachineId) {
  const std::string machine_id = kestrova::testing::read_file("/etc/machine-id");
  // Skipped when the file holds nothing but spaces and newlines, since there is then no machine id
  // to compare.
  if (machine_id.find_first_not_of(" \n") == std::string::npos) GTEST_SKIP() << "no /etc/machine-id here";
  const DeviceIdentity identity = get_device_identity();
  ASSERT_TRUE(identity.os_product_id.has_value());
  // Expects the file's content with trailing spaces and newlines cut, and a second call must give
  // an equal identity.
  EXPECT_EQ(*identity.os_product_id, machine_id.substr(0, machine_id.find_last_not_of(" \n") + 1));
  EXPECT_EQ(get_device_identity(), identity);
#if defined(__x86_64__)
  ASSERT_TRUE(identity.processor_id.has_value());
  // On x86-64 a processor id is required, and it must be 16 characters long.
  EXPECT_EQ(identity.processor_id->size(), 16u);
#endif
}

}  // namespace
}  // namespace kestrova::device_identity
