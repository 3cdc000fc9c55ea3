#pragma once
// Texts of game pages.
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace korvat::games::shared_memory {

// A char field up to its first NUL (all of it without one), as UTF-8 with invalid sequences
// replaced; not trimmed.
std::string c_field_to_string(std::span<const char> field);
template <std::size_t N>
std::string c_field_to_string(const std::array<char, N>& field) {
  return c_field_to_string(std::span<const char>(field));
}

// Both texts trimmed of surrounding white space, joined by one space; one alone when the other
// is empty.
std::string join_names(std::string_view first, std::string_view second);

}  // namespace korvat::games::shared_memory
