#include "games/shared_memory/page_text.h"

#include <algorithm>

#include "main/text.h"
#include "recorder/session_types.h"

namespace korvat::games::shared_memory {

std::string c_field_to_string(std::span<const char> field) {
  const auto end = std::find(field.begin(), field.end(), '\0');
  return recorder::to_valid_utf8(
      std::string_view(field.data(), static_cast<std::size_t>(end - field.begin())));
}

std::string join_names(std::string_view first, std::string_view second) {
  const std::string_view a = trim_white_space(first);
  const std::string_view b = trim_white_space(second);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append(" ").append(b);
  return joined;
}

}  // namespace korvat::games::shared_memory
