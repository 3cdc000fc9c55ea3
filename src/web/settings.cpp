/*
 * Serves the status page's settings routes: handle_settings_post reads the form body and passes it
 * to one SettingsHandler, whose error becomes a 400 text reply and whose result becomes a 200.
 * Each handler reads its fields with required_form_field, checks them, writes registry values
 * under AGENT_KEY and restarts the affected game's collector. The two F1 handlers change only
 * their own half of the current F1Settings and pass both halves to save_f1_settings.
 */
#include "web/settings.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/utf16.h"
#include "config/settings.h"
#include "games/f1/ports.h"
#include "platform/udp_socket.h"
#include "web/server.h"

namespace korvat::web {

// An unreadable body and a handler error both answer 400 with the error's text; only a successful
// handler answers 200, possibly with an empty reply.
WebResponse handle_settings_post(const WebRequest& request, games::GameControl& control,
                                 SettingsHandler handler) {
  auto body = read_request_body(request);
  if (!body) return text_response(body.error().message, 400);
  auto reply = handler(control, *body);
  if (!reply) return text_response(reply.error().message, 400);
  return text_response(std::move(*reply), 200);
}

Result<std::string> required_form_field(std::string_view body, std::string_view name) {
  auto value = form_field(body, name);
  if (!value) return make_error(fmt::format("Missing {}", name));
  return std::move(*value);
}

std::string format_port_list(std::span<const std::uint16_t> ports) {
  return fmt::format("{}", fmt::join(ports, " "));
}

Result<std::string> set_game_enabled(games::GameControl& control, std::string_view body) {
  auto game = required_form_field(body, "game");
  if (!game) return game.take_error();
  // The id must match an entry of games::GAMES before anything is written, so an unknown id never
  // creates a registry value.
  const bool known = std::any_of(games::GAMES.begin(), games::GAMES.end(),
                                 [&](const games::GameInfo& g) { return g.id == *game; });
  if (!known) return make_error(fmt::format("Unknown game: {}", *game));
  auto enabled = required_form_field(body, "enabled");
  if (!enabled) return enabled.take_error();
  // Only the exact text "true" enables; any other value, "True" or "1" included, writes "0".
  const std::string_view setting = *enabled == "true" ? "1" : "0";
  const std::u16string value_name =
      utf8_to_utf16(std::string(config::GAME_VALUE_PREFIX) + *game);
  if (auto written = config::write_registry_string(config::AGENT_KEY, value_name, setting); !written)
    return written.take_error();
  games::restart_game_collector(control, *game);
  // An empty reply: the route answers 200 with no text.
  return std::string();
}

Result<std::string> set_f1_port(games::GameControl& control, std::string_view body) {
  auto text = required_form_field(body, "port");
  if (!text) return text.take_error();
  auto port = games::f1::parse_port(*text);
  if (!port) return port.take_error();
  // Re-saving the port already stored skips the test bind, so submitting the current value again
  // cannot fail on it.
  const config::F1Settings current = config::read_f1_settings();
  // A test bind tells whether another program holds the port; the socket closes at once.
  if (*port != current.udp_port && !platform::bind_udp_socket(platform::LOCALHOST, *port))
    return make_error(fmt::format("Port {} is used by another application", *port));
  if (auto saved = save_f1_settings(control, *port, current.forward_ports); !saved)
    return saved.take_error();
  return std::to_string(*port);
}

Result<std::string> set_f1_forward_ports(games::GameControl& control, std::string_view body) {
  auto text = required_form_field(body, "ports");
  if (!text) return text.take_error();
  auto ports = games::f1::parse_port_list(*text);
  if (!ports) return ports.take_error();
  // The reply is built from the parsed list, so it shows the normalised form that is saved, not
  // the text sent.
  std::string reply = format_port_list(*ports);
  const config::F1Settings current = config::read_f1_settings();
  if (auto saved = save_f1_settings(control, current.udp_port, *ports); !saved)
    return saved.take_error();
  return reply;
}

Status save_f1_settings(games::GameControl& control, std::uint16_t port,
                        std::span<const std::uint16_t> forward_ports) {
  // Checked before the comparison with the stored settings, so a looping list is refused even if
  // nothing else changed.
  if (std::find(forward_ports.begin(), forward_ports.end(), port) != forward_ports.end())
    return make_error(fmt::format("Port {} receives the telemetry, forwarding to it would loop", port));
  const config::F1Settings current = config::read_f1_settings();
  // When port and list both equal what is stored, nothing is written and the collector is not
  // restarted.
  if (port == current.udp_port &&
      std::equal(forward_ports.begin(), forward_ports.end(), current.forward_ports.begin(),
                 current.forward_ports.end()))
    return {};
  // The port is written first; if the list write then fails, the new port stays saved and no
  // restart happens.
  if (auto w = config::write_registry_string(config::AGENT_KEY, config::F1_UDP_PORT_VALUE,
                                             std::to_string(port));
      !w)
    return w;
  if (auto w = config::write_registry_string(config::AGENT_KEY, config::F1_FORWARD_PORTS_VALUE,
                                             format_port_list(forward_ports));
      !w)
    return w;
  games::restart_game_collector(control, "f1");
  return {};
}

}  // namespace korvat::web
