/*
 * Reports every game as enabled without reading any setting.
 */
#include "config/settings_interim.h"
namespace korvat::config {
bool is_game_enabled(std::string_view) { return true; }
}
