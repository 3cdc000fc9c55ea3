#include "main/agent_main.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/done_flag.h"
#include "base/utf16.h"
#include "base/version.h"
#include "config/settings.h"
#include "games/control.h"
#include "korvat_client/auth.h"
#include "korvat_client/base_url.h"
#include "main/args.h"
#include "main/startup.h"
#include "platform/command_line.h"
#include "platform/console_events.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "platform/parent_console.h"
#include "platform/random.h"
#include "platform/session_end.h"
#include "platform/shared_file.h"
#include "platform/timer_period.h"
#include "recorder/frame_pool.h"
#include "recorder/telemetry_recorder.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/shutdown_token.h"
#include "runtime/thread_util.h"
#include "synchronizer/disk_storage.h"
#include "synchronizer/synchronizer.h"
#include "tray/tray_icon.h"
#include "updater/installer_launch.h"
#include "updater/updater.h"
#include "updater/updater_state.h"
#include "web/browser.h"
#include "web/server.h"

namespace korvat {
namespace {

constexpr std::string_view TARGET = "korvat_agent";

[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

int agent_main(int argc, char** argv) {
  const std::vector<std::string> arguments = platform::command_line_arguments(argc, argv);
  std::ostringstream answer, usage_error;
  ParsedArgs parsed = parse_args(arguments, answer, usage_error);
  if (auto* code = std::get_if<int>(&parsed)) {
    // Help, version and usage errors are for a user at a console, which a windowed program has
    // to find first.
    const platform::CallerStreams caller = platform::caller_streams();
    caller.out << answer.str() << std::flush;
    caller.err << usage_error.str() << std::flush;
    return *code;
  }
  const Args& args = std::get<Args>(parsed);

  if (args.register_autostart) {
    const platform::CallerStreams caller = platform::caller_streams();
    auto r = config::enable_autostart();
    if (!r.ok()) {
      caller.err << "Failed to enable auto start: " << r.error().message << std::endl;
      return 1;
    }
    caller.out << "Auto start enabled successfully." << std::endl;
    return 0;
  }
  if (args.unregister_autostart) {
    const platform::CallerStreams caller = platform::caller_streams();
    auto r = config::disable_autostart();
    if (!r.ok()) {
      caller.err << "Failed to disable auto start: " << r.error().message << std::endl;
      return 1;
    }
    caller.out << "Auto start disabled successfully." << std::endl;
    return 0;
  }

  // Console events are taken only by the ctrl-c thread, so block them before any thread exists.
  platform::prepare_console_events();
  // The iRacing collector's file checks must never be ended by the signal a writer causes.
  platform::prepare_file_checks();

  const AppDirs dirs = build_app_dirs(args, platform::local_app_data_folder());
  const Status dirs_made = create_app_dirs(dirs);
  if (!dirs_made.ok()) {
    std::cerr << "Failed to create application directories: " << dirs_made.error().message << std::endl;
    // A windowed program's standard error is seldom seen: the log folder is still made on its
    // own, so that the log can tell.
    (void)platform::make_directories(dirs.logs);
  }

  // The lock is tried before the log starts: a second agent must not rotate the running
  // agent's log file away; it only appends its one line to it.
  platform::FileLock lock = platform::FileLock::acquire(dirs.app / "korvat-agent.lock");
  log::LoggerConfig log_config;
  log_config.dir = dirs.logs;
  log_config.append_only = lock.outcome() != platform::FileLock::Outcome::Locked;
  // Such a run's one line reaches the user on standard error; a copy on standard output would
  // show it twice on a terminal.
  log_config.duplicate_to_stdout = !log_config.append_only;
  (void)log::start_logger(std::move(log_config));
  if (!dirs_made.ok())
    log::error(TARGET, "Failed to create application directories: {}", dirs_made.error().message);
  if (lock.outcome() == platform::FileLock::Outcome::HeldByOther) {
    log::warn(TARGET, "Korvat Telemetry Agent is already running. Exiting.");
    std::cerr << "Korvat Telemetry Agent is already running. Exiting." << std::endl;
    return 0;
  }
  if (lock.outcome() != platform::FileLock::Outcome::Locked) {
    log::error(TARGET, "Failed to acquire instance lock: {}", lock.error());
    std::cerr << "Failed to acquire instance lock: " << lock.error() << std::endl;
    return 0;
  }

  log::info(TARGET, "Starting Korvat Telemetry Agent v{}", AGENT_VERSION);
  log::info(TARGET, "Application directory: {}", path_to_utf8(dirs.app));
  log::info(TARGET, "Logs directory: {}", path_to_utf8(dirs.logs));
  log::info(TARGET, "Data directory: {}", path_to_utf8(dirs.data));
  log::info(TARGET, "Sessions directory: {}", path_to_utf8(dirs.sessions));
  // Without a folder to store them in, every lap would only wait in memory until it is lost.
  if (auto usable = synchronizer::check_sessions_dir(dirs.sessions); !usable) {
    const std::string text = fmt::format("Cannot use the sessions directory {}: {}",
                                         path_to_utf8(dirs.sessions), usable.error().message);
    log::error(TARGET, "{}", text);
    std::cerr << text << std::endl;
    return 1;
  }
  platform::begin_timer_period();
  ShutdownToken root;

  if (args.server_url) {
    if (auto r = config::write_registry_string(config::AGENT_KEY, config::SERVER_URL_VALUE,
                                               *args.server_url);
        !r.ok())
      log::warn(TARGET, "Failed to save server URL to registry: {}", r.error().message);
  }
  ServerConfig server = resolve_server_config(args.server_url, config::load_registration_token(), [] {
    return config::read_registry_string(config::AGENT_KEY, config::SERVER_URL_VALUE);
  });
  if (server.registry_warning)
    log::warn(TARGET, "Failed to load config from registry: {}. Using defaults.",
              *server.registry_warning);
  server.base_url = korvat_client::resolve_base_url_policy(server.base_url, korvat_client::DEFAULT_SERVER_URL);

  auto created = korvat_client::AuthState::create(
      korvat_client::ClientSettings{server.base_url, server.token});
  if (!created.ok()) die("Failed to read the system's random source");
  std::shared_ptr<korvat_client::AuthState> auth = std::move(*created);
  // The whole start-up waits for the service's verdict on a stored token.
  const korvat_client::TokenCheck token_check = auth->verify_stored_token();

  auto game_control = std::make_shared<games::GameControl>(root);
  auto updater_state = std::make_shared<updater::UpdaterState>(dirs.app / "updates", auth);

  std::vector<std::thread> join_list;

  if (auto t = updater::spawn_updater(updater_state, root); t.ok()) t->detach();
  else die("Failed to spawn updater thread");

  std::uint16_t web_port = 0;
  if (auto local = web::start_web_server(args.web_port); local.ok()) {
    web_port = (*local)->port();
    web::UpdaterAccess access{[u = updater_state] { return u->installer_ready(); },
                              [u = updater_state] { return updater::launch_installer(*u); }};
    auto context = std::make_shared<web::WebServerContext>(
        web::WebServerContext{std::move(*local), auth, game_control, std::move(access), root});
    auto t = spawn_thread("web_server", [context] { web::run_web_server(std::move(*context)); });
    if (!t.ok()) die("Failed to spawn web_server thread");
    join_list.push_back(std::move(*t));
    if (args.open_browser) {
      if (auto r = web::open_browser(web_port, auth->access_token()); !r.ok())
        log::error(TARGET, "Failed to open browser: {}", r.error().message);
    }
  }

  // A logoff or shutdown (no console events reach a windowed program) stops the agent as Ctrl+C
  // does, and the session ends only once the laps queued at that moment are stored. A close of
  // the agent's windows stops it as the tray's Exit does.
  auto laps_stored = std::make_shared<DoneFlag>();
  platform::set_session_end_handler(platform::SessionEndHandler{
      [root] {
        log::warn(TARGET, "Session ending. Stopping Korvat Telemetry Agent");
        root.cancel();
      },
      [laps_stored](std::chrono::milliseconds limit) { return laps_stored->wait_for(limit); },
      // taskkill without /F, the polite stop scripts and installers send first.
      [root] {
        log::warn(TARGET, "Close requested. Stopping Korvat Telemetry Agent");
        root.cancel();
      }});

  if (auto t = tray::spawn_tray(auth, tray::make_tray_hooks(updater_state), root, web_port); t.ok())
    join_list.push_back(std::move(*t));
  else
    die("Failed to spawn tray_icon thread");

  auto [event_tx, event_rx] = make_channel<recorder::TelemetryEvent>();
  auto receiver = std::make_shared<recorder::EventReceiver>(std::move(event_rx));
  synchronizer::SynchronizerOptions sync_options;
  sync_options.on_laps_stored = [laps_stored] { laps_stored->set(); };
  auto sync = spawn_thread("synchronizer", [data = dirs.data, root, auth, receiver,
                                            full_speed = args.full_speed_upload, sync_options] {
    synchronizer::run_synchronizer(data, root, auth, std::move(*receiver), full_speed, sync_options);
  });
  receiver.reset();
  if (!sync.ok()) {
    log::error(TARGET, "Can't start recorder: {}", sync.error().message);
    for (auto& t : join_list) t.detach();  // dropped, not waited for
    return 0;
  }

  auto frame_pool = recorder::FramePool::create();
  auto telemetry_recorder =
      std::make_shared<recorder::TelemetryRecorder>(dirs.sessions, frame_pool, std::move(event_tx));
  for (std::size_t i = 0; i < games::GAME_COUNT; ++i) {
    auto t = spawn_thread(std::string(games::GAMES[i].id), [game_control, telemetry_recorder, i] {
      games::game_thread_main(game_control, telemetry_recorder, i);
    });
    if (!t.ok()) {
      log::error(TARGET, "{} thread spawn error: {}", games::GAMES[i].id, t.error().message);
      continue;
    }
    join_list.push_back(std::move(*t));
  }
  join_list.push_back(std::move(*sync));

  // A service that could not be reached at start (an autostart before the network is up) is
  // asked again in the background, so a valid token does not stay unused for the whole run.
  if (token_check == korvat_client::TokenCheck::Failed) {
    if (auto t = spawn_thread("token_check", [auth, root] { auth->recheck_stored_token(root, system_clock()); });
        t.ok())
      join_list.push_back(std::move(*t));
    else
      log::error(TARGET, "Failed to start token check thread: {}", t.error().message);
  }

  if (auto r = platform::install_console_event_handler([root] { on_ctrl_c(root); }); !r.ok())
    log::error(TARGET, "Failed to set Ctrl+C handler: {}", r.error().message);

  while (!join_list.empty()) {
    join_list.back().join();
    join_list.pop_back();
  }
  platform::end_timer_period();
  telemetry_recorder.reset();
  game_control.reset();
  lock.release();
  return 0;
}

}  // namespace korvat
