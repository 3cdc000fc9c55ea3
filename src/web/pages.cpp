/*
 * Builds the two local HTML pages, the login form while signed out and the status page with
 * settings while signed in, and provides the escaping and placeholder filling they use. Each page
 * is assembled once from a shared style sheet, a body and an optional script into a template
 * holding "{{NAME}}" placeholders. The render functions read the current state, escape what comes
 * from data, and fill the template in one pass. Every form and script request carries the access
 * token in its query, because the server refuses any request without it.
 */
#include "web/pages.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/version.h"
#include "config/settings.h"
#include "games/control.h"
#include "web/settings.h"

namespace korvat::web {
namespace {

// Style sheet shared by both pages; make_page places it inside the head's style element.
constexpr std::string_view STYLE = R"CSS(
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
 background:#0b0f14;color:#e6edf3;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{width:100%;max-width:440px;margin:24px;padding:32px;background:#131a22;border:1px solid #1f2a36;
 border-radius:14px;box-shadow:0 12px 40px rgba(0,0,0,.45)}
.brand{text-align:center;margin-bottom:24px}
.badge{display:inline-block;padding:4px 10px;border-radius:999px;font-size:11px;letter-spacing:.08em;
 text-transform:uppercase;color:#22d3ee;background:rgba(34,211,238,.1);border:1px solid rgba(34,211,238,.3)}
h1{margin:12px 0 6px;font-size:26px;letter-spacing:.12em;color:#fff}
h2{margin:24px 0 8px;font-size:15px;color:#22d3ee;text-transform:uppercase;letter-spacing:.08em}
.subtitle{margin:0;color:#8b98a5;font-size:14px}
label{display:block;margin:14px 0 6px;font-size:13px;color:#8b98a5}
input[type=email],input[type=password],input[type=text]{width:100%;padding:10px 12px;border-radius:8px;
 border:1px solid #2b3948;background:#0b0f14;color:#e6edf3;font-size:14px}
input:focus{outline:none;border-color:#22d3ee}
button{cursor:pointer;border:0;border-radius:8px;font-weight:600}
.btn-primary{width:100%;margin-top:20px;padding:12px;background:#22d3ee;color:#0b0f14;font-size:15px}
.btn-save{padding:8px 14px;background:#22d3ee;color:#0b0f14}
.btn-update{margin-left:auto}
.btn-logout{width:100%;margin-top:20px;padding:10px;background:transparent;color:#8b98a5;border:1px solid #2b3948}
.alert{margin:0 0 16px;padding:10px 12px;border-radius:8px;font-size:14px;overflow-wrap:anywhere}
.alert-error{background:rgba(248,81,73,.12);border:1px solid rgba(248,81,73,.5);color:#ff7b72}
.alert-success{background:rgba(63,185,80,.12);border:1px solid rgba(63,185,80,.5);color:#56d364}
.update-banner{display:flex;align-items:center;gap:12px;margin:0 0 16px;padding:10px 12px;border-radius:8px;
 background:rgba(34,211,238,.1);border:1px solid rgba(34,211,238,.4);color:#22d3ee}
.status-line{display:flex;align-items:center;gap:8px;margin-bottom:12px;font-size:14px}
.dot{width:10px;height:10px;border-radius:50%;background:#3fb950;box-shadow:0 0 8px #3fb950}
.info-list{list-style:none;margin:0;padding:0}
.info-item{display:flex;justify-content:space-between;align-items:center;gap:12px;padding:9px 0;
 border-bottom:1px solid #1f2a36;font-size:14px}
.info-item input[type=text]{width:90px;text-align:right}
.info-label{color:#8b98a5;margin:0}
.info-value{overflow-wrap:anywhere;text-align:right}
.info-value a{color:#22d3ee;text-decoration:none}
.toggle{display:flex;justify-content:space-between;align-items:center;width:100%;margin:0;cursor:pointer}
.toggle input{appearance:none;width:38px;height:22px;border-radius:11px;background:#2b3948;position:relative;
 cursor:pointer;transition:background .15s}
.toggle input::after{content:"";position:absolute;top:3px;left:3px;width:16px;height:16px;border-radius:50%;
 background:#e6edf3;transition:left .15s}
.toggle input:checked{background:#22d3ee}
.toggle input:checked::after{left:19px}
.forward-form{margin-top:8px}
.forward-row{display:flex;gap:8px}
.settings-msg{min-height:20px;margin-top:10px;font-size:13px;color:#56d364}
.settings-msg.msg-error{color:#ff7b72}
footer{margin-top:24px;text-align:center;font-size:12px;color:#5c6773}
)CSS";

// Login body; it opens the body element and make_page closes it. The form posts to /login with the
// token in its query, and the ALERT_SECTION and TOKEN placeholders are filled by
// render_login_page.
constexpr std::string_view LOGIN_BODY = R"HTML(<body>
<main class="card">
<div class="brand">
<span class="badge">Simracing Telemetry</span>
<h1>KORVAT AGENT</h1>
<p class="subtitle">Sign in to authorize your local agent</p>
</div>
{{ALERT_SECTION}}
<form method="POST" action="/login?token={{TOKEN}}">
<label for="email">Email</label>
<input type="email" id="email" name="email" required autocomplete="email" placeholder="driver@example.com">
<label for="password">Password</label>
<input type="password" id="password" name="password" required autocomplete="current-password" placeholder="&#8226;&#8226;&#8226;&#8226;&#8226;&#8226;&#8226;&#8226;">
<button type="submit" class="btn-primary">Authorize Agent</button>
</form>
<footer>Korvat Telemetry System &#8226; Secure Local Gateway</footer>
</main>
)HTML";

// Every answer text goes into the page with textContent, never as HTML.
constexpr std::string_view STATUS_SCRIPT = R"JS(<script>
(function () {
  var area = document.getElementById('settings-msg');
  function showMessage(text, isError) {
    area.textContent = text;
    area.classList.toggle('msg-error', isError);
  }
  async function postSetting(path, fields) {
    var answer, text;
    try {
      answer = await fetch(path + window.location.search, {
        method: 'POST',
        headers: {'Content-Type': 'application/x-www-form-urlencoded'},
        body: new URLSearchParams(fields).toString()
      });
      text = await answer.text();
    } catch (e) {
      showMessage('Agent is not responding', true);
      return null;
    }
    if (answer.status >= 200 && answer.status <= 299) {
      showMessage('Saved', false);
      return text;
    }
    showMessage(text, true);
    return null;
  }
  document.querySelectorAll('input[data-game]').forEach(function (box) {
    box.addEventListener('change', async function () {
      var enabled = box.checked;
      var reply = await postSetting('/settings/game',
          {game: box.getAttribute('data-game'), enabled: enabled ? 'true' : 'false'});
      if (reply === null) box.checked = !enabled;
    });
  });
  var port = document.getElementById('f1-port');
  var savedPort = port.value;
  port.addEventListener('change', async function () {
    var reply = await postSetting('/settings/f1-port', {port: port.value});
    if (reply === null) port.value = savedPort; else savedPort = reply;
  });
  var forward = document.getElementById('f1-forward');
  var forwardPorts = document.getElementById('f1-forward-ports');
  forward.addEventListener('submit', async function (event) {
    event.preventDefault();
    var reply = await postSetting('/settings/f1-forward', {ports: forwardPorts.value});
    if (reply !== null) forwardPorts.value = reply;
  });
})();
</script>
)JS";

// Status body, filled by render_status_page. The check boxes made for GAME_TOGGLES, the f1-port
// input and the f1-forward form are the elements STATUS_SCRIPT looks up by id and data-game, so
// their ids must stay as they are. The script posts to the settings paths with
// window.location.search, which carries the token.
constexpr std::string_view STATUS_BODY = R"HTML(<body>
<main class="card">
<div class="brand">
<span class="badge">Simracing Telemetry</span>
<h1>KORVAT AGENT</h1>
</div>
{{ALERT_SECTION}}
{{UPDATE_SECTION}}
<div class="status-line"><span class="dot"></span><span>Agent Authorized &amp; Connected</span></div>
<ul class="info-list">
<li class="info-item"><span class="info-label">Status</span><span class="info-value">Authorized</span></li>
<li class="info-item"><span class="info-label">Server</span><span class="info-value">{{SERVER_LINK}}</span></li>
<li class="info-item"><span class="info-label">Agent Version</span><span class="info-value">v{{AGENT_VERSION}}</span></li>
</ul>
<h2>Settings</h2>
<ul class="info-list">
{{GAME_TOGGLES}}
<li class="info-item"><label class="info-label" for="f1-port">F1 UDP port</label><input type="text" id="f1-port" inputmode="numeric" maxlength="5" autocomplete="off" value="{{F1_PORT}}"></li>
</ul>
<form id="f1-forward" class="forward-form">
<label for="f1-forward-ports">F1 port forwarding</label>
<div class="forward-row"><input type="text" id="f1-forward-ports" placeholder="20778, 20779" autocomplete="off" value="{{F1_FORWARD_PORTS}}"><button type="submit" class="btn-save">Save</button></div>
</form>
<div id="settings-msg" class="settings-msg" role="status"></div>
<form method="POST" action="/logout?token={{TOKEN}}">
<button type="submit" class="btn-logout">Switch Account / Sign Out</button>
</form>
<footer>Korvat Telemetry System &#8226; Secure Local Gateway</footer>
</main>
)HTML";

// The style, body and script go in as arguments rather than as part of the format string, so the
// many braces in the CSS and the script are never parsed by fmt. The body strings leave the body
// element open and the closing tag is added here after the script.
std::string make_page(std::string_view title, std::string_view body, std::string_view script) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<title>{}</title>\n<style>{}</style>\n</head>\n{}{}</body>\n</html>\n",
      title, STYLE, body, script);
}

// Built once, on the first call, and kept for the life of the program, so a string_view taken of
// it stays valid.
const std::string& login_template() {
  static const std::string page = make_page("Korvat Agent - Login", LOGIN_BODY, "");
  return page;
}

// Same as login_template, with the settings script appended after the body.
const std::string& status_template() {
  static const std::string page = make_page("Korvat Agent - Status", STATUS_BODY, STATUS_SCRIPT);
  return page;
}

// An absent or blank message gives an empty string, so the ALERT_SECTION placeholder disappears
// from the page. The message is escaped; `style` is a class name supplied by the callers,
// "alert-error" or "alert-success".
std::string message_box(std::optional<std::string_view> message, std::string_view style) {
  if (!message || is_blank(*message)) return {};
  return fmt::format("<div class=\"alert {}\">{}</div>", style, escape_html(*message));
}

bool is_web_url(std::string_view url) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_nocase("http://") || starts_with_nocase("https://");
}

// A link only for http and https, so a stored URL cannot put a script link on the page.
std::string server_link(std::string_view url) {
  const std::string escaped = escape_html(url);
  if (!is_web_url(url)) return fmt::format("<span>{}</span>", escaped);
  return fmt::format("<a href=\"{0}/dashboard\" target=\"_blank\" rel=\"noreferrer\">{0}</a>",
                     escaped);
}

}  // namespace

// Views into the function-local statics, which live until the program ends.
const std::string_view LOGIN_PAGE_TEMPLATE = login_template();
const std::string_view STATUS_PAGE_TEMPLATE = status_template();

// Both kinds of quote are replaced, so the result may go into text, a double-quoted attribute or a
// single-quoted attribute. The reserve is only a lower bound, since every replaced character
// grows.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Text before each placeholder is copied from the page and the value is appended after it;
// scanning then resumes after the closing braces. Unmatched "{{" and "}}" leave the rest of the
// page copied verbatim. For example, in "{{{TOKEN}}" the first candidate name "{TOKEN" is unknown,
// so one "{" is kept and the next pass at index 1 replaces "{{TOKEN}}". When a name appears twice
// in `values`, the last pair wins. The extra 1024 bytes of the reserve are only a capacity hint.
std::string fill_template(std::string_view page,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(page.size() + 1024);
  std::size_t pos = 0;
  while (pos < page.size()) {
    const std::size_t open = page.find("{{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = page.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = page.substr(open + 2, close - open - 2);
    const std::pair<std::string_view, std::string_view>* match = nullptr;
    for (const auto& v : values)
      if (v.first == name) match = &v;
    if (match == nullptr) {
      // Not ours: keep the first brace and look again just after it.
      out.append(page.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.append(page.substr(pos, open - pos));
    out.append(match->second);
    pos = close + 2;
  }
  out.append(page.substr(pos));
  return out;
}

std::string render_login_page(std::string_view access_token, std::optional<std::string_view> message) {
  const std::string alert = message_box(message, "alert-error");
  // The token goes into the form's action URL as given.
  return fill_template(LOGIN_PAGE_TEMPLATE, {{"TOKEN", access_token}, {"ALERT_SECTION", alert}});
}

std::string render_status_page(const korvat_client::AuthState& auth, const UpdaterAccess& updater,
                               std::optional<std::string_view> message) {
  // Every value is read afresh at each render, so the page shows the current settings and
  // installer state.
  std::array<bool, games::GAME_COUNT> enabled{};
  for (std::size_t i = 0; i < games::GAME_COUNT; ++i)
    enabled[i] = config::is_game_enabled(games::GAMES[i].id);
  const std::string& token = auth.access_token();
  const std::string server_url = auth.current_server_url();
  const config::F1Settings f1 = config::read_f1_settings();
  const bool installer_ready = updater.is_installer_ready();

  const std::string alert = message_box(message, "alert-success");
  // The banner exists only while the installer is ready. It is a form posting to /update with the
  // token in its query, answered by update_route.
  const std::string update =
      installer_ready
          ? fmt::format("<form class=\"update-banner\" method=\"POST\" action=\"/update?token={}\">"
                        "<span>Update available</span>"
                        "<button type=\"submit\" class=\"btn-save btn-update\">Update</button></form>",
                        token)
          : std::string();
  std::string toggles;
  for (std::size_t i = 0; i < games::GAME_COUNT; ++i) {
    // Display name and id are escaped because they go into text and into the data-game attribute.
    // The script posts that id to /settings/game.
    toggles += fmt::format(
        "<li class=\"info-item\"><label class=\"toggle\"><span class=\"info-label\">{}</span>"
        "<input type=\"checkbox\" data-game=\"{}\"{}></label></li>",
        escape_html(games::GAMES[i].display_name), escape_html(games::GAMES[i].id),
        enabled[i] ? " checked" : "");
  }
  const std::string link = server_link(server_url);
  // A number, so it needs no escaping, unlike the forward list, which goes into a value attribute.
  const std::string port = std::to_string(f1.udp_port);
  const std::string forward = escape_html(format_port_list(f1.forward_ports));
  return fill_template(STATUS_PAGE_TEMPLATE, {{"TOKEN", token},
                                              {"SERVER_LINK", link},
                                              {"AGENT_VERSION", AGENT_VERSION},
                                              {"ALERT_SECTION", alert},
                                              {"UPDATE_SECTION", update},
                                              {"GAME_TOGGLES", toggles},
                                              {"F1_PORT", port},
                                              {"F1_FORWARD_PORTS", forward}});
}

}  // namespace korvat::web
