// The parts of durable file replacement that every platform shares.
#include "platform/durable_file.h"

#include "platform/file_system.h"

namespace korvat::platform {

DurableFile::DurableFile(DurableFile&&) noexcept = default;
// Discards this object's own uncommitted temporary file first, so assigning over an unfinished
// DurableFile deletes its temp rather than leaving it behind.
DurableFile& DurableFile::operator=(DurableFile&& o) noexcept {
  if (this != &o) {
    discard();
    handle_ = std::move(o.handle_);
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    in_place_ = o.in_place_;
  }
  return *this;
}

DurableFile::~DurableFile() { discard(); }

// commit() resets the handle once it has closed the file, so after that this removes nothing.
void DurableFile::discard() {
  if (handle_) {
    handle_.reset();
    (void)remove_file(temp_);
  }
}

Status DurableFile::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Any failure returns early, and the destructor then deletes a temporary file that was never
// renamed.
Status write_file_durably(const std::filesystem::path& target,
                          std::span<const std::uint8_t> bytes) {
  auto file = DurableFile::create(target);
  if (!file) return file.take_error();
  if (auto s = file->write(bytes); !s) return s;
  return file->commit();
}

}  // namespace korvat::platform
