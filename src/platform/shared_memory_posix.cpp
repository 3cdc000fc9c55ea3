#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvat::platform {

struct FileMapping::State {
  int fd = -1;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

struct MappedView::State {
  void* base = nullptr;
  std::size_t length = 0;
  ~State() {
    if (base != nullptr) ::munmap(base, length);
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
  // The game's name is kept as it is ('\' and '$' included); a '/' would leave the namespace.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string path = "/";
  if (const char* prefix = std::getenv("KORVAT_SHM_PREFIX")) path += prefix;
  path += name;
  const int fd = ::shm_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  auto state = std::make_unique<FileMapping::State>();
  state->fd = fd;
  return FileMapping(std::move(state));
}

std::optional<MappedView> map_view(const FileMapping& mapping) {
  if (!mapping.state_) return std::nullopt;
  struct stat st{};
  if (::fstat(mapping.state_->fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(st.st_size);
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, mapping.state_->fd, 0);
  if (base == MAP_FAILED) return std::nullopt;
  auto state = std::make_unique<MappedView::State>();
  state->base = base;
  state->length = length;
  return MappedView(std::move(state));
}

std::optional<std::size_t> query_region_size(const MappedView& view) {
  if (!view.state_ || view.state_->base == nullptr) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  const auto p = static_cast<std::size_t>(page);
  // The system reports whole pages, as Windows does for a mapping's region.
  return (view.state_->length + p - 1) / p * p;
}

}  // namespace korvat::platform
