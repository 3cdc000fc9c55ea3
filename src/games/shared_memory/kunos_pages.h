#pragma once
// The pages of the Assetto Corsa family: their sizes, the fields that tell Assetto Corsa and
// Assetto Corsa Competizione apart (both publish the same three mappings), and the fields the
// collectors read, by published name where the game publishes one.
#include <array>
#include <cstdint>

#include "games/shared_memory/page_field.h"

namespace korvat::games::shared_memory::kunos_pages {

inline constexpr std::size_t AC_PHYSICS_SIZE = 296;
inline constexpr std::size_t AC_GRAPHICS_SIZE = 284;
inline constexpr std::size_t STATIC_SIZE = 692;
inline constexpr std::size_t ACC_PHYSICS_SIZE = 568;
inline constexpr std::size_t ACC_GRAPHICS_SIZE = 1'412;
inline constexpr std::size_t ACE_PHYSICS_SIZE = 800;
inline constexpr std::size_t ACE_GRAPHICS_SIZE = 4'900;
inline constexpr std::size_t ACE_STATIC_SIZE = 208;

// Graphics page: 0 while the game is in its menus.
inline constexpr Field<std::int32_t> graphics_status{4};
// Static page: first UTF-16 unit of the car model, of the dry tyre name, and the track spline
// length (only the Competizione layout fills the tyre name and leaves the length 0).
inline constexpr Field<std::uint16_t> static_car_model_first_unit{68};
inline constexpr Field<std::uint16_t> static_dry_tyre_name_first_unit{688};
inline constexpr Field<float> static_track_spline_length{520};

static_assert(fields_fit(AC_GRAPHICS_SIZE, graphics_status));
static_assert(fields_fit(STATIC_SIZE, static_car_model_first_unit,
                         static_dry_tyre_name_first_unit, static_track_spline_length));

using Vec3 = std::array<float, 3>;
using Wheels = std::array<float, 4>;  // front left, front right, rear left, rear right
using Utf16Text33 = std::array<std::uint16_t, 33>;
using Utf16Text15 = std::array<std::uint16_t, 15>;

// Assetto Corsa physics page (also the first 296 bytes of Competizione's).
namespace ac_physics {
inline constexpr Field<float> gas{4};
inline constexpr Field<float> brake{8};
inline constexpr Field<float> fuel{12};
inline constexpr Field<std::int32_t> gear{16};
inline constexpr Field<std::int32_t> rpms{20};
inline constexpr Field<float> steerAngle{24};
inline constexpr Field<float> speedKmh{28};
inline constexpr Field<Vec3> velocity{32};
inline constexpr Field<Wheels> wheelSlip{56};
inline constexpr Field<Wheels> wheelsPressure{88};
inline constexpr Field<Wheels> tyreCoreTemperature{152};
inline constexpr Field<Wheels> suspensionTravel{184};
inline constexpr Field<float> drs{200};
inline constexpr Field<float> heading{208};
inline constexpr Field<float> pitch{212};
inline constexpr Field<float> roll{216};
inline constexpr Field<std::array<float, 5>> carDamage{224};
inline constexpr Field<std::int32_t> numberOfTyresOut{244};
inline constexpr Field<std::array<float, 2>> rideHeight{268};
inline constexpr Field<float> turboBoost{276};
inline constexpr Field<float> airTemp{288};
inline constexpr Field<float> roadTemp{292};
static_assert(fields_fit(AC_PHYSICS_SIZE, gas, brake, fuel, gear, rpms, steerAngle, speedKmh,
                         velocity, wheelSlip, wheelsPressure, tyreCoreTemperature,
                         suspensionTravel, drs, heading, pitch, roll, carDamage,
                         numberOfTyresOut, rideHeight, turboBoost, airTemp, roadTemp));
}  // namespace ac_physics

// Assetto Corsa graphics page (Competizione's begins with the same fields up to 252).
namespace ac_graphics {
inline constexpr std::int32_t STATUS_LIVE = 2;
inline constexpr std::int32_t STATUS_PAUSE = 3;
inline constexpr Field<std::int32_t> packetId{0};
inline constexpr Field<std::int32_t> status{4};
inline constexpr Field<std::int32_t> session{8};
inline constexpr Field<std::int32_t> completedLaps{132};
inline constexpr Field<std::int32_t> iCurrentTime{140};
inline constexpr Field<std::int32_t> iLastTime{144};
inline constexpr Field<float> distanceTraveled{156};
inline constexpr Field<std::int32_t> isInPit{160};
inline constexpr Field<std::int32_t> currentSectorIndex{164};
inline constexpr Field<std::int32_t> lastSectorTime{168};
inline constexpr Field<Utf16Text33> tyreCompound{176};
inline constexpr Field<float> normalizedCarPosition{248};
inline constexpr Field<Vec3> carCoordinates{252};
inline constexpr Field<float> penaltyTime{264};
inline constexpr Field<std::int32_t> flag{268};
inline constexpr Field<std::int32_t> isInPitLane{276};
static_assert(fields_fit(AC_GRAPHICS_SIZE, packetId, status, session, completedLaps,
                         iCurrentTime, iLastTime, distanceTraveled, isInPit,
                         currentSectorIndex, lastSectorTime, tyreCompound,
                         normalizedCarPosition, carCoordinates, penaltyTime, flag, isInPitLane));
static_assert(status.offset == graphics_status.offset);
}  // namespace ac_graphics

// The static page of both games.
namespace ac_static {
inline constexpr Field<Utf16Text15> smVersion{0};
inline constexpr Field<Utf16Text33> carModel{68};
inline constexpr Field<Utf16Text33> track{134};
inline constexpr Field<std::int32_t> sectorCount{400};
inline constexpr Field<float> maxFuel{416};
inline constexpr Field<float> airTemp{456};
inline constexpr Field<float> roadTemp{460};
inline constexpr Field<float> trackSPlineLength{520};
inline constexpr Field<Utf16Text33> trackConfiguration{524};
static_assert(fields_fit(STATIC_SIZE, smVersion, carModel, track, sectorCount, maxFuel, airTemp,
                         roadTemp, trackSPlineLength, trackConfiguration));
static_assert(carModel.offset == static_car_model_first_unit.offset);
static_assert(trackSPlineLength.offset == static_track_spline_length.offset);
}  // namespace ac_static

// Fields that only the larger Competizione pages carry.
namespace acc_physics {
inline constexpr Field<float> clutch{364};
inline constexpr Field<std::int32_t> isAIControlled{416};
inline constexpr Field<float> brakeBias{564};
static_assert(fields_fit(ACC_PHYSICS_SIZE, clutch, isAIControlled, brakeBias));
}  // namespace acc_physics

namespace acc_graphics {
inline constexpr std::size_t CARS = 60;
inline constexpr Field<std::int32_t> activeCars{252};
inline constexpr Field<std::array<Vec3, CARS>> carCoordinates{256};
inline constexpr Field<std::array<std::int32_t, CARS>> carID{976};
inline constexpr Field<std::int32_t> playerCarID{1216};
inline constexpr Field<std::int32_t> isInPitLane{1236};
inline constexpr Field<std::int32_t> sessionIndex{1320};
inline constexpr Field<std::int32_t> isValidLap{1408};
static_assert(fields_fit(ACC_GRAPHICS_SIZE, activeCars, carCoordinates, carID, playerCarID,
                         isInPitLane, sessionIndex, isValidLap));
}  // namespace acc_graphics

// Assetto Corsa EVO: texts are 33-byte UTF-8 fields.
namespace ace_physics {
inline constexpr Field<float> throttle{4};
inline constexpr Field<float> brake{8};
inline constexpr Field<float> fuel{12};
inline constexpr Field<std::int32_t> gear{16};
inline constexpr Field<std::int32_t> rpm{20};
inline constexpr Field<float> steering{24};
inline constexpr Field<float> speedKmh{28};
inline constexpr Field<Vec3> velocity{32};
inline constexpr Field<Wheels> wheelSlip{56};
inline constexpr Field<Wheels> tyrePressure{88};
inline constexpr Field<Wheels> suspensionTravel{184};
inline constexpr Field<float> drsPosition{200};
inline constexpr Field<float> heading{208};
inline constexpr Field<float> pitch{212};
inline constexpr Field<float> roll{216};
inline constexpr Field<float> aeroDamage{224};
inline constexpr Field<float> engineDamage{240};
inline constexpr Field<std::int32_t> tyresOut{244};
inline constexpr Field<float> rideHeightFront{268};
inline constexpr Field<float> rideHeightRear{272};
inline constexpr Field<float> turboBoost{276};
inline constexpr Field<float> airTemp{288};
inline constexpr Field<float> roadTemp{292};
inline constexpr Field<std::int32_t> drsAvailable{340};
inline constexpr Field<std::int32_t> drsEnabled{344};
inline constexpr Field<Wheels> brakeTemp{348};
inline constexpr Field<float> clutch{364};
inline constexpr Field<Wheels> tyreTempInner{368};
inline constexpr Field<Wheels> tyreTempMiddle{384};
inline constexpr Field<Wheels> tyreTempOuter{400};
inline constexpr Field<float> brakeBias{564};
inline constexpr Field<Wheels> suspensionDamage{680};
static_assert(fields_fit(ACE_PHYSICS_SIZE, throttle, brake, fuel, gear, rpm, steering, speedKmh,
                         velocity, wheelSlip, tyrePressure, suspensionTravel, drsPosition,
                         heading, pitch, roll, aeroDamage, engineDamage, tyresOut,
                         rideHeightFront, rideHeightRear, turboBoost, airTemp, roadTemp,
                         drsAvailable, drsEnabled, brakeTemp, clutch, tyreTempInner,
                         tyreTempMiddle, tyreTempOuter, brakeBias, suspensionDamage));
}  // namespace ace_physics

namespace ace_graphics {
inline constexpr std::size_t CARS = 60;
using CarId = std::array<std::uint64_t, 2>;
inline constexpr Field<std::int32_t> packetId{0};
inline constexpr Field<std::int32_t> status{4};
inline constexpr Field<CarId> playerCarId{24};
inline constexpr Field<std::uint8_t> drsAvailableFlag{53};
inline constexpr Field<float> handBrake{84};
inline constexpr Field<std::int32_t> currentLapTime{188};
inline constexpr CharField<33> tyreCompoundFrontLeft{256};
inline constexpr CharField<33> tyreCompoundFrontRight{512};
inline constexpr CharField<33> tyreCompoundRearLeft{801};
inline constexpr CharField<33> tyreCompoundRearRight{1057};
inline constexpr Field<float> lapPosition{1244};
inline constexpr Field<std::uint8_t> drsActiveFlag{1902};
inline constexpr Field<std::int32_t> completedLaps{2384};
inline constexpr Field<std::int32_t> lastLapTime{2396};
inline constexpr Field<std::int32_t> flag{2404};
inline constexpr Field<std::int32_t> penalty{2464};
inline constexpr Field<std::uint8_t> invalidationFlag{2849};
inline constexpr CharField<33> carModel{3086};
inline constexpr Field<std::uint8_t> lapValidFlag{3121};
inline constexpr Field<std::array<Vec3, CARS>> carCoordinates{3124};
inline constexpr Field<float> fuelCapacity{3928};
inline constexpr Field<std::array<CarId, CARS>> carIds{3940};
static_assert(fields_fit(ACE_GRAPHICS_SIZE, packetId, status, playerCarId, drsAvailableFlag,
                         handBrake, currentLapTime, tyreCompoundFrontLeft,
                         tyreCompoundFrontRight, tyreCompoundRearLeft, tyreCompoundRearRight,
                         lapPosition, drsActiveFlag, completedLaps, lastLapTime, flag, penalty,
                         invalidationFlag, carModel, lapValidFlag, carCoordinates, fuelCapacity,
                         carIds));
}  // namespace ace_graphics

namespace ace_static {
inline constexpr Field<std::int32_t> sessionType{32};
inline constexpr Field<float> airTemp{76};
inline constexpr Field<float> roadTemp{80};
inline constexpr CharField<33> track{136};
inline constexpr CharField<33> trackConfiguration{169};
inline constexpr Field<float> trackLength{204};
static_assert(fields_fit(ACE_STATIC_SIZE, sessionType, airTemp, roadTemp, track,
                         trackConfiguration, trackLength));
}  // namespace ace_static

}  // namespace korvat::games::shared_memory::kunos_pages
