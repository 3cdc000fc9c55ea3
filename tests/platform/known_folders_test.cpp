/*
 * Checks how local_app_data_folder and documents_folder derive from HOME, XDG_DATA_HOME and
 * XDG_DOCUMENTS_DIR.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace korvat::platform {
namespace {

using testing::ScopedEnv;

TEST(KnownFolders, EnvironmentTable) {
  struct Case {
    std::optional<std::string> home, data_home, documents_dir;
    std::optional<std::string> local_app_data, documents;
  };
  // Each row is HOME, XDG_DATA_HOME, XDG_DOCUMENTS_DIR, then the two expected folders; an unset,
  // empty or relative XDG value falls back to the folder under HOME, and without an absolute HOME
  // the result is empty unless the XDG value is absolute.
  const std::vector<Case> cases = {
      {"/home/u", std::nullopt, std::nullopt, "/home/u/.local/share", "/home/u/Documents"},
      {"/home/u", "/data", "/docs", "/data", "/docs"},
      {"/home/u", "", "", "/home/u/.local/share", "/home/u/Documents"},
      {"/home/u", "rel/data", "rel/docs", "/home/u/.local/share", "/home/u/Documents"},
      {std::nullopt, "/data", "/docs", "/data", "/docs"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"relative", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>") + " " + c.data_home.value_or("<unset>"));
    ScopedEnv env("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_DOCUMENTS_DIR", c.documents_dir);
    // Paths become strings so a result compares directly with the expected text or with nullopt.
    const auto to_text = [](const std::optional<std::filesystem::path>& p) {
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    EXPECT_EQ(to_text(local_app_data_folder()), c.local_app_data);
    EXPECT_EQ(to_text(documents_folder()), c.documents);
  }
}

}  // namespace
}  // namespace korvat::platform
