/*
 * Fixed byte offsets into the Automobilista 2 mapping, each paired with the type that `read_field`
 * copies out of it. A field reads only its first element, so a per-participant array yields the
 * player's value. Nothing here reads memory: these are compile-time tables. The static_asserts at
 * the end stop the build if a listed field runs past SIZE, or if the tyre-compound array or the
 * sequence-number offset changes shape.
 */
#pragma once
// The Automobilista 2 page `$pcars2$` at version 14: the fields the agent reads, by published
// name. Participant and per-car arrays are read at index 0 (the player).
#include <array>
#include <cstdint>

#include "games/shared_memory/page_field.h"

namespace korvat::games::shared_memory::ams2_page {

// The smallest mapping `open_ams2_shared_memory` accepts, and the bound every field must end
// within. The last field, mClutchWear, ends at 20,680 + 4 = 20,684, leaving 16 bytes of slack.
inline constexpr std::size_t SIZE = 20'700;
inline constexpr std::uint32_t SUPPORTED_VERSION = 14;
inline constexpr std::uint32_t GAME_NOT_RUNNING = 0;
inline constexpr std::uint32_t GAME_PLAYING = 2;

using Vec3 = std::array<float, 3>;
using Wheels = std::array<float, 4>;  // front left, front right, rear left, rear right

inline constexpr Field<std::uint32_t> mVersion{0};
inline constexpr Field<std::uint32_t> mGameState{8};
inline constexpr Field<std::uint32_t> mSessionState{12};
// Twelve bytes (three floats) ending at 108, exactly where mCurrentLapDistance begins.
inline constexpr Field<Vec3> mWorldPosition{96};
inline constexpr Field<float> mCurrentLapDistance{108};
inline constexpr Field<std::uint32_t> mLapsCompleted{116};
inline constexpr Field<std::uint32_t> mCurrentLap{120};
inline constexpr Field<std::int32_t> mCurrentSector{124};
inline constexpr CharField<64> mTrackLocation{6576};
inline constexpr CharField<64> mTrackVariation{6640};
inline constexpr Field<float> mTrackLength{6704};
inline constexpr Field<std::uint8_t> mLapInvalidated{6712};
inline constexpr Field<float> mLastLapTime{6720};
inline constexpr Field<float> mCurrentTime{6724};
inline constexpr Field<float> mWorldFastestLapTime{6748};
inline constexpr Field<float> mWorldFastestSector1Time{6788};
inline constexpr Field<float> mWorldFastestSector2Time{6792};
inline constexpr Field<float> mWorldFastestSector3Time{6796};
inline constexpr Field<float> mFuelLevel{6840};
inline constexpr Field<float> mFuelCapacity{6844};
inline constexpr Field<float> mSpeed{6848};
inline constexpr Field<float> mRpm{6852};
inline constexpr Field<float> mBrake{6860};
inline constexpr Field<float> mThrottle{6864};
inline constexpr Field<float> mClutch{6868};
inline constexpr Field<float> mSteering{6872};
inline constexpr Field<std::int32_t> mGear{6876};
inline constexpr Field<float> mBoostAmount{6904};
inline constexpr Field<Vec3> mWorldVelocity{6932};
inline constexpr Field<std::array<std::uint32_t, 4>> mTerrain{7008};
inline constexpr Field<Wheels> mTyreSlipSpeed{7056};
inline constexpr Field<Wheels> mTyreGrip{7088};
inline constexpr Field<Wheels> mSuspensionDamage{7168};
inline constexpr Field<Wheels> mBrakeTempCelsius{7184};
inline constexpr Field<float> mAeroDamage{7284};
inline constexpr Field<float> mEngineDamage{7288};
inline constexpr Field<float> mAmbientTemperature{7292};
inline constexpr Field<float> mTrackTemperature{7296};
inline constexpr Field<float> mRainDensity{7300};
inline constexpr Field<float> mWindSpeed{7304};
inline constexpr Field<float> mWindDirectionX{7308};
inline constexpr Field<float> mWindDirectionY{7312};
// Its offset must stay a multiple of 4 (checked at the end). On a mapping whose start is 4-byte
// aligned, `load_counter` can then take its atomic path rather than the copy-and-fence fallback.
inline constexpr Field<std::uint32_t> mSequenceNumber{7320};
inline constexpr Field<Wheels> mSuspensionTravel{7340};
inline constexpr Field<Wheels> mSuspensionVelocity{7356};
inline constexpr Field<Wheels> mAirPressure{7372};
inline constexpr Field<float> mHandBrake{7404};
// The three sector arrays start 256 bytes apart (7,664 − 7,408), room for 64 floats each. A
// single-float field therefore reads only the first entry.
inline constexpr Field<float> mCurrentSector1Times{7408};
inline constexpr Field<float> mCurrentSector2Times{7664};
inline constexpr Field<float> mCurrentSector3Times{7920};
// One byte, the first entry of a per-participant array, unlike the single flag mLapInvalidated.
inline constexpr Field<std::uint8_t> mLapsInvalidated{9456};
inline constexpr Field<Vec3> mOrientations{10032};
// Car and class names sit 4,096 bytes apart, 64 entries of 64 chars. This field copies only the
// first name.
inline constexpr CharField<64> mCarNames{11056};
inline constexpr CharField<64> mCarClassNames{15152};
inline constexpr Field<float> mBrakeBias{19380};
// Four fixed 40-char names, 160 bytes in all, one per wheel in Wheels order; the size is asserted
// below.
inline constexpr Field<std::array<std::array<char, 40>, 4>> mTyreCompound{19388};
inline constexpr Field<float> mSnowDensity{20572};
inline constexpr Field<Wheels> mTyreTempLeft{20584};
inline constexpr Field<Wheels> mTyreTempCenter{20600};
inline constexpr Field<Wheels> mTyreTempRight{20616};
inline constexpr Field<std::uint32_t> mDrsState{20632};
inline constexpr Field<Wheels> mRideHeight{20636};
inline constexpr Field<float> mClutchTemp{20676};  // kelvin
inline constexpr Field<float> mClutchWear{20680};

// Only the fields listed here are checked. A new field must be added to this list, or a wrong
// offset past SIZE would compile and then read as zero at run time.
static_assert(fields_fit(SIZE, mVersion, mGameState, mSessionState, mWorldPosition,
                         mCurrentLapDistance, mLapsCompleted, mCurrentLap, mCurrentSector,
                         mTrackLocation, mTrackVariation, mTrackLength, mLapInvalidated,
                         mLastLapTime, mCurrentTime, mWorldFastestLapTime,
                         mWorldFastestSector1Time, mWorldFastestSector2Time,
                         mWorldFastestSector3Time, mFuelLevel, mFuelCapacity, mSpeed, mRpm, mBrake,
                         mThrottle, mClutch, mSteering, mGear, mBoostAmount, mWorldVelocity,
                         mTerrain, mTyreSlipSpeed, mTyreGrip, mSuspensionDamage,
                         mBrakeTempCelsius, mAeroDamage, mEngineDamage, mAmbientTemperature,
                         mTrackTemperature, mRainDensity, mWindSpeed, mWindDirectionX,
                         mWindDirectionY, mSequenceNumber, mSuspensionTravel,
                         mSuspensionVelocity, mAirPressure, mHandBrake, mCurrentSector1Times,
                         mCurrentSector2Times, mCurrentSector3Times, mLapsInvalidated,
                         mOrientations, mCarNames, mCarClassNames, mBrakeBias, mTyreCompound,
                         mSnowDensity, mTyreTempLeft, mTyreTempCenter, mTyreTempRight,
                         mDrsState, mRideHeight, mClutchTemp, mClutchWear));
static_assert(sizeof(decltype(mTyreCompound)::type) == 160);
// The alignment half of this check keeps `load_counter`'s atomic path reachable for the sequence
// number.
static_assert(mClutchWear.end() <= SIZE && mSequenceNumber.offset % 4 == 0);

}  // namespace korvat::games::shared_memory::ams2_page
