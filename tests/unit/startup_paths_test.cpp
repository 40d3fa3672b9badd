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
