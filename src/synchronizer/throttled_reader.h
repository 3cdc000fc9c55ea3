#pragma once
// The source of a lap upload's body: hands out the lap file at a limited rate, in reads of a
// limited size, and stops the upload once the agent shuts down.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/clock.h"
#include "runtime/shutdown_token.h"

namespace korvat::synchronizer {

inline constexpr std::uint64_t THROTTLE_BYTES_PER_SEC = 65'536;
inline constexpr std::size_t THROTTLE_MAX_CHUNK = 4'096;
inline constexpr std::chrono::milliseconds THROTTLE_SLEEP_MAX{25};
inline constexpr std::string_view SHUTDOWN_ABORT_TEXT = "Upload aborted by shutdown signal";
inline constexpr std::size_t UNLIMITED_CHUNK = std::numeric_limits<std::size_t>::max();

struct ThrottleLimits {
  std::uint64_t bytes_per_second = 0;  // 0: no limit
  std::size_t max_chunk = UNLIMITED_CHUNK;
};
inline constexpr ThrottleLimits THROTTLED{THROTTLE_BYTES_PER_SEC, THROTTLE_MAX_CHUNK};
inline constexpr ThrottleLimits UNTHROTTLED{0, UNLIMITED_CHUNK};

class ThrottledReader {
 public:
  // The lap file's bytes in memory (new laps).
  static ThrottledReader from_bytes(std::vector<std::uint8_t> bytes, ShutdownToken shutdown,
                                    ThrottleLimits limits, Clock& clock = system_clock());
  // An open lap file, read from its start (stored laps); closed with the reader.
  static Result<ThrottledReader> open_file(const std::filesystem::path& path, ShutdownToken shutdown,
                                           ThrottleLimits limits, Clock& clock = system_clock());

  ThrottledReader(ThrottledReader&&) noexcept = default;
  ThrottledReader& operator=(ThrottledReader&&) noexcept = default;

  // Bytes placed in `buffer` (0 at the end), at most the chunk limit, after waiting as long as
  // they take at the set rate; SHUTDOWN_ABORT_TEXT once the token is cancelled.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  const ShutdownToken& shutdown() const { return shutdown_; }

 private:
  ThrottledReader(ShutdownToken shutdown, ThrottleLimits limits, Clock& clock)
      : shutdown_(std::move(shutdown)), limits_(limits), clock_(&clock) {}
  Result<std::size_t> read_source(std::span<std::uint8_t> buffer);

  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::unique_ptr<std::ifstream> file_;
  ShutdownToken shutdown_;
  ThrottleLimits limits_;
  Clock* clock_;
};

bool is_shutdown_abort(const Error& error);

}  // namespace korvat::synchronizer
