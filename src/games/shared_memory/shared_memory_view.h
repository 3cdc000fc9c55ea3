#pragma once
// A read-only view of a game's named shared-memory mapping, checked to be large enough for the
// page layout its caller reads.
#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "games/shared_memory/page_field.h"
#include "platform/shared_memory.h"

namespace korvat::games::shared_memory {

inline constexpr std::string_view NOT_RUNNING_ERROR =
    "Failed to connect to shared memory.  Game is not running?";
inline constexpr std::string_view MAP_ERROR = "Failed to map shared memory.";
inline constexpr std::string_view SIZE_QUERY_ERROR = "Can't get size of shared memory";
inline constexpr std::string_view LOCAL_PREFIX = "Local\\";

// Owns the view and the mapping handle; releasing it unmaps the view, then closes the handle.
class SharedMemoryView {
 public:
  SharedMemoryView(SharedMemoryView&&) noexcept = default;
  SharedMemoryView& operator=(SharedMemoryView&&) noexcept = default;

  // All of the mapped region, at least the minimum size the view was opened with.
  PageBytes bytes() const { return {view_.base(), size_}; }
  std::size_t size() const { return size_; }

  // Whether the game still publishes its page here: the name still names this mapping and it
  // still holds the layout. When not, the game has left (or come back with a new mapping) and
  // the view is to be released. A few system calls; once per poll turn is cheap.
  bool still_published() const {
    return platform::mapping_state(mapping_, view_, min_size_) == platform::MappingState::Current;
  }
  // Whether a read met bytes the mapping no longer has (they read as zero): one atomic load,
  // for the check right after a copy.
  bool lost_bytes() const { return platform::view_lost_bytes(view_); }

 private:
  friend Result<SharedMemoryView> open_shared_memory(std::string_view, std::size_t);
  SharedMemoryView(platform::FileMapping mapping, platform::MappedView view, std::size_t size,
                   std::size_t min_size)
      : mapping_(std::move(mapping)), view_(std::move(view)), size_(size), min_size_(min_size) {}
  // Declared in this order so the view goes before the handle.
  platform::FileMapping mapping_;
  platform::MappedView view_;
  std::size_t size_;
  std::size_t min_size_;
};

// The one opener of every game page: the mapping `name`, refused when smaller than `min_size`.
Result<SharedMemoryView> open_shared_memory(std::string_view name, std::size_t min_size);

// "Local\" followed by `name` first; when that fails, `name` itself, whose result is the result.
Result<SharedMemoryView> open_shared_memory_local_first(std::string_view name,
                                                        std::size_t min_size);

}  // namespace korvat::games::shared_memory
