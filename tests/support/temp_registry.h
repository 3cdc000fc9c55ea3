#pragma once
// A private registry for the test's lifetime: a hive (and data-protection key) in a temp dir on
// POSIX, a private key standing in for HKEY_CURRENT_USER on Windows.
#include <filesystem>
#include <memory>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace korvat::testing {

class TempRegistry {
 public:
  TempRegistry();
  ~TempRegistry();
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;
  const std::filesystem::path& root() const { return dir_.path(); }
  // The file the POSIX data protection keeps the per-user key in.
  std::filesystem::path data_protection_key() const { return root() / "data-protection.key"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  struct Override;
  std::unique_ptr<Override> override_;
};

}  // namespace korvat::testing
