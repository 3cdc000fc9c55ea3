/*
 * Builds the user-facing text of an ApiError and the short name of each error kind for logs.
 */
#include "korvat_client/api_error.h"

namespace korvat::korvat_client {

std::string ApiError::to_string() const {
  switch (kind_) {
    // The Unauthorized text is fixed; any payload text is ignored.
    case Kind::Unauthorized: return "Invalid email or password";
    case Kind::RateLimited: return fmt::format("Rate limited: {}", text_);
    case Kind::Server: return fmt::format("Server error: {}", text_);
    case Kind::Network: return fmt::format("Network error: {}", text_);
    case Kind::Data: return fmt::format("Data error: {}", text_);
  }
  // Reached only for a Kind value outside the five enumerators, for example one made by a cast.
  // Then the bare text is returned.
  return text_;
}

std::string_view kind_name(ApiError::Kind kind) {
  switch (kind) {
    case ApiError::Kind::Unauthorized: return "Unauthorized";
    case ApiError::Kind::RateLimited: return "RateLimited";
    case ApiError::Kind::Server: return "Server";
    case ApiError::Kind::Network: return "Network";
    case ApiError::Kind::Data: return "Data";
  }
  // Like to_string, this handles a Kind value outside the enumerators, here by returning "?".
  return "?";
}

}  // namespace korvat::korvat_client
