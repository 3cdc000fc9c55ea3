/*
 * Maps the game's numeric ids for tracks, formulas, teams, tyre compounds, session types, weather
 * and surfaces to the names and values the recorder keeps. The id and name tables sit in an
 * unnamed namespace and are reachable only through the spans defined below. The mapping functions
 * keep no state, so any of them can be called in any order.
 */
#include "games/f1/f1_tables.h"

namespace korvat::games::f1 {
namespace {

// Entries stay in ascending id order, as the header's note on F1_TRACKS says; ids left out of the
// list, such as 1 or 8, get no name here.
constexpr NamedId TRACKS[] = {
    {0, "Melbourne"},  {2, "Shanghai"},     {3, "Sakhir"},      {4, "Catalunya"},
    {5, "Monaco"},     {6, "Montreal"},     {7, "Silverstone"}, {9, "Hungaroring"},
    {10, "Spa"},       {11, "Monza"},       {12, "Singapore"},  {13, "Suzuka"},
    {14, "Abu Dhabi"}, {15, "Texas"},       {16, "Brazil"},     {17, "Austria"},
    {19, "Mexico"},    {20, "Baku"},        {26, "Zandvoort"},  {27, "Imola"},
    {29, "Jeddah"},    {30, "Miami"},       {31, "Las Vegas"},  {32, "Losail"},
    {39, "Silverstone (Reverse)"},          {40, "Austria (Reverse)"},
    {41, "Zandvoort (Reverse)"},            {42, "Madrid"},
};

constexpr NamedId FORMULAS[] = {
    {0, "F1 Modern"},  {1, "F1 Classic"}, {2, "F2"},      {3, "F1 Generic"},     {4, "F1 Beta"},
    {6, "F1 Esports"}, {8, "F1 World"},   {9, "F1 Elimination"}, {13, "F1 26"},
};

// Ids are far from dense, so a new team goes in at its id's place to keep the ascending order the
// header notes.
constexpr NamedId TEAMS[] = {
    {0, "Mercedes"},
    {1, "Ferrari"},
    {2, "Red Bull Racing"},
    {3, "Williams"},
    {4, "Aston Martin"},
    {5, "Alpine"},
    {6, "RB"},
    {7, "Haas"},
    {8, "McLaren"},
    {9, "Sauber"},
    {41, "F1 Generic"},
    {104, "F1 Custom Team"},
    {129, "Konnersport"},
    {142, "APXGP '24"},
    {154, "APXGP '25"},
    {155, "Konnersport '24"},
    {158, "ART GP '24"},
    {159, "Campos '24"},
    {160, "Rodin Motorsport '24"},
    {161, "AIX Racing '24"},
    {162, "DAMS '24"},
    {163, "Hitech '24"},
    {164, "MP Motorsport '24"},
    {165, "Prema '24"},
    {166, "Trident '24"},
    {167, "Van Amersfoort Racing '24"},
    {168, "Invicta '24"},
    {185, "Mercedes '24"},
    {186, "Ferrari '24"},
    {187, "Red Bull Racing '24"},
    {188, "Williams '24"},
    {189, "Aston Martin '24"},
    {190, "Alpine '24"},
    {191, "RB '24"},
    {192, "Haas '24"},
    {193, "McLaren '24"},
    {194, "Sauber '24"},
    {465, "ART GP '25"},
    {466, "Campos '25"},
    {467, "Rodin Motorsport '25"},
    {468, "AIX Racing '25"},
    {469, "DAMS '25"},
    {470, "Hitech '25"},
    {471, "MP Motorsport '25"},
    {472, "Prema '25"},
    {473, "Trident '25"},
    {474, "Van Amersfoort Racing '25"},
    {475, "Invicta '25"},
    {476, "Mercedes '26"},
    {477, "Ferrari '26"},
    {478, "Red Bull Racing '26"},
    {479, "Williams '26"},
    {480, "Aston Martin '26"},
    {481, "Alpine '26"},
    {482, "RB '26"},
    {483, "Haas '26"},
    {484, "McLaren '26"},
    {485, "Audi '26"},
    {486, "Cadillac '26"},
};

}  // namespace

const std::span<const NamedId> F1_TRACKS{TRACKS};
const std::span<const NamedId> F1_FORMULAS{FORMULAS};
const std::span<const NamedId> F1_TEAMS{TEAMS};

// Several slots share the name "Wet", so a name does not lead back to a single compound id.
const std::array<std::string_view, 16> F1_TYRE_COMPOUNDS = {
    "Inter", "Wet", "Dry", "Wet", "Super Soft", "Soft", "Medium", "Hard",
    "Wet",   "C5",  "C4",  "C3",  "C2",         "C1",   "C0",     "C6",
};

std::string_view tyre_compound_name(std::uint8_t id) {
  // Ids below 7 would make the subtraction wrap to a huge size_t, so they return empty first; an
  // id of 16 gives index 9, "C5", and 23 or more runs past the 16 slots and also returns empty.
  if (id < FIRST_TYRE_COMPOUND) return {};
  const std::size_t index = id - FIRST_TYRE_COMPOUND;
  return index < F1_TYRE_COMPOUNDS.size() ? F1_TYRE_COMPOUNDS[index] : std::string_view();
}

// Consecutive id ranges fold into the recorder's session kinds: 3 is Practice, 10 is Qualify, 16
// is Race, 18 (SESSION_TYPE_TIME_TRIAL) is TimeAttack, and 0 or anything above 18 is Unknown.
recorder::SessionType map_session_type(std::uint8_t t) {
  using recorder::SessionType;
  if (t >= 1 && t <= 4) return SessionType::Practice;
  if (t >= 5 && t <= 14) return SessionType::Qualify;
  if (t >= 15 && t <= 17) return SessionType::Race;
  if (t == 18) return SessionType::TimeAttack;
  return SessionType::Unknown;
}

float rain_density(std::uint8_t weather) {
  switch (weather) {
    case 3: return 0.25f;
    case 4: return 0.75f;
    case 5: return 1.0f;
    default: return 0.0f;
  }
}

bool is_off_track_surface(std::uint8_t s) { return s >= 3 && s <= 8; }

}  // namespace korvat::games::f1
