#pragma once
// Makes the flushes of one folder's entries to disk fail, as a disk that reports an error for
// them does, while everything else about the folder works.
#include <filesystem>

namespace korvat::testing {

class FailingFolderSync {
 public:
  // From the `first`-th flush of `dir` on (1: the next one), each fails with an I/O error.
  FailingFolderSync(const std::filesystem::path& dir, int first);
  ~FailingFolderSync();
  FailingFolderSync(const FailingFolderSync&) = delete;
  FailingFolderSync& operator=(const FailingFolderSync&) = delete;

  // False when this system offers no way to make them fail (the test then has nothing to show).
  bool armed() const { return armed_; }
  // How many flushes of the folder failed so far.
  int failed() const;

 private:
  bool armed_ = false;
};

}  // namespace korvat::testing
