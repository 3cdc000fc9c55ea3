#include "platform/shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace korvat::platform {
namespace {

// A game can shrink its object while it is mapped here; touching a page past the object's new
// end raises SIGBUS. Every view is listed in a slot, and the handler puts zero pages in place
// of the rest of a view that faulted, so the read goes on, reads zeros, and the view is marked.
// A SIGBUS that a process sent gets what the disposition before the guard says, as if the guard
// were not there, and the guard stays. Any other fault is handed to an earlier handler, then
// ends the process as the default action does.
struct GuardSlot {
  std::atomic<bool> used{false};
  // Odd while the range is being changed: the handler reads begin and end of one range.
  std::atomic<std::uint32_t> version{0};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> lost{false};
};
// About half a second of a collector's turns at 60 Hz.
constexpr unsigned NAME_LOOK_EVERY = 32;
constexpr std::size_t GUARD_SLOTS = 64;
std::array<GuardSlot, GUARD_SLOTS> g_slots;
struct sigaction g_previous_bus {};
std::uintptr_t g_page_size = 4096;
std::once_flag g_guard_installed;

// Only the slot's owner writes it.
void set_range(GuardSlot& slot, std::uintptr_t begin, std::uintptr_t end) {
  const std::uint32_t version = slot.version.load(std::memory_order_relaxed);
  slot.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.begin.store(begin, std::memory_order_relaxed);
  slot.end.store(end, std::memory_order_relaxed);
  slot.version.store(version + 2, std::memory_order_release);
}

struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// One range as it was set, or none while it changes. A slot that changes now is not the one
// of a view being read, whose slot was set before the read began.
Range read_range(const GuardSlot& slot) {
  const std::uint32_t before = slot.version.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return {};
  const Range range{slot.begin.load(std::memory_order_relaxed), slot.end.load(std::memory_order_relaxed)};
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot.version.load(std::memory_order_relaxed) != before) return {};
  return range;
}

void set_default_bus_action() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void pass_on(int signal, siginfo_t* info, void* context, bool from_kernel) {
  const struct sigaction& previous = g_previous_bus;
  const bool siginfo = (previous.sa_flags & SA_SIGINFO) != 0;
  const bool handler = siginfo || (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN);
  if (siginfo) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
  } else if (handler) {
    previous.sa_handler(signal);
  }
  if (!from_kernel) {
    // A sent one is done with once handled or ignored; the default action ends the process,
    // the signal sent again and held until this handler returns.
    if (handler || previous.sa_handler == SIG_IGN) return;
    set_default_bus_action();
    ::raise(SIGBUS);
    return;
  }
  // A fault the guard does not take ends the process as the default action would, whatever was
  // there before (the kernel itself puts an ignored fault back to the default): the access runs
  // again on return and meets it. Returned to as it is, it would only fault again, for ever.
  set_default_bus_action();
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // The kernel's own reports carry a positive code; kill(), sigqueue() and the like one of 0 or
  // below, and no address, whatever the field holds. Of the kernel's, only an access to bytes
  // the object does not have can be a view's.
  const bool from_kernel = info != nullptr && info->si_code > 0;
  if (from_kernel && info->si_code == BUS_ADRERR) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_slots) {
      const Range range = read_range(slot);
      if (range.begin == 0 || address < range.begin || address >= range.end) continue;
      const std::uintptr_t page = address & ~(g_page_size - 1);
      void* zeros = ::mmap(reinterpret_cast<void*>(page), range.end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED) break;
      slot.lost.store(true, std::memory_order_release);
      errno = saved_errno;
      return;
    }
  }
  pass_on(signal, info, context, from_kernel);
  errno = saved_errno;
}

void install_guard() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous_bus);
}

GuardSlot* claim_slot(std::uintptr_t begin, std::uintptr_t end) {
  for (GuardSlot& slot : g_slots) {
    bool expected = false;
    if (!slot.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    slot.lost.store(false, std::memory_order_relaxed);
    set_range(slot, begin, end);
    return &slot;
  }
  return nullptr;
}

void release_slot(GuardSlot* slot) {
  set_range(*slot, 0, 0);
  slot->used.store(false, std::memory_order_release);
}

std::size_t whole_pages(std::size_t length) {
  const auto page = static_cast<std::size_t>(g_page_size);
  return (length + page - 1) / page * page;
}

}  // namespace

struct FileMapping::State {
  int fd = -1;
  std::string path;  // the object's name, to tell whether it still names this object
  unsigned checks_since_name_look = 0;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

struct MappedView::State {
  void* base = nullptr;
  std::size_t length = 0;
  GuardSlot* guard = nullptr;
  ~State() {
    if (base == nullptr) return;
    // Out of the list first: the range may be mapped again by anyone once it is unmapped.
    if (guard != nullptr) release_slot(guard);
    ::munmap(base, length);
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
  state->path = std::move(path);
  return FileMapping(std::move(state));
}

std::optional<MappedView> map_view(const FileMapping& mapping) {
  if (!mapping.state_) return std::nullopt;
  std::call_once(g_guard_installed, install_guard);
  struct stat st{};
  if (::fstat(mapping.state_->fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(st.st_size);
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, mapping.state_->fd, 0);
  if (base == MAP_FAILED) return std::nullopt;
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  GuardSlot* guard = claim_slot(begin, begin + whole_pages(length));
  if (guard == nullptr) {
    // Never a view that a shrinking object could turn into a crash.
    ::munmap(base, length);
    return std::nullopt;
  }
  auto state = std::make_unique<MappedView::State>();
  state->base = base;
  state->length = length;
  state->guard = guard;
  return MappedView(std::move(state));
}

std::optional<std::size_t> query_region_size(const MappedView& view) {
  if (!view.state_ || view.state_->base == nullptr) return std::nullopt;
  // The system reports whole pages, as Windows does for a mapping's region.
  return whole_pages(view.state_->length);
}

bool view_lost_bytes(const MappedView& view) {
  return view.state_ && view.state_->guard != nullptr &&
         view.state_->guard->lost.load(std::memory_order_acquire);
}

MappingState mapping_state(const FileMapping& mapping, const MappedView& view, std::size_t size) {
  if (!mapping.state_ || view_lost_bytes(view)) return MappingState::Shrunk;
  struct stat mapped{};
  if (::fstat(mapping.state_->fd, &mapped) != 0) return MappingState::Current;
  // Against the size the object had when it was mapped, when that was less: an object the
  // opener took as it was (its last page holds the layout) has not shrunk while it keeps it.
  const std::size_t needed = std::min(size, view.state_ ? view.state_->length : size);
  if (mapped.st_size < 0 || static_cast<std::uint64_t>(mapped.st_size) < needed)
    return MappingState::Shrunk;
  if (mapped.st_nlink == 0) return MappingState::Replaced;
  // A new object under the name while this one keeps a link elsewhere is rare; opening the name
  // costs more than the rest of a collector's turn, so it is looked at every so many checks.
  if (mapping.state_->checks_since_name_look++ % NAME_LOOK_EVERY != 0) return MappingState::Current;
  const int fd = ::shm_open(mapping.state_->path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? MappingState::Replaced : MappingState::Current;
  struct stat named{};
  const bool same = ::fstat(fd, &named) != 0 ||
                    (named.st_dev == mapped.st_dev && named.st_ino == mapped.st_ino);
  ::close(fd);
  return same ? MappingState::Current : MappingState::Replaced;
}

}  // namespace korvat::platform
