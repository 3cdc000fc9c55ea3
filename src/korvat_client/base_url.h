#pragma once
// The agent token travels only over https; plain http is allowed for a loopback host, which
// tests and local development need.
#include <string>
#include <string_view>

namespace korvat::korvat_client {

// The service the agent talks to when no other address is set.
inline constexpr const char* DEFAULT_SERVER_URL = "https://api.korvat.example";

// 127.0.0.0/8 in dotted decimal, ::1 (in brackets or not, any spelling) or "localhost".
bool is_loopback_host(std::string_view host);

// The host of a URL ("scheme://userinfo@host:port/path"), brackets of an IPv6 literal removed.
std::string url_host(std::string_view url);

// `url` without white space at its ends when its scheme is https or its host is loopback;
// otherwise logs an Error naming the URL and gives `default_url`.
std::string resolve_base_url_policy(std::string_view url, std::string_view default_url);

}  // namespace korvat::korvat_client
