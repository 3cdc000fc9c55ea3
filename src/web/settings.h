#pragma once
// The status page's three settings routes: game switches and the F1 ports.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "games/control.h"
#include "web/local_server.h"

namespace korvat::web {

// The reply text, or the error text answered with 400.
using SettingsHandler = Result<std::string> (*)(games::GameControl& control, std::string_view body);

WebResponse handle_settings_post(const WebRequest& request, games::GameControl& control,
                                 SettingsHandler handler);

// Fields `game` and `enabled`: writes "Game.{id}" and restarts that game's collector.
Result<std::string> set_game_enabled(games::GameControl& control, std::string_view body);
// Field `port`: a new port must be free; answers the port saved.
Result<std::string> set_f1_port(games::GameControl& control, std::string_view body);
// Field `ports`: answers the list saved, normalised.
Result<std::string> set_f1_forward_ports(games::GameControl& control, std::string_view body);

// The field's decoded value, or "Missing {name}".
Result<std::string> required_form_field(std::string_view body, std::string_view name);
// Decimal ports joined by single spaces; empty for none.
std::string format_port_list(std::span<const std::uint16_t> ports);
// Writes F1UdpPort then F1ForwardPorts and restarts the F1 collector; nothing when unchanged.
Status save_f1_settings(games::GameControl& control, std::uint16_t port,
                        std::span<const std::uint16_t> forward_ports);

}  // namespace korvat::web
