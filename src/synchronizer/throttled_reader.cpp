/*
 * Serves an upload body from a byte vector or an open file, pacing each read to a bytes-per-second
 * limit. read caps the request at max_chunk and gets the bytes through read_source. It then waits
 * out count divided by rate seconds in slices no longer than THROTTLE_SLEEP_MAX, checking the
 * shutdown token before and during the wait. A cancelled token turns any read into the abort
 * error, which is_shutdown_abort recognises by its text.
 */
#include "synchronizer/throttled_reader.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace korvat::synchronizer {
namespace {
Error abort_error() { return make_error(std::string(SHUTDOWN_ABORT_TEXT)); }
}  // namespace

// Matched on the message alone, so any error carrying the same text counts as an abort.
bool is_shutdown_abort(const Error& error) { return error.message == SHUTDOWN_ABORT_TEXT; }

ThrottledReader ThrottledReader::from_bytes(std::vector<std::uint8_t> bytes, ShutdownToken shutdown,
                                            ThrottleLimits limits, Clock& clock) {
  ThrottledReader r(std::move(shutdown), limits, clock);
  r.bytes_ = std::move(bytes);
  return r;
}

Result<ThrottledReader> ThrottledReader::open_file(const std::filesystem::path& path,
                                                   ShutdownToken shutdown, ThrottleLimits limits,
                                                   Clock& clock) {
  // Cleared first so a value left by an earlier call is not reported as this open's cause.
  errno = 0;
  auto file = std::make_unique<std::ifstream>(platform::system_path(path), std::ios::binary);
  if (!file->is_open())
    return make_error(errno != 0 ? platform::errno_text(errno) : fmt::format("cannot open {}", path_to_utf8(path)));
  ThrottledReader r(std::move(shutdown), limits, clock);
  r.file_ = std::move(file);
  return r;
}

Result<std::size_t> ThrottledReader::read_source(std::span<std::uint8_t> buffer) {
  if (!file_) {
    // position_ never passes bytes_.size(), so the subtraction cannot wrap; at the end n is 0,
    // which read passes on as the end.
    const std::size_t n = std::min(buffer.size(), bytes_.size() - position_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
    position_ += n;
    return n;
  }
  // Once a read has hit the end, later calls report 0 rather than reading again.
  if (file_->eof()) return std::size_t{0};
  errno = 0;
  file_->read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
  if (file_->bad()) return make_error(platform::errno_text(errno != 0 ? errno : EIO));
  // A short last read sets eof and fail but not bad; gcount gives the bytes it did deliver.
  return static_cast<std::size_t>(file_->gcount());
}

Result<std::size_t> ThrottledReader::read(std::span<std::uint8_t> buffer) {
  if (shutdown_.is_cancelled()) return abort_error();
  auto count = read_source(buffer.first(std::min(buffer.size(), limits_.max_chunk)));
  if (!count) return count;
  if (*count == 0 || limits_.bytes_per_second == 0) return count;

  // For example, a 4096-byte chunk at 65536 bytes per second waits 62.5 ms, as waits of 25, 25 and
  // 12.5 ms.
  const auto delay = std::chrono::duration<double>(static_cast<double>(*count) /
                                                   static_cast<double>(limits_.bytes_per_second));
  const auto deadline = clock_->now_steady() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
  while (true) {
    const auto now = clock_->now_steady();
    if (now >= deadline) {
      // Bytes read while the stop came count as not delivered.
      if (shutdown_.is_cancelled()) return abort_error();
      return count;
    }
    if (shutdown_.is_cancelled()) return abort_error();
    clock_->wait(shutdown_, std::min<std::chrono::nanoseconds>(deadline - now, THROTTLE_SLEEP_MAX));
  }
}

}  // namespace korvat::synchronizer
