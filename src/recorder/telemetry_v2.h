#pragma once
// The lap file: format byte 2, u32 LE header length, canonical CBOR LapHeader, Parquet frame table.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "recorder/session_types.h"
#include "recorder/telemetry_frame.h"

namespace korvat::recorder {

inline constexpr std::uint8_t LAP_FILE_FORMAT_VERSION = 2;
inline constexpr std::size_t LAP_FILE_BUFFER_CAPACITY = 256 * 1024;

// Canonical CBOR of the header; fails with "Failed to encode CBOR static header: {}".
Result<std::vector<std::uint8_t>> encode_lap_header(const LapHeader& header);
// Strict decoder of the header's canonical CBOR; the error reads
// "Failed to decode CBOR static header: {}".
Result<LapHeader> decode_lap_header(std::span<const std::uint8_t> bytes);

// Clears `out` and writes the whole lap file into it. On a header failure `out` is untouched.
Status encode_lap_file(const LapHeader& header, std::span<const TelemetryFrame> frames,
                       std::vector<std::uint8_t>& out);

// The header of a stored lap file, or nothing when it has none that can be read.
std::optional<LapHeader> read_lap_file_header(const std::filesystem::path& lap_file);

// What a stored lap file is, as far as sending it goes.
struct LapFileCheck {
  enum class Kind {
    Whole,        // format byte 2, a header that decodes, a frame table with its footer
    OtherFormat,  // another format byte (or none): sent whole, without a header
    Damaged,      // says it is format 2 and is not whole
    Unreadable,   // could not be read now (held by another program, a read error)
  };
  Kind kind = Kind::Unreadable;
  std::optional<LapHeader> header;  // when whole
  std::string problem;              // when damaged or unreadable; the format byte of another format
};

// The problem check_lap_file names for a file with nothing in it.
inline constexpr const char* EMPTY_LAP_FILE_PROBLEM = "an empty file";

// Checks a stored lap file: its format byte, its header and that its frame table runs from its
// leading "PAR1" to its footer and trailing "PAR1".
LapFileCheck check_lap_file(const std::filesystem::path& lap_file);

// The Parquet table of the frames alone ("PAR1" ... "PAR1"), appended to `out`.
Status write_frame_table(std::span<const TelemetryFrame> frames, std::vector<std::uint8_t>& out);

}  // namespace korvat::recorder
