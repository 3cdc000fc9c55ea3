/*
 * Opens a game's named shared memory as a SharedMemoryView in four steps: open the mapping, map a
 * view, query the region size, then check the size against the layout's minimum. Each failed step
 * returns its own error text and stops the open. The local-first variant tries the name under the
 * "Local\" prefix before the bare name.
 */
#include "games/shared_memory/shared_memory_view.h"

#include <string>

#include <fmt/format.h>

namespace korvat::games::shared_memory {

Result<SharedMemoryView> open_shared_memory(std::string_view name, std::size_t min_size) {
  // Refused before any system call, because a NUL inside the name could end the looked-up name
  // early.
  if (name.find('\0') != std::string_view::npos)
    return make_error("Invalid shared memory name: it contains a NUL byte");
  auto mapping = platform::open_file_mapping(name);
  if (!mapping) return make_error(std::string(NOT_RUNNING_ERROR));
  auto view = platform::map_view(*mapping);
  if (!view) return make_error(std::string(MAP_ERROR));
  const auto size = platform::query_region_size(*view);
  if (!size) return make_error(std::string(SIZE_QUERY_ERROR));
  // A region smaller than the page layout is refused, so that every offset the caller reads lies
  // inside the mapping.
  if (*size < min_size)
    return make_error(
        fmt::format("Shared Memory ({} bytes) less than expoected ({} bytes)", *size, min_size));
  // min_size is kept so that still_published can check the layout again on later turns.
  return SharedMemoryView(std::move(*mapping), std::move(*view), *size, min_size);
}

Result<SharedMemoryView> open_shared_memory_local_first(std::string_view name,
                                                        std::size_t min_size) {
  std::string local(LOCAL_PREFIX);
  local += name;
  auto view = open_shared_memory(local, min_size);
  if (view) return view;
  // The error from the prefixed attempt is dropped. When both attempts fail, the caller sees only
  // the bare name's error.
  return open_shared_memory(name, min_size);
}

}  // namespace korvat::games::shared_memory
