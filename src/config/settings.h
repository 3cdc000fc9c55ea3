#pragma once
// The agent's settings: text values under HKCU, read fresh on every call (nothing is cached).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvat::config {

inline constexpr std::u16string_view AGENT_KEY = u"Software\\Korvat\\Agent";
inline constexpr std::u16string_view RUN_KEY = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view AUTOSTART_VALUE = u"KorvatAgent";

inline constexpr std::u16string_view SERVER_URL_VALUE = u"ServerUrl";
inline constexpr std::u16string_view REGISTRATION_TOKEN_VALUE = u"RegistrationToken";
inline constexpr std::u16string_view LAST_UPDATE_CHECK_VALUE = u"LastUpdateCheck";
inline constexpr std::u16string_view F1_UDP_PORT_VALUE = u"F1UdpPort";
inline constexpr std::u16string_view F1_FORWARD_PORTS_VALUE = u"F1ForwardPorts";
inline constexpr std::string_view GAME_VALUE_PREFIX = "Game.";

inline constexpr std::uint16_t DEFAULT_F1_UDP_PORT = 20777;

// Marks the protected form of RegistrationToken: this prefix and the base64 of the protected
// bytes. A plain token never starts with it.
inline constexpr std::string_view PROTECTED_TOKEN_PREFIX = "dpapi:";

// Nothing when the key or value is missing or the value is blank; REG_MULTI_SZ strings come back
// joined by "\n"; a non-string value is error 222.
Result<std::optional<std::string>> read_registry_string(std::u16string_view subkey,
                                                        std::u16string_view name);
// Creates the key path when missing; stores REG_SZ with its terminating NUL.
Status write_registry_string(std::u16string_view subkey, std::u16string_view name,
                             std::string_view text);
// A missing value or key counts as success.
Status delete_registry_value(std::u16string_view subkey, std::u16string_view name);

// A value of the agent key; a failed read is logged as a warning and reads as missing.
std::optional<std::string> read_setting(std::string_view name);
// Disabled only by a value of exactly "0".
bool is_game_enabled(std::string_view game_id);

struct F1Settings {
  std::uint16_t udp_port = DEFAULT_F1_UDP_PORT;
  std::vector<std::uint16_t> forward_ports;
};
F1Settings read_f1_settings();

Status store_registration_token(std::string_view token);
// The token, nothing when none is stored, or an error. A token found in plain text is stored
// again in protected form (a failure there is logged as a warning) and returned as stored.
Result<std::optional<std::string>> load_registration_token();

Status enable_autostart();
Status disable_autostart();
// A KorvatAgent string value that is not blank, whatever executable it names.
bool is_autostart_enabled();

}  // namespace korvat::config
