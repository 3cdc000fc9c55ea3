#pragma once
// The installer inside the downloaded archive: its first entry, streamed out with every size
// and integrity check, since the archive comes from the network.
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace korvat::updater {

// Writes exactly `size_bytes` bytes of the archive's first entry to `destination` (created or
// replaced). Refuses an archive that cannot be read or has no entries, an encrypted entry or one
// of an unsupported method, an entry whose declared size is not `size_bytes`, one whose data
// turns out longer or shorter, and damaged data (the CRC-32 is always checked).
Status extract_installer(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         std::uint64_t size_bytes);

}  // namespace korvat::updater
