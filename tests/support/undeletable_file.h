#pragma once
// Keeps a file from being deleted while it lives, as another program holding it open does on
// Windows. Reading it still works.
#include <filesystem>

namespace korvat::testing {

class UndeletableFile {
 public:
  explicit UndeletableFile(std::filesystem::path path);
  ~UndeletableFile() { release(); }
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;

  // False when this system offers no way to hold the file (the test then has nothing to show).
  bool held() const { return held_; }
  // From now on the file can be deleted again.
  void release();

 private:
  std::filesystem::path path_;
  bool held_ = false;
  void* handle_ = nullptr;  // Windows: the handle that holds the file open
};

}  // namespace korvat::testing
