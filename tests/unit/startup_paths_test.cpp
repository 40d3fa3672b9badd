#include <gtest/gtest.h>

#include <map>

#include "main/startup.hpp"

using kestrova::startup::resolve_db_path;
using kestrova::startup::staging_dir_for;

TEST(StartupPaths, DatabasePathRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"explicit path wins", {{"KESTROVA_DB_PATH", "/x/k.db"}, {"LOCALAPPDATA", "/l"}}, "/x/k.db"},
      {"relative path kept", {{"KESTROVA_DB_PATH", "data/k.db"}}, "data/k.db"},
      {"empty path counts as unset", {{"KESTROVA_DB_PATH", ""}, {"APPDATA", "/r"}}, "/r/kestrova/kestrova.db"},
      {"local app data", {{"LOCALAPPDATA", "/l"}, {"APPDATA", "/r"}}, "/l/kestrova/kestrova.db"},
      {"only app data", {{"APPDATA", "/r"}, {"HOME", "/h"}}, "/r/kestrova/kestrova.db"},
      {"xdg data home", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/kestrova/kestrova.db"},
      {"relative xdg ignored", {{"XDG_DATA_HOME", "d"}, {"HOME", "/h"}}, "/h/.local/share/kestrova/kestrova.db"},
      {"home", {{"HOME", "/h"}}, "/h/.local/share/kestrova/kestrova.db"},
      {"nothing: working folder", {}, "kestrova.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(resolve_db_path(env).string(), c.want);
  }
}

TEST(StartupPaths, StagingFolderBesideTheFile) {
  EXPECT_EQ(staging_dir_for("/a/b/k.db").string(), "/a/b/csv-staging");
  EXPECT_EQ(staging_dir_for("k.db").string(), "./csv-staging");
  EXPECT_EQ(staging_dir_for("data/k.db").string(), "data/csv-staging");
}

TEST(StartupNotices, TheOperatorIsToldWhatBecameOfTheDataFile) {
  using kestrova::StorageStatus;
  using kestrova::db::FileCheck;
  StorageStatus sound;
  sound.db_path = "/data/kestrova.db";
  StorageStatus memory = sound;
  memory.persistent = false;
  memory.reason = "not a data file of this program: it is not an SQLite database";
  StorageStatus read_only = sound;
  read_only.read_only = true;
  read_only.reason = "the file cannot be written: Permission denied";
  const FileCheck::Verdict damaged{FileCheck::State::Damaged, "database disk image is malformed: row 2 missing"};
  const FileCheck::Verdict passed{FileCheck::State::Sound, ""};
  struct Case {
    const char* name;
    StorageStatus storage;
    std::optional<FileCheck::Verdict> verdict;
    const char* title;  // none: nothing to tell
    std::string reason;
  } cases[] = {
      {"a sound file", sound, passed, nullptr, ""},
      {"a file whose check has not ended", sound, std::nullopt, nullptr, ""},
      {"memory", memory, std::nullopt, "数据文件无法打开", memory.reason},
      {"a file that can only be read", read_only, passed, "数据文件只读", read_only.reason},
      {"a file found damaged", sound, damaged, "数据文件已损坏", damaged.reason},
      {"a file that can only be read, found damaged", read_only, damaged, "数据文件已损坏", damaged.reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto notice = kestrova::startup::storage_notice(c.storage, c.verdict);
    ASSERT_EQ(notice.has_value(), c.title != nullptr);
    if (!notice) continue;
    EXPECT_EQ(notice->title, c.title);
    EXPECT_NE(notice->details.find("文件：/data/kestrova.db\n原因：" + c.reason), std::string::npos) << notice->details;
  }
  const auto newer = kestrova::startup::newer_schema_notice("/data/kestrova.db", 3);
  EXPECT_EQ(newer.title, "数据文件版本较新");
  EXPECT_NE(newer.details.find("文件：/data/kestrova.db\n数据版本：3（本程序只能打开 2 及以下的版本）"), std::string::npos);
}
