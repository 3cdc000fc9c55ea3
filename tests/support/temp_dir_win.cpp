/*
 * Names candidates from 6 random bytes written as 12 hex digits after korvat-test- and creates the
 * first that does not exist yet. It gives up after 100 tries or as soon as random bytes cannot be
 * had.
 */
#include "support/temp_dir.h"

#include <array>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/random.h"

namespace korvat::testing {

TempDir::TempDir() {
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<std::uint8_t, 6> nonce{};
    if (!platform::fill_random(nonce).ok()) break;
    std::string name = "korvat-test-";
    for (std::uint8_t b : nonce) name += fmt::format("{:02x}", b);
    std::error_code ec;
    // create_directory is false for a name that exists: try another.
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
    // A real error, not just a taken name, throws at once.
    if (ec) throw std::system_error(ec);
  }
  throw std::runtime_error("no temp directory could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace korvat::testing
