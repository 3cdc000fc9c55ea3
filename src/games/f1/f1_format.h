#pragma once
// The two UDP packet formats the reader understands and the packet header they share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "recorder/session_types.h"

namespace korvat::games::f1 {

enum class TeamIdWidth : std::uint8_t { Bits8, Bits16 };

struct F1Format {
  std::uint16_t packet_format;
  std::string_view sim_id;
  std::string_view display_name;
  recorder::GameKind game;
  std::size_t cars;
  std::size_t session_length;
  std::size_t motion_stride;
  std::size_t motion_angles_offset;
  std::size_t participants_stride;
  std::size_t team_id_offset;
  TeamIdWidth team_id_width;
  std::size_t car_telemetry_stride;
  std::size_t tyres_pressure_offset;
  std::size_t car_status_stride;
  std::size_t network_paused_offset;
  bool reads_packet_16;
};

inline constexpr F1Format F1_FORMAT_2025{2025, "f125", "F1 2025", recorder::GameKind::F1_25,
                                         22, 753, 60, 48, 57, 3, TeamIdWidth::Bits8,
                                         60, 40, 55, 54, false};
inline constexpr F1Format F1_FORMAT_2026{2026, "f126", "F1 2026", recorder::GameKind::F1_26,
                                         24, 926, 54, 42, 60, 5, TeamIdWidth::Bits16,
                                         59, 39, 59, 58, true};

// The row selected by a header's packetFormat, or null for an unsupported one.
const F1Format* find_format(std::uint16_t packet_format);

inline constexpr std::size_t HEADER_SIZE = 29;

namespace packet_id {
inline constexpr std::uint8_t MOTION = 0;
inline constexpr std::uint8_t SESSION = 1;
inline constexpr std::uint8_t LAP_DATA = 2;
inline constexpr std::uint8_t EVENT = 3;
inline constexpr std::uint8_t PARTICIPANTS = 4;
inline constexpr std::uint8_t CAR_TELEMETRY = 6;
inline constexpr std::uint8_t CAR_STATUS = 7;
inline constexpr std::uint8_t CAR_DAMAGE = 10;
inline constexpr std::uint8_t MOTION_EX = 13;
inline constexpr std::uint8_t PACKET_16 = 16;
}  // namespace packet_id

// Record strides that are the same in both formats.
inline constexpr std::size_t LAP_DATA_STRIDE = 57;
inline constexpr std::size_t CAR_DAMAGE_STRIDE = 46;
inline constexpr std::size_t PACKET_16_STRIDE = 10;

struct F1Header {
  std::uint16_t packet_format = 0;
  std::uint8_t packet_version = 0;
  std::uint8_t packet_id = 0;
  std::uint64_t session_uid = 0;
  double session_time = 0;
  std::uint32_t frame_identifier = 0;
  std::uint8_t player_car_index = 0;
};

// The header of a datagram of at least HEADER_SIZE bytes; nothing for a shorter one.
std::optional<F1Header> decode_header(std::span<const std::uint8_t> datagram);

// The length below which a datagram of that kind is ignored whole; nothing for a kind that is
// not read under `format`.
std::optional<std::size_t> minimum_length(const F1Format& format, std::uint8_t packet_id);

// Where the player's record of a kind starts in the datagram.
std::size_t record_offset(const F1Format& format, std::uint8_t packet_id, std::uint8_t car_index);

}  // namespace korvat::games::f1
