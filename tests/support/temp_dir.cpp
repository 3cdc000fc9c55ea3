/*
 * Creates a uniquely named directory under the system temp path and deletes it, with its contents,
 * on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace korvat::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvat-test-XXXXXX").string();
  // mkdtemp replaces the six Xs in pattern in place.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace korvat::testing
