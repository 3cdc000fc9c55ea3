/*
 * Unit tests for the HTML page builders: HTML escaping, placeholder filling, the login page and
 * the status page. The status page is built from an AuthState, an UpdaterAccess and values in the
 * agent's settings store. The StatusPage fixture gives each test a fresh TempRegistry, so the
 * settings a test writes are the only ones in the store when the page is rendered. Pages are
 * checked by searching for exact markup fragments, so changes to attribute order or spacing in the
 * builders will break these tests.
 */
#include "web/pages.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "support/temp_registry.h"

namespace korvat::web {
namespace {

using korvat_client::AuthState;
using korvat_client::ClientSettings;

constexpr const char* TOKEN = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// Overlapping matches count, because the search restarts one character after each hit: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Escaping is a single pass with no awareness of entities, so an already escaped "&amp;" gets its
// ampersand escaped again. Multi-byte UTF-8 input passes through unchanged, as does an empty
// string.
TEST(EscapeHtml, ReplacesTheFiveCharactersOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a & b", "a &amp; b"},
      {"<script>", "&lt;script&gt;"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"&amp;", "&amp;amp;"},
      {"&lt;&#39;", "&amp;lt;&amp;#39;"},
      {"J\xC3\xBCrgen", "J\xC3\xBCrgen"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_html(in), out) << in;
}

// Values are inserted verbatim and never rescanned: a value of "{{B}}" stays literal even though B
// has a value. A name with no value, like C, is left in place, and an unclosed "{{A" is left
// unchanged. In "{{{A}}}" only the inner {{A}} is replaced, leaving the outer braces.
TEST(FillTemplate, InsertedTextIsNeverScannedAgain) {
  EXPECT_EQ(fill_template("<{{A}}|{{B}}|{{C}}>", {{"A", "{{B}}"}, {"B", "b"}}), "<{{B}}|b|{{C}}>");
  EXPECT_EQ(fill_template("{{A}}{{A}}{{{A}}}", {{"A", "x"}}), "xx{x}");
  EXPECT_EQ(fill_template("{{A", {{"A", "x"}}), "{{A");
}

TEST(LoginPage, HasTheFormAndTheMessageBoxOnlyForARealMessage) {
  const std::string page = render_login_page(TOKEN);
  EXPECT_NE(page.find("<title>Korvat Agent - Login</title>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("action=\"/login?token=" + std::string(TOKEN) + "\""), std::string::npos);
  for (const char* part : {"Simracing Telemetry", "KORVAT AGENT", "Sign in to authorize your local agent",
                           "name=\"email\"", "type=\"email\"", "autocomplete=\"email\"",
                           "name=\"password\"", "type=\"password\"", "autocomplete=\"current-password\"",
                           "Authorize Agent", "Korvat Telemetry System &#8226; Secure Local Gateway"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // With no message there is no alert box. A whitespace-only or empty message produces exactly the
  // same page as no message.
  EXPECT_EQ(page.find("class=\"alert "), std::string::npos);
  EXPECT_EQ(render_login_page(TOKEN, " \t\n"), page);
  EXPECT_EQ(render_login_page(TOKEN, ""), page);

  // The message is HTML-escaped, and placeholder-looking text inside it is not filled in, so
  // "{{TOKEN}}" appears as written.
  const std::string error = render_login_page(TOKEN, "Server error: <b>{{TOKEN}}</b>");
  EXPECT_NE(error.find("<div class=\"alert alert-error\">Server error: &lt;b&gt;{{TOKEN}}&lt;/b&gt;</div>"),
            std::string::npos);
}

// render builds a signed-in AuthState whose service address is the given URL and whose stored
// token is "agent-token", then renders the status page with the fixture's updater.
struct StatusPage : ::testing::Test {
  testing::TempRegistry registry;
  UpdaterAccess updater;
  std::string render(std::string url, std::optional<std::string_view> message = std::nullopt) {
    AuthState auth(TOKEN, ClientSettings{std::move(url), "agent-token"});
    return render_status_page(auth, updater, message);
  }
};

// One game is switched off through its setting, the F1 port is set, and the forward ports are
// stored comma-separated.
TEST_F(StatusPage, ShowsTheServerTheGamesAndThePorts) {
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, u"Game.iracing", "0").ok());
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, u"F1UdpPort", "20800").ok());
  ASSERT_TRUE(config::write_registry_string(config::AGENT_KEY, u"F1ForwardPorts", "20778,20779").ok());
  // The query contains "&", so the check below expects it escaped in both the link and its text.
  // "/dashboard" is appended after the whole URL, query included.
  const std::string page = render("https://svc.example/a?b=1&c=2");
  EXPECT_NE(page.find("<title>Korvat Agent - Status</title>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"https://svc.example/a?b=1&amp;c=2/dashboard\" target=\"_blank\" "
                      "rel=\"noreferrer\">https://svc.example/a?b=1&amp;c=2</a>"),
            std::string::npos);
  EXPECT_NE(page.find(">v1.8.0<"), std::string::npos);
  EXPECT_NE(page.find("<li class=\"info-item\"><label class=\"toggle\"><span class=\"info-label\">"
                      "Automobilista 2</span><input type=\"checkbox\" data-game=\"ams2\" checked></label></li>"),
            std::string::npos);
  EXPECT_NE(page.find("data-game=\"iracing\">"), std::string::npos);
  // Seven game toggles exist, and six are checked: every game without a "0" setting is shown as
  // enabled.
  EXPECT_EQ(count(page, "data-game=\""), 7u);
  EXPECT_EQ(count(page, " checked>"), 6u);
  EXPECT_NE(page.find("id=\"f1-port\" inputmode=\"numeric\" maxlength=\"5\" autocomplete=\"off\" value=\"20800\""),
            std::string::npos);
  // The comma-separated stored list is shown separated by spaces.
  EXPECT_NE(page.find("id=\"f1-forward-ports\" placeholder=\"20778, 20779\" autocomplete=\"off\" "
                      "value=\"20778 20779\""),
            std::string::npos);
  EXPECT_NE(page.find("action=\"/logout?token=" + std::string(TOKEN) + "\""), std::string::npos);
  EXPECT_NE(page.find("id=\"settings-msg\" class=\"settings-msg\" role=\"status\""), std::string::npos);
  // No placeholder is left unfilled anywhere in the page.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // The default UpdaterAccess reports no installer, so no update banner appears.
  EXPECT_EQ(page.find("update-banner\""), std::string::npos);
  EXPECT_EQ(page.find("class=\"alert "), std::string::npos);
}

TEST_F(StatusPage, LinksOnlyToWebAddresses) {
  for (const char* url : {"javascript:alert(1)", "ftp://svc.example", "data:text/html,x"}) {
    const std::string page = render(url);
    EXPECT_EQ(page.find("<a href"), std::string::npos) << url;
    EXPECT_NE(page.find("<span>" + escape_html(url) + "</span>"), std::string::npos) << url;
  }
  EXPECT_NE(render("HTTP://Svc.Example").find("<a href=\"HTTP://Svc.Example/dashboard\""), std::string::npos);
}

// Once installer_ready returns true, the banner is a form that POSTs to /update with the access
// token. The message is rendered in the success style.
TEST_F(StatusPage, ShowsTheUpdateBannerOnceAnInstallerIsReady) {
  updater.installer_ready = [] { return true; };
  const std::string page = render("https://svc.example", "Installer started");
  EXPECT_NE(page.find("<form class=\"update-banner\" method=\"POST\" action=\"/update?token=" + std::string(TOKEN) +
                      "\"><span>Update available</span><button type=\"submit\" class=\"btn-save btn-update\">"
                      "Update</button></form>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"alert alert-success\">Installer started</div>"), std::string::npos);
  // Every class the code writes exists in the style sheet.
  for (const char* cls : {".alert{", ".alert-error{", ".alert-success{", ".update-banner{", ".btn-save{",
                          ".btn-update{", ".info-item{", ".toggle{", ".info-label{", ".msg-error{"})
    EXPECT_NE(page.find(cls), std::string::npos) << cls;
}

}  // namespace
}  // namespace korvat::web
