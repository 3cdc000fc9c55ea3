#pragma once
// Read-only access to a named shared-memory mapping that another process (a game) created, in
// the three steps the system offers: open the mapping, map a view of all of it, ask the size of
// the mapped region.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace korvat::platform {

class MappedView;

// What became of a mapping since it was opened. Where another program can shrink an object
// that is mapped here, or remove its name and make a new object of that name, the view can
// end before its page does, or show a page that nobody writes any more. A read of bytes the
// object no longer has never ends the process: those bytes read as zero, and the view counts
// as shrunk from then on.
enum class MappingState {
  Current,   // the name still refers to this object, which still holds `size` bytes
  Shrunk,    // the object holds fewer than `size` bytes now
  Replaced,  // the name refers to another object now, or to none
};

// An open handle of a named mapping.
class FileMapping {
 public:
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();  // closes the handle

  struct State;

 private:
  explicit FileMapping(std::unique_ptr<State> state);
  friend std::optional<FileMapping> open_file_mapping(std::string_view name);
  friend std::optional<MappedView> map_view(const FileMapping& mapping);
  friend MappingState mapping_state(const FileMapping& mapping, const MappedView& view,
                                    std::size_t size);
  std::unique_ptr<State> state_;
};

// A read-only view of a whole mapping; never written.
class MappedView {
 public:
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView();  // unmaps the view

  const std::byte* base() const;

  struct State;

 private:
  explicit MappedView(std::unique_ptr<State> state);
  friend std::optional<MappedView> map_view(const FileMapping& mapping);
  friend std::optional<std::size_t> query_region_size(const MappedView& view);
  friend MappingState mapping_state(const FileMapping& mapping, const MappedView& view,
                                    std::size_t size);
  friend bool view_lost_bytes(const MappedView& view);
  std::unique_ptr<State> state_;
};

// Opens the mapping of that name for reading; nothing when it does not exist or cannot be opened.
std::optional<FileMapping> open_file_mapping(std::string_view name);
// Maps all of the mapping, read-only.
std::optional<MappedView> map_view(const FileMapping& mapping);
// The size of the region that the view starts, in whole pages.
std::optional<std::size_t> query_region_size(const MappedView& view);

MappingState mapping_state(const FileMapping& mapping, const MappedView& view, std::size_t size);
// Whether a read of the view met bytes that the object no longer had.
bool view_lost_bytes(const MappedView& view);

}  // namespace korvat::platform
