#pragma once
// The error of every service call, and the result type that carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"

namespace korvat::korvat_client {

class ApiError {
 public:
  enum class Kind : std::uint8_t { Unauthorized, RateLimited, Server, Network, Data };

  static ApiError unauthorized() { return ApiError(Kind::Unauthorized, {}); }
  static ApiError rate_limited(std::string text) { return ApiError(Kind::RateLimited, std::move(text)); }
  static ApiError server(std::string text) { return ApiError(Kind::Server, std::move(text)); }
  static ApiError network(std::string text) { return ApiError(Kind::Network, std::move(text)); }
  static ApiError data(std::string text) { return ApiError(Kind::Data, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload text; empty for Unauthorized.
  const std::string& text() const { return text_; }
  // "Invalid email or password", "Rate limited: {}", "Server error: {}", "Network error: {}",
  // "Data error: {}".
  std::string to_string() const;

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

std::string_view kind_name(ApiError::Kind kind);

// Either the value of a service call or its ApiError.
template <class T>
using ApiResult = BasicResult<T, ApiError>;

}  // namespace korvat::korvat_client

template <>
struct fmt::formatter<korvat::korvat_client::ApiError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvat::korvat_client::ApiError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
