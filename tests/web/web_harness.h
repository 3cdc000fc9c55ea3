/*
 * Starts the web server on a port the system picks, gives it the shared game control, an auth
 * state and test updater hooks, and runs it on its own thread until root is cancelled. Tests send
 * raw HTTP to that port; post always appends the access token as a query, while get sends the
 * target as given. stop, also run by the destructor, cancels root and joins the thread, so the
 * hooks that capture this never outlive the harness.
 */
#pragma once
// A running `web_server` thread on 127.0.0.1 (a port of its own) over a private registry hive.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "games/control.h"
#include "korvat_client/auth.h"
#include "runtime/shutdown_token.h"
#include "support/raw_http.h"
#include "support/temp_registry.h"
#include "web/server.h"

namespace korvat::web {

struct WebHarness {
  testing::TempRegistry registry;
  ShutdownToken root;
  std::shared_ptr<games::GameControl> games = std::make_shared<games::GameControl>(root);
  std::shared_ptr<korvat_client::AuthState> auth;
  std::uint16_t port = 0;
  std::atomic<bool> installer_ready{false};
  std::atomic<int> launches{0};
  std::thread thread;

  explicit WebHarness(korvat_client::ClientSettings settings = {"https://service.example", std::nullopt}) {
    auto created = korvat_client::AuthState::create(std::move(settings));
    if (!created) throw std::runtime_error(created.error().message);
    auth = std::move(*created);
    auto server = start_web_server(0);
    if (!server) throw std::runtime_error(server.error().message);
    port = (*server)->port();
    WebServerContext context{std::move(*server), auth, games, {}, root};
    context.updater.installer_ready = [this] { return installer_ready.load(); };
    // Refuses until a test sets installer_ready; each accepted call adds one to launches so tests
    // can count launches.
    context.updater.launch_installer = [this]() -> Status {
      if (!installer_ready) return make_error("No update has been downloaded");
      ++launches;
      return {};
    };
    thread = std::thread(run_web_server, std::move(context));
  }
  ~WebHarness() { stop(); }

  void stop() {
    root.cancel();
    if (thread.joinable()) thread.join();
  }

  std::string query() const { return "?token=" + auth->access_token(); }
  testing::RawHttpResponse get(const std::string& target) const {
    return testing::raw_http(port, "GET", target);
  }
  testing::RawHttpResponse post(const std::string& path, const std::string& body) const {
    return testing::raw_http(port, "POST", path + query(), body);
  }
};

}  // namespace korvat::web
