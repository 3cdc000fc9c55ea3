/*
 * Reads, writes and deletes registry string values through the platform registry wrappers, turning
 * stored little-endian UTF-16 into UTF-8 and back. The agent's settings, the registration token
 * and the autostart entry are built on those three helpers. The token is stored as the prefix plus
 * the base64 of bytes from platform::protect_data, and a plain token found on load is rewritten in
 * that form.
 */
#include "config/settings.h"

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf16.h"
#include "games/f1/ports.h"
#include "platform/data_protection.h"
#include "platform/executable.h"
#include "platform/registry.h"
#include "runtime/log.h"

namespace korvat::config {

namespace {

namespace reg = platform::registry;

constexpr std::string_view TARGET = "korvat_agent::config::settings";
constexpr std::uint32_t INITIAL_BUFFER = 2048;

// Any code listed here makes the callers below report nothing rather than an error.
bool is_not_found(int code) {
  return code == 2 || code == 3 || code == 15 || code == 53 || code == 67;
}

Error registry_error(int code) { return make_error(reg::error_text(code)); }

// Each pair of bytes is one UTF-16 unit, low byte first, and size / 2 drops an odd last byte.
// Trailing NULs are removed first; the NULs left between REG_MULTI_SZ strings then become
// newlines, so units a, NUL, b, NUL, NUL give "a\nb".
std::string decode_string_value(const std::uint8_t* data, std::uint32_t size, std::uint32_t type) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (type == reg::REG_MULTI_SZ) std::replace(units.begin(), units.end(), u'\0', u'\n');
  return utf16_to_utf8(units);
}

}  // namespace

Result<std::optional<std::string>> read_registry_string(std::u16string_view subkey,
                                                        std::u16string_view name) {
  reg::Key key;
  if (const int rc = reg::open_key(subkey, reg::KEY_READ, key); rc != reg::ERROR_SUCCESS) {
    if (is_not_found(rc)) return std::optional<std::string>();
    return registry_error(rc);
  }
  std::vector<std::uint8_t> buffer(INITIAL_BUFFER);
  std::uint32_t type = reg::REG_NONE;
  std::uint32_t size = 0;
  for (;;) {
    // `size` goes in as the room available and comes back for the resize or, on success, as the
    // number of bytes to decode, so each attempt starts it again at the buffer's full size.
    size = static_cast<std::uint32_t>(buffer.size());
    const int rc = reg::query_value(key, name, &type, buffer.data(), &size);
    if (rc == reg::ERROR_SUCCESS) break;
    if (rc == reg::ERROR_MORE_DATA) {
      // The value may grow between two queries; never ask again with the same room.
      buffer.resize(std::max<std::size_t>(size, buffer.size() * 2));
      continue;
    }
    if (is_not_found(rc)) return std::optional<std::string>();
    return registry_error(rc);
  }
  if (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ && type != reg::REG_MULTI_SZ)
    return registry_error(reg::ERROR_BAD_FILE_TYPE);
  std::string text = decode_string_value(buffer.data(), size, type);
  // The returned text is not trimmed: only a value that is wholly blank reads as nothing.
  if (is_blank(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

Status write_registry_string(std::u16string_view subkey, std::u16string_view name,
                             std::string_view text) {
  reg::Key key;
  if (const int rc = reg::create_key(subkey, key); rc != reg::ERROR_SUCCESS) return registry_error(rc);
  std::u16string units = utf8_to_utf16(text);
  // The NUL is stored too, so "é" becomes the units E9 and 0, the bytes E9 00 00 00, and a size of
  // 4.
  units.push_back(u'\0');
  std::vector<std::uint8_t> data(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    data[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
    data[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
  const int rc = reg::set_value(key, name, reg::REG_SZ, data.data(),
                                static_cast<std::uint32_t>(data.size()));
  if (rc != reg::ERROR_SUCCESS) return registry_error(rc);
  return {};
}

Status delete_registry_value(std::u16string_view subkey, std::u16string_view name) {
  reg::Key key;
  if (const int rc = reg::create_key(subkey, key); rc != reg::ERROR_SUCCESS) {
    if (is_not_found(rc)) return {};
    return registry_error(rc);
  }
  if (const int rc = reg::delete_value(key, name); rc != reg::ERROR_SUCCESS && !is_not_found(rc))
    return registry_error(rc);
  return {};
}

std::optional<std::string> read_setting(std::string_view name) {
  auto value = read_registry_string(AGENT_KEY, utf8_to_utf16(name));
  // Callers cannot tell a failed read from a missing value; only the log shows the difference.
  if (!value) {
    log::warn(TARGET, "Failed to read setting {}: {}", name, value.error().message);
    return std::nullopt;
  }
  return std::move(*value);
}

bool is_game_enabled(std::string_view game_id) {
  const auto value = read_setting(std::string(GAME_VALUE_PREFIX) + std::string(game_id));
  // The value is compared exactly as stored, so "0 " or " 0" leaves the game enabled, as does a
  // missing or blank value.
  return !(value && *value == "0");
}

F1Settings read_f1_settings() {
  F1Settings settings;
  // Each value falls back to its default on its own when it is missing or does not parse, so a bad
  // port list does not cost a good port.
  if (const auto text = read_setting(utf16_to_utf8(F1_UDP_PORT_VALUE))) {
    if (auto port = games::f1::parse_port(*text)) settings.udp_port = *port;
  }
  if (const auto text = read_setting(utf16_to_utf8(F1_FORWARD_PORTS_VALUE))) {
    if (auto ports = games::f1::parse_port_list(*text)) settings.forward_ports = std::move(*ports);
  }
  return settings;
}

Status store_registration_token(std::string_view token) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(token.data());
  // The token's bytes go to protect_data unchanged, and the blob is turned into base64 text so it
  // fits in a REG_SZ value.
  auto blob = platform::protect_data(std::span<const std::uint8_t>(bytes, token.size()));
  if (!blob) return blob.take_error();
  const std::string text = std::string(PROTECTED_TOKEN_PREFIX) + base64_encode(*blob);
  return write_registry_string(AGENT_KEY, REGISTRATION_TOKEN_VALUE, text);
}

Result<std::optional<std::string>> load_registration_token() {
  auto stored = read_registry_string(AGENT_KEY, REGISTRATION_TOKEN_VALUE);
  if (!stored) return stored.take_error();
  if (!*stored) return std::optional<std::string>();
  const std::string& text = **stored;
  if (!text.starts_with(PROTECTED_TOKEN_PREFIX)) {
    // A token from before protection: keep using it, but stop keeping it in the clear.
    if (auto protect = store_registration_token(text); !protect)
      log::warn(TARGET, "Failed to store registration token in protected form: {}",
                protect.error().message);
    return std::move(*stored);
  }
  // The prefix is stripped before decoding; a base64 failure is returned as an error, not as a
  // missing token.
  const auto blob = base64_decode(text.substr(PROTECTED_TOKEN_PREFIX.size()));
  if (!blob) return make_error("Stored registration token is not valid protected data");
  auto plain = platform::unprotect_data(*blob);
  if (!plain) return plain.take_error();
  std::string token(plain->begin(), plain->end());
  // The bytes come back from the protected store as raw data, so they are checked as UTF-8 before
  // being returned as text.
  if (!is_valid_utf8(token)) return make_error("Stored registration token is not valid UTF-8");
  return std::optional<std::string>(std::move(token));
}

Status enable_autostart() {
  auto path = platform::current_executable_path();
  if (!path) return path.take_error();
  // Characters the text cannot hold (an unpaired surrogate) become U+FFFD.
  const std::string text = "\"" + path_to_utf8(*path) + "\"";
  // The quotes keep a path that contains spaces in one piece when the value is read as a command
  // line.
  return write_registry_string(RUN_KEY, AUTOSTART_VALUE, text);
}

Status disable_autostart() { return delete_registry_value(RUN_KEY, AUTOSTART_VALUE); }

bool is_autostart_enabled() {
  const auto value = read_registry_string(RUN_KEY, AUTOSTART_VALUE);
  // A read error counts as disabled, and nothing is logged.
  return value.ok() && value->has_value();
}

}  // namespace korvat::config
