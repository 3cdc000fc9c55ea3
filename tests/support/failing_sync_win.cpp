#include "support/failing_sync.h"

namespace korvat::testing {

// Windows has no flush of a folder's entries to make fail: a rename is made durable by itself.
FailingFolderSync::FailingFolderSync(const std::filesystem::path&, int) {}
FailingFolderSync::~FailingFolderSync() = default;
int FailingFolderSync::failed() const { return 0; }

}  // namespace korvat::testing
