#pragma once
// A private registry hive (and data-protection key) in a temp dir for the test's lifetime.
#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvat::testing {

class TempRegistry {
 public:
  TempRegistry();
  const std::filesystem::path& root() const { return dir_.path(); }
  // The file the POSIX data protection keeps the per-user key in.
  std::filesystem::path data_protection_key() const { return root() / "data-protection.key"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace korvat::testing
