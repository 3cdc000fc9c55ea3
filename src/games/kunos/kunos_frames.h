#pragma once
// What the Assetto Corsa and Competizione processors read from their pages besides laps: the
// track and layout names, session types, track lengths, lap headers and frame columns.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "games/shared_memory/page_field.h"
#include "recorder/session_types.h"
#include "recorder/telemetry_frame.h"

namespace korvat::games::kunos_collector {

using shared_memory::PageBytes;

// The three pages one poll reads; for Competizione the physics and graphics pages are the
// larger views.
struct KunosPages {
  PageBytes physics;
  PageBytes graphics;
  PageBytes static_page;
};

struct TrackLayout {
  std::string track;
  std::string layout;
  bool operator==(const TrackLayout&) const = default;
};

// The track text split at its first " - " (else " / "), both parts trimmed; a layout "default"
// (any case) is empty, and an empty layout comes from the configuration text by the same rule.
TrackLayout split_track_and_layout(std::string_view track, std::string_view configuration);
// Assetto Corsa's track and layout from the static page.
TrackLayout ac_track_layout(PageBytes static_page);

// 0 practice, 1 qualify, 2 race, 3 practice, 4 time_attack, anything else practice.
recorder::SessionType ac_session_type(std::int32_t session);

struct TrackLength {
  std::string_view id;
  float metres;
};
extern const std::array<TrackLength, 25> ACC_TRACK_LENGTHS;
// The length of the Competizione track whose id is the whole text, in any ASCII case.
std::optional<float> acc_track_length(std::string_view track);

std::string ac_car_model(PageBytes static_page);
// The whole track text of the static page.
std::string ac_track_text(PageBytes static_page);

recorder::LapHeader ac_lap_header(const KunosPages& pages);
// `lap_distance` is the track length when the track is not in the table.
recorder::LapHeader acc_lap_header(const KunosPages& pages, float lap_distance);

// Columns both games fill from the same fields.
void fill_kunos_inputs(recorder::TelemetryFrame& frame, const KunosPages& pages);
void fill_kunos_wheels(recorder::TelemetryFrame& frame, const KunosPages& pages);

// An Assetto Corsa frame at position p; a held frame past half the lap is at distance 0.
void fill_ac_frame(recorder::TelemetryFrame& frame, const KunosPages& pages, double p, bool held);
// A Competizione frame at position p, its distance measured from `base`.
void fill_acc_frame(recorder::TelemetryFrame& frame, const KunosPages& pages, double p,
                    double base);

// (p - base) modulo 1, in [0, 1).
double distance_from_base(double p, double base);

}  // namespace korvat::games::kunos_collector
