#pragma once
// The names of the .ibt files already handled, one per line in iracing_ibt_processed.txt.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.h"

namespace korvat::games::iracing {

inline constexpr const char* IBT_LEDGER_FILE_NAME = "iracing_ibt_processed.txt";

class IbtLedger {
 public:
  // In the data directory, the parent of the sessions directory (or that directory itself).
  static std::filesystem::path path_for(const std::filesystem::path& sessions_dir);

  // Reads the ledger. On the first run (no ledger file) every openable .ibt file already in
  // `telemetry_dir` is recorded, so it is never converted.
  static Result<IbtLedger> load(const std::filesystem::path& ledger_path,
                                const std::filesystem::path& telemetry_dir);

  bool contains(const std::string& name) const { return names_.count(name) != 0; }
  // Adds the name and appends it to the file; on an error the name stays in memory only.
  Status remember(const std::string& name);

  const std::filesystem::path& path() const { return path_; }
  const std::unordered_set<std::string>& names() const { return names_; }

 private:
  explicit IbtLedger(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::unordered_set<std::string> names_;
};

}  // namespace korvat::games::iracing
