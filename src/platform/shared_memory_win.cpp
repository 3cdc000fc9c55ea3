/*
 * Opens a named file mapping for reading and maps a view of it, with each OS handle held in a
 * small State whose destructor releases it. open_file_mapping yields a FileMapping, map_view turns
 * that into a MappedView, and query_region_size asks the memory manager how large the mapped
 * region is, so the calls go in that order. Both wrappers hold their State through a unique_ptr: a
 * moved-from object has none, and its base() is nullptr. Here mapping_state and view_lost_bytes
 * give fixed answers.
 */
#include "platform/shared_memory.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace korvat::platform {

struct FileMapping::State {
  HANDLE handle = nullptr;
  ~State() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
};

struct MappedView::State {
  void* base = nullptr;
  ~State() {
    if (base != nullptr) ::UnmapViewOfFile(base);
  }
};

FileMapping::FileMapping(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileMapping::FileMapping(FileMapping&& other) noexcept = default;
FileMapping& FileMapping::operator=(FileMapping&& other) noexcept = default;
FileMapping::~FileMapping() = default;

MappedView::MappedView(std::unique_ptr<State> state) : state_(std::move(state)) {}
MappedView::MappedView(MappedView&& other) noexcept = default;
MappedView& MappedView::operator=(MappedView&& other) noexcept = default;
MappedView::~MappedView() = default;

const std::byte* MappedView::base() const {
  return state_ ? static_cast<const std::byte*>(state_->base) : nullptr;
}

std::optional<FileMapping> open_file_mapping(std::string_view name) {
  // A NUL inside the name would cut it short once it goes through c_str(), so such a name is
  // refused, as is an empty one.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  // KORVAT_SHM_PREFIX keeps parallel test runs apart; it goes after the namespace ("Local\").
  std::string full(name);
  if (const char* prefix = std::getenv("KORVAT_SHM_PREFIX"); prefix != nullptr && prefix[0] != '\0') {
    constexpr std::string_view LOCAL = "Local\\";
    const std::size_t at = full.starts_with(LOCAL) ? LOCAL.size() : 0;
    // With prefix "t1_", "Local\game" becomes "Local\t1_game" and "game" becomes "t1_game".
    full.insert(at, prefix);
  }
  HANDLE handle = ::OpenFileMappingA(FILE_MAP_READ, FALSE, full.c_str());
  if (handle == nullptr) return std::nullopt;
  auto state = std::make_unique<FileMapping::State>();
  state->handle = handle;
  return FileMapping(std::move(state));
}

std::optional<MappedView> map_view(const FileMapping& mapping) {
  if (!mapping.state_) return std::nullopt;
  // Offset 0 and length 0 map the whole mapping from its start.
  void* base = ::MapViewOfFile(mapping.state_->handle, FILE_MAP_READ, 0, 0, 0);
  if (base == nullptr) return std::nullopt;
  auto state = std::make_unique<MappedView::State>();
  state->base = base;
  return MappedView(std::move(state));
}

std::optional<std::size_t> query_region_size(const MappedView& view) {
  if (!view.state_ || view.state_->base == nullptr) return std::nullopt;
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(view.state_->base, &info, sizeof info) == 0) return std::nullopt;
  // RegionSize counts the pages from the base that share its attributes, so it is a whole number
  // of pages.
  return static_cast<std::size_t>(info.RegionSize);
}

// A mapping keeps its size for life, and while this handle is open its name names it: a game
// that comes back opens the same mapping again.
MappingState mapping_state(const FileMapping&, const MappedView&, std::size_t) {
  return MappingState::Current;
}

bool view_lost_bytes(const MappedView&) { return false; }

}  // namespace korvat::platform
