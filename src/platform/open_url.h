#pragma once
// Opens a URL with the user's default handler, without waiting for it to finish.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvat::platform {

// Told, on another thread and at most once, that a handler which started then failed (a launcher
// that found no browser); the text says how, never with the address.
using LateFailure = std::function<void(const std::string& why)>;

// Success once the handler has been started; the error says why none could be.
Status open_url(std::string_view url, LateFailure late_failure = {});

}  // namespace korvat::platform
