/*
 * Declares is_game_enabled on its own, with config/settings.h's signature.
 */
#pragma once
#include <string_view>
namespace korvat::config {
bool is_game_enabled(std::string_view game_id);
}
