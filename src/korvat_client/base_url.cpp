/*
 * Decides whether a server URL may receive the agent token. It accepts the URL when its scheme is
 * https or its host is loopback. url_host extracts the host from the URL. is_loopback_host accepts
 * "localhost" in any letter case, a strict dotted-decimal 127.x.x.x address, or an IPv6 literal
 * whose value is ::1. resolve_base_url_policy trims the URL and returns it, or logs the refusal
 * and returns the default.
 */
#include "korvat_client/base_url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"
#include "korvat_client/client.h"
#include "runtime/log.h"

namespace korvat::korvat_client {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Lowers only ASCII A to Z by adding 32; other bytes are compared as they are.
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return l(x) == l(y);
         });
}

std::optional<unsigned> parse_decimal_octet(std::string_view part) {
  if (part.empty() || part.size() > 3) return std::nullopt;
  // "0" is accepted but "01" is refused.
  if (part.size() > 1 && part[0] == '0') return std::nullopt;  // no octal spellings
  unsigned v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Three digits allow up to 999; values above 255 are refused.
  return v <= 255 ? std::optional<unsigned>(v) : std::nullopt;
}

bool is_ipv4_loopback(std::string_view host) {
  std::array<unsigned, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = host.find('.');
    const std::string_view part = i < 3 ? host.substr(0, dot) : host;
    if (i < 3 && dot == std::string_view::npos) return false;
    auto v = parse_decimal_octet(part);
    if (!v) return false;
    octets[i] = *v;
    if (i < 3) host.remove_prefix(dot + 1);
  }
  // Only the first octet decides, but the other three must still be valid octets.
  return octets[0] == 127;
}

std::optional<std::uint16_t> parse_hex_group(std::string_view g) {
  if (g.empty() || g.size() > 4) return std::nullopt;
  std::uint16_t v = 0;
  for (char c : g) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // With at most four hex digits the value fits in 16 bits, so the cast loses nothing.
    v = static_cast<std::uint16_t>(v * 16 + d);
  }
  return v;
}

std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view s) {
  std::vector<std::uint16_t> out;
  // An empty side of "::" gives no groups. Any other empty group, as in a trailing colon or a
  // second "::", fails parse_hex_group.
  if (s.empty()) return out;
  while (true) {
    const auto colon = s.find(':');
    auto g = parse_hex_group(s.substr(0, colon));
    if (!g) return std::nullopt;
    out.push_back(*g);
    if (colon == std::string_view::npos) return out;
    s.remove_prefix(colon + 1);
  }
}

bool is_ipv6_loopback(std::string_view host) {
  std::vector<std::uint16_t> groups;
  if (const auto gap = host.find("::"); gap != std::string_view::npos) {
    auto head = parse_groups(host.substr(0, gap));
    auto tail = parse_groups(host.substr(gap + 2));
    // "::" stands for at least one zero group, so at most seven explicit groups are allowed.
    if (!head || !tail || head->size() + tail->size() > 7) return false;
    groups = *head;
    // Fills the gap with zeros up to 8 groups. For example, "::1" has an empty head and a tail of
    // [1]: seven zeros, then 1.
    groups.resize(8 - tail->size(), 0);
    groups.insert(groups.end(), tail->begin(), tail->end());
  } else {
    auto all = parse_groups(host);
    if (!all || all->size() != 8) return false;
    groups = *all;
  }
  // Both branches leave exactly eight groups, so end() - 1 is valid. The value is ::1 only when
  // the first seven groups are zero and the last is 1.
  return std::all_of(groups.begin(), groups.end() - 1, [](std::uint16_t g) { return g == 0; }) &&
         groups.back() == 1;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // Brackets around an IPv6 literal are stripped, so "[::1]" and "::1" give the same answer.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return iequals(host, "localhost") || is_ipv4_loopback(host) || is_ipv6_loopback(host);
}

std::string url_host(std::string_view url) {
  // Without "://" the authority starts at the beginning of the text.
  if (const auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::string_view host = authority;
  // The last '@' ends any userinfo, so an '@' inside a password does not become part of the host.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    // When the closing bracket is missing, the rest is returned with its opening bracket;
    // is_loopback_host then refuses it.
    return close == std::string_view::npos ? std::string(host) : std::string(host.substr(1, close - 1));
  }
  // The port is cut at the first colon. An unbracketed IPv6 address is therefore cut after its
  // first group.
  return std::string(host.substr(0, host.find(':')));
}

std::string resolve_base_url_policy(std::string_view url, std::string_view default_url) {
  // Judged and used trimmed: white space around a stored or given URL must neither send the
  // token elsewhere nor reach the requests.
  const std::string_view trimmed = trim_white_space(url);
  const auto sep = trimmed.find("://");
  // A URL without "://" has an empty scheme, so it passes only through the loopback test.
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view{} : trimmed.substr(0, sep);
  if (iequals(scheme, "https") || is_loopback_host(url_host(trimmed))) return std::string(trimmed);
  log::error(LOG_TARGET,
             "Refusing server URL {}: the agent token is only sent over https (or plain http to a "
             "loopback host). Using {}",
             url, default_url);
  return std::string(default_url);
}

}  // namespace korvat::korvat_client
