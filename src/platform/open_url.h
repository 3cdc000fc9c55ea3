#pragma once
// Opens a URL with the user's default handler, without waiting for it to finish.
#include <string_view>

#include "base/result.h"

namespace korvat::platform {

// Success once the handler has been started; the error says why none could be.
Status open_url(std::string_view url);

}  // namespace korvat::platform
