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
  std::unique_ptr<State> state_;
};

// Opens the mapping of that name for reading; nothing when it does not exist or cannot be opened.
std::optional<FileMapping> open_file_mapping(std::string_view name);
// Maps all of the mapping, read-only.
std::optional<MappedView> map_view(const FileMapping& mapping);
// The size of the region that the view starts, in whole pages.
std::optional<std::size_t> query_region_size(const MappedView& view);

}  // namespace korvat::platform
