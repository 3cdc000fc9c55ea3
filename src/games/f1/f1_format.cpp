/*
 * Selects a format row from a header's packetFormat and supplies the header decode, the per-kind
 * minimum lengths and the player's record offsets that copy_packet_fields checks and reads with.
 * Lengths and offsets are built from the row's strides and car count, so the 2025 and 2026 layouts
 * differ only through the row.
 */
#include "games/f1/f1_format.h"

#include "games/f1/byte_reader.h"

namespace korvat::games::f1 {

const F1Format* find_format(std::uint16_t packet_format) {
  if (packet_format == F1_FORMAT_2025.packet_format) return &F1_FORMAT_2025;
  if (packet_format == F1_FORMAT_2026.packet_format) return &F1_FORMAT_2026;
  return nullptr;
}

std::optional<F1Header> decode_header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < HEADER_SIZE) return std::nullopt;
  const ByteReader r(datagram);
  F1Header h;
  h.packet_format = r.u16(0);
  h.packet_version = r.u8(5);
  h.packet_id = r.u8(6);
  h.session_uid = r.u64(7);
  h.session_time = static_cast<double>(r.f32(15));
  h.frame_identifier = r.u32(19);
  h.player_car_index = r.u8(27);
  return h;
}

// Each minimum covers every car's record after the header: Lap Data needs 22 × 57 + 31 = 1285
// bytes in 2025 and 24 × 57 + 31 = 1399 in 2026.
std::optional<std::size_t> minimum_length(const F1Format& f, std::uint8_t id) {
  switch (id) {
    case packet_id::MOTION: return f.cars * f.motion_stride + 29;
    case packet_id::SESSION: return f.session_length;
    case packet_id::LAP_DATA: return f.cars * LAP_DATA_STRIDE + 31;
    case packet_id::EVENT: return 45;
    case packet_id::PARTICIPANTS: return f.cars * f.participants_stride + 30;
    case packet_id::CAR_TELEMETRY: return f.cars * f.car_telemetry_stride + 32;
    case packet_id::CAR_STATUS: return f.cars * f.car_status_stride + 29;
    case packet_id::CAR_DAMAGE: return f.cars * CAR_DAMAGE_STRIDE + 29;
    case packet_id::MOTION_EX: return 273;
    case packet_id::PACKET_16:
      // Only the 2026 row reads this kind; under 2025 it gets nothing and the datagram is
      // rejected.
      if (f.reads_packet_16) return f.cars * PACKET_16_STRIDE + 29;
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::size_t record_offset(const F1Format& f, std::uint8_t id, std::uint8_t car) {
  const std::size_t index = car;
  switch (id) {
    case packet_id::MOTION: return HEADER_SIZE + index * f.motion_stride;
    case packet_id::LAP_DATA: return HEADER_SIZE + index * LAP_DATA_STRIDE;
    // Participants records start one byte after the header: car 2 in 2025 begins at 29 + 1 + 2 ×
    // 57 = 144.
    case packet_id::PARTICIPANTS: return HEADER_SIZE + 1 + index * f.participants_stride;
    case packet_id::CAR_TELEMETRY: return HEADER_SIZE + index * f.car_telemetry_stride;
    case packet_id::CAR_STATUS: return HEADER_SIZE + index * f.car_status_stride;
    case packet_id::CAR_DAMAGE: return HEADER_SIZE + index * CAR_DAMAGE_STRIDE;
    case packet_id::PACKET_16: return HEADER_SIZE + index * PACKET_16_STRIDE;
    default: return HEADER_SIZE;  // the other kinds are read at fixed offsets
  }
}

}  // namespace korvat::games::f1
