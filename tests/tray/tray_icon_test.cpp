/*
 * Tests the tray's menu table and the TrayIconManager loop against a fake notification-area kit.
 * TrayRun builds the manager with recording hooks, moves the kit into it and keeps the kit's
 * screen to inspect. The fake calls the test's script at each wait, counting waits as cycles, and
 * a run ends only when the root token is cancelled. MENU_CASES drives both the plain menu test and
 * the start-up test. The later tests drive sign-in changes, installer readiness, clicks on each
 * item and autostart writes to a temporary registry hive, and one uses the real hooks with a
 * recording xdg-open on PATH.
 */
#include "tray/tray_icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "support/fake_tray_kit.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "tray/icon_gen.h"
#include "updater/updater_state.h"

namespace korvat::tray {
namespace {

using testing::FakeTrayKit;
using testing::LogCapture;
using testing::TempRegistry;

// The access token the tray passes to the local page; the last test checks that no log message
// ever contains it.
constexpr const char* ACCESS_TOKEN = "0b6c3a52-8f0e-4d7a-9c1e-3f2a5b7d9e10";
// The port handed to the manager and expected in every local page opened.
constexpr std::uint16_t WEB_PORT = 48123;

// Copies one state's icon table so it can be compared with the bytes the fake screen was given.
std::vector<std::uint8_t> pixels_of(TrayState state) {
  const auto& px = STATE_ICONS[static_cast<std::size_t>(state)];
  return {px.begin(), px.end()};
}

// A failed registry read counts as not stored, the same as a missing value.
bool autostart_value_stored() {
  auto value = config::read_registry_string(config::RUN_KEY, config::AUTOSTART_VALUE);
  return value.ok() && value->has_value();
}

// One run of the tray against the fake notification area. The script runs at the end of every
// cycle (1-based), in the tray's wait; the run ends when the script cancels the root.
struct TrayRun {
  // A private registry hive for the run; autostart reads and writes go to it, and it is dropped
  // with the run.
  TempRegistry hive;
  LogCapture logs;
  ShutdownToken root;
  std::shared_ptr<korvat_client::AuthState> auth = std::make_shared<korvat_client::AuthState>(
      ACCESS_TOKEN, korvat_client::ClientSettings{"https://service.test", std::nullopt});
  // run moves the kit into the manager, so screen is kept on its own to inspect the fake
  // afterwards; a TrayRun can run only once.
  std::unique_ptr<FakeTrayKit> owned_kit = std::make_unique<FakeTrayKit>();
  std::shared_ptr<FakeTrayKit::Screen> screen = owned_kit->screen();

  // ready, launch_result and open_result are what the recording hooks return; launches,
  // opened_urls and opened_pages record what the tray asked for.
  bool ready = false;
  Status launch_result;
  int launches = 0;
  Status open_result;
  std::vector<std::string> opened_urls;
  std::vector<std::pair<std::uint16_t, std::string>> opened_pages;

  // Sets both the stored token and the authorized flag; in these tests each call wakes the tray's
  // wait and queues an auth change for the next cycle to rebuild on.
  void set_signed_in(bool value) {
    auth->set_stored_token(value ? std::optional<std::string>("agent-token") : std::nullopt);
    auth->set_authorized(value);
  }

  // When set, it replaces all the recording hooks, so ready, launches and the opened lists are
  // then left untouched.
  std::optional<TrayHooks> given_hooks;  // instead of the recording ones below

  void run(std::function<void(std::size_t cycle)> script) {
    TrayHooks hooks;
    hooks.installer_ready = [this] { return ready; };
    hooks.launch_installer = [this] {
      ++launches;
      return launch_result;
    };
    hooks.open_url = [this](std::string_view url) {
      opened_urls.emplace_back(url);
      return open_result;
    };
    hooks.open_browser = [this](std::uint16_t port, std::string_view token) {
      opened_pages.emplace_back(port, std::string(token));
      return open_result;
    };
    // The count of waits the fake has recorded is the cycle number handed to the script.
    screen->on_wait = [this, script] {
      const std::size_t cycle = screen->waits.size();
      script(cycle);
      // Past 50 cycles the root is cancelled whatever the script does.
      if (cycle > 50) root.cancel();  // a broken test must not hang
    };
    if (given_hooks) hooks = std::move(*given_hooks);
    // Runs the loop on the calling thread and returns only once the root is cancelled or the icon
    // fails to build.
    TrayIconManager(auth, std::move(hooks), root, WEB_PORT, std::move(owned_kit)).run();
  }

  std::size_t log_count(const std::string& message) const { return logs.count(message); }
};

// One row of the menu table: the three inputs, the item texts expected in order, and the icon
// state.
struct MenuCase {
  bool authorized;
  bool autostart;
  bool ready;
  std::vector<std::string> texts;
  TrayState state;
};

// Signed-out rows show Login, signed-in rows Status; Update appears only when an installer is
// ready. Amber needs both signed in and ready, so signed out with an installer stays red, and
// autostart changes only the check mark.
const std::vector<MenuCase> MENU_CASES = {
    {false,
     false,
     false,
     {"Dashboard...", "Login...", "Auto start", "Exit"},
     TrayState::Unauthorized},
    {false,
     true,
     false,
     {"Dashboard...", "Login...", "Auto start", "Exit"},
     TrayState::Unauthorized},
    {false,
     false,
     true,
     {"Dashboard...", "Login...", "Update...", "Auto start", "Exit"},
     TrayState::Unauthorized},
    {false,
     true,
     true,
     {"Dashboard...", "Login...", "Update...", "Auto start", "Exit"},
     TrayState::Unauthorized},
    {true,
     false,
     false,
     {"Dashboard...", "Status....", "Auto start", "Exit"},
     TrayState::Authorized},
    {true,
     true,
     false,
     {"Dashboard...", "Status....", "Auto start", "Exit"},
     TrayState::Authorized},
    {true,
     false,
     true,
     {"Dashboard...", "Status....", "Update...", "Auto start", "Exit"},
     TrayState::UpdateReady},
    {true,
     true,
     true,
     {"Dashboard...", "Status....", "Update...", "Auto start", "Exit"},
     TrayState::UpdateReady},
};

TEST(TrayMenu, ItemsCheckMarkAndStateFollowTheTable) {
  for (const auto& c : MENU_CASES) {
    SCOPED_TRACE(::testing::Message() << "authorized " << c.authorized << " autostart "
                                      << c.autostart << " ready " << c.ready);
    const TrayMenu menu = build_tray_menu(c.authorized, c.autostart, c.ready);
    EXPECT_EQ(menu.state, c.state);
    std::vector<std::string> texts;
    std::set<std::string> ids;
    // Only Auto start carries a check mark; collecting the ids into a set shows they are all
    // distinct.
    for (const auto& item : menu.menu->items()) {
      texts.push_back(item.text);
      ids.insert(item.id);
      EXPECT_EQ(item.check, item.text == "Auto start");
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(ids.size(), texts.size());
    EXPECT_EQ(menu.menu->is_checked(menu.autostart), c.autostart);
    EXPECT_EQ(menu.menu->find(menu.dashboard)->text, "Dashboard...");
    EXPECT_EQ(menu.menu->find(menu.exit)->text, "Exit");
    // Each optional item handle exists exactly when its item is shown.
    EXPECT_EQ(menu.status.has_value(), c.authorized);
    EXPECT_EQ(menu.login.has_value(), !c.authorized);
    EXPECT_EQ(menu.update.has_value(), c.ready);
    if (menu.update) {
      EXPECT_EQ(menu.menu->find(*menu.update)->text, "Update...");
    }
  }
}

// Two builds from the same inputs must not reuse ids, so a click aimed at a replaced menu matches
// nothing in the new one.
TEST(TrayMenu, RebuiltMenuSharesNoItemIdWithTheOldOne) {
  const TrayMenu first = build_tray_menu(true, true, true);
  const TrayMenu second = build_tray_menu(true, true, true);
  for (const auto& a : first.menu->items()) {
    for (const auto& b : second.menu->items()) EXPECT_NE(a.id, b.id);
  }
}

TEST(TrayIcon, StartsWithTheMenuIconAndTooltipOfTheState) {
  for (const auto& c : MENU_CASES) {
    SCOPED_TRACE(::testing::Message() << "authorized " << c.authorized << " autostart "
                                      << c.autostart << " ready " << c.ready);
    TrayRun t;
    // set_signed_in queues an auth change; draining it next makes this the start-up state, so the
    // loop does not rebuild and set_menu_calls stays 0.
    t.set_signed_in(c.authorized);
    (void)t.auth->try_recv_auth_change();  // the start-up state, not a change
    t.ready = c.ready;
    // The write goes to this run's hive before the icon is built, so the first menu already
    // carries the check mark.
    if (c.autostart) {
      ASSERT_TRUE(config::enable_autostart().ok());
    }
    t.run([&](std::size_t) {
      EXPECT_EQ(testing::menu_texts(*t.screen), c.texts);
      EXPECT_EQ(t.screen->menu->is_checked(testing::item_id(*t.screen, "Auto start")), c.autostart);
      EXPECT_EQ(t.screen->icon.rgba, pixels_of(c.state));
      EXPECT_EQ(t.screen->icon.width, 32u);
      EXPECT_EQ(t.screen->tooltip, "Korvat Telemetry Agent");
      // Cancelling from the script ends the run after its first cycle.
      t.root.cancel();
    });
    EXPECT_EQ(t.screen->set_menu_calls, 0);
    EXPECT_FALSE(t.screen->shown);  // the icon goes with the thread
    EXPECT_EQ(t.log_count("Tray icon manager stopped"), 1u);
  }
}

TEST(TrayIcon, AnIdleCycleWaitsUntilSomethingWakesIt) {
  TrayRun t;
  t.run([&](std::size_t cycle) {
    if (cycle == 3) t.root.cancel();
  });
  // No time limit: the desktop's messages and the wakers end each wait.
  EXPECT_EQ(t.screen->waits, std::vector<std::optional<std::chrono::milliseconds>>(3, std::nullopt));
  // One pump per cycle, matching the three waits.
  EXPECT_EQ(t.screen->pumps, 3);
}

TEST(TrayIcon, ASignInChangeAStoredInstallerAndTheStopWakeTheWait) {
  TrayRun t;
  // The updater lives on this stack frame, so the shared_ptr handed to make_tray_hooks has a no-op
  // deleter and never deletes it.
  updater::UpdaterState updater{t.hive.root() / "updates", t.auth};
  t.given_hooks = make_tray_hooks(std::shared_ptr<updater::UpdaterState>(&updater, [](auto*) {}));
  t.run([&](std::size_t cycle) {
    if (cycle == 1) {
      // Each wake source bumps the fake's counter once: the sign-in at cycle 1, the stored
      // installer at cycle 2, the stop at cycle 3.
      EXPECT_EQ(t.screen->wakes.load(), 0);
      t.set_signed_in(true);
      EXPECT_EQ(t.screen->wakes.load(), 1);
    } else if (cycle == 2) {
      // Storing a downloaded installer through the real hooks is enough for the tray to offer
      // Update by cycle 3.
      updater.set_downloaded_installer(t.hive.root() / "KorvatAgentSetup-1.9.0.exe");
      EXPECT_EQ(t.screen->wakes.load(), 2);
    } else if (cycle == 3) {
      EXPECT_EQ(testing::menu_texts(*t.screen),
                (std::vector<std::string>{"Dashboard...", "Status....", "Update...", "Auto start", "Exit"}));
      t.root.cancel();
      // The stop's wake comes from a helper thread.
      for (int i = 0; i < 500 && t.screen->wakes < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The loop above polls for up to 500 × 10 ms = 5 s before this check.
      EXPECT_EQ(t.screen->wakes.load(), 3);
    }
  });
  // The cycle after a taken message comes without waiting.
  EXPECT_EQ(t.screen->waits[1], std::chrono::milliseconds(0));
  // Only the stop's wake is the one that also ends an open menu.
  EXPECT_EQ(t.screen->stops.load(), 1);
}

TEST(TrayIcon, BuildFailureIsLoggedAndTheThreadEnds) {
  TrayRun t;
  // build_error makes the fake fail to build the icon, so run returns before any cycle and logs
  // one error under the tray's target.
  t.screen->build_error = "Cannot connect to the D-Bus session bus: No such file or directory";
  t.run([&](std::size_t) { ADD_FAILURE() << "no cycle without an icon"; });
  const auto records = t.logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "korvat_agent::tray");
  EXPECT_EQ(records[0].message,
            "Failed to build tray icon: Cannot connect to the D-Bus session bus: No such file or "
            "directory");
}

TEST(TrayIcon, CancelledBeforeTheLoopStopsRightAfterBuildingTheIcon) {
  TrayRun t;
  // Cancelled before run: the icon is still built once, then the loop ends without pumping and
  // logs only its stop.
  t.root.cancel();
  t.run([&](std::size_t) { ADD_FAILURE() << "no cycle after a cancel"; });
  EXPECT_EQ(t.screen->builds, 1);
  EXPECT_EQ(t.screen->pumps, 0);
  EXPECT_EQ(t.logs.messages(), std::vector<std::string>{"Tray icon manager stopped"});
}

TEST(TrayIcon, SigningInAndOutRebuildsTheMenuAndIcon) {
  TrayRun t;
  std::string old_login;
  t.run([&](std::size_t cycle) {
    if (cycle == 1) {
      EXPECT_EQ(t.screen->icon.rgba, pixels_of(TrayState::Unauthorized));
      // The Login item's id is kept to show that the rebuild at cycle 3 gives it a new one.
      old_login = testing::item_id(*t.screen, "Login...");
      // Autostart switched on elsewhere shows at the next rebuild.
      ASSERT_TRUE(config::enable_autostart().ok());
      t.set_signed_in(true);
    } else if (cycle == 2) {
      EXPECT_EQ(testing::menu_texts(*t.screen),
                (std::vector<std::string>{"Dashboard...", "Status....", "Auto start", "Exit"}));
      EXPECT_EQ(t.screen->icon.rgba, pixels_of(TrayState::Authorized));
      EXPECT_EQ(t.screen->menu->is_checked(testing::item_id(*t.screen, "Auto start")), true);
      // Each rebuild logs the flags it built from.
      EXPECT_EQ(t.log_count("Tray icon and menu updated for authorized: true, update: false"), 1u);
      t.set_signed_in(false);
    } else if (cycle == 3) {
      EXPECT_EQ(testing::menu_texts(*t.screen),
                (std::vector<std::string>{"Dashboard...", "Login...", "Auto start", "Exit"}));
      EXPECT_NE(testing::item_id(*t.screen, "Login..."), old_login);
      EXPECT_EQ(t.screen->icon.rgba, pixels_of(TrayState::Unauthorized));
      EXPECT_EQ(t.log_count("Tray icon and menu updated for authorized: false, update: false"), 1u);
    } else if (cycle == 5) {
      t.root.cancel();
    }
  });
  // Only the sign-in and the sign-out rebuilt; the quiet cycles 4 and 5 changed nothing.
  EXPECT_EQ(t.screen->set_menu_calls, 2);
  EXPECT_EQ(t.screen->set_icon_calls, 2);
}

TEST(TrayIcon, AnInstallerBecomingReadyTurnsTheIconAmberWithoutAuthMessage) {
  TrayRun t;
  t.set_signed_in(true);
  (void)t.auth->try_recv_auth_change();
  t.run([&](std::size_t cycle) {
    if (cycle == 1) {
      EXPECT_EQ(t.screen->icon.rgba, pixels_of(TrayState::Authorized));
      // Only the hook's answer changes, with no auth change queued; the next cycle still picks it
      // up and rebuilds once.
      t.ready = true;
    } else if (cycle == 2) {
      EXPECT_EQ(t.screen->icon.rgba, pixels_of(TrayState::UpdateReady));
      EXPECT_EQ(testing::menu_texts(*t.screen),
                (std::vector<std::string>{"Dashboard...", "Status....", "Update...", "Auto start",
                                          "Exit"}));
      EXPECT_EQ(t.log_count("Tray icon and menu updated for authorized: true, update: true"), 1u);
    } else if (cycle == 4) {
      t.root.cancel();
    }
  });
  // Nothing changed after the one rebuild.
  EXPECT_EQ(t.screen->set_menu_calls, 1);
}

TEST(TrayIcon, AnInstallerStoredWhileTheIconIsBuiltShowsAtTheFirstCycle) {
  TrayRun t;
  // The updater stores the installer right after the first menu was built.
  int reads = 0;
  // Fresh hooks with only installer_ready set; it answers false to the first call, made while the
  // icon is built, and true from then on.
  t.given_hooks = TrayHooks{};
  t.given_hooks->installer_ready = [&] { return ++reads > 1; };
  t.run([&](std::size_t cycle) {
    if (cycle == 1) {
      EXPECT_EQ(testing::menu_texts(*t.screen),
                (std::vector<std::string>{"Dashboard...", "Login...", "Update...", "Auto start",
                                          "Exit"}));
      t.root.cancel();
    }
  });
  // The first cycle's check catches the change and rebuilds once.
  EXPECT_EQ(t.screen->set_menu_calls, 1);
}

TEST(TrayIcon, ABurstOfAuthChangesRebuildsOncePerCycle) {
  TrayRun t;
  t.run([&](std::size_t cycle) {
    if (cycle == 1) {
      // Two changes queued in one cycle are taken one per cycle: one rebuild shows by cycle 2 and
      // the second by cycle 3.
      t.set_signed_in(true);
      t.set_signed_in(false);
    } else if (cycle == 2) {
      EXPECT_EQ(t.screen->set_menu_calls, 1);
    } else if (cycle == 3) {
      EXPECT_EQ(t.screen->set_menu_calls, 2);
    } else if (cycle == 5) {
      t.root.cancel();
    }
  });
  // Each rebuild reads the flag as it is then.
  EXPECT_EQ(t.log_count("Tray icon and menu updated for authorized: false, update: false"), 2u);
  EXPECT_EQ(t.screen->set_menu_calls, 2);
}

TEST(TrayIcon, AFailedIconChangeStillReplacesTheMenu) {
  TrayRun t;
  // The fake's icon change fails; the menu is still replaced, the update still logged, and the
  // icon change tried once.
  t.screen->set_icon_error = "no icon";
  t.run([&](std::size_t cycle) {
    if (cycle == 1) t.set_signed_in(true);
    if (cycle == 2) {
      EXPECT_EQ(testing::menu_texts(*t.screen)[1], "Status....");
      EXPECT_EQ(t.log_count("Tray icon and menu updated for authorized: true, update: false"), 1u);
      t.root.cancel();
    }
  });
  EXPECT_EQ(t.screen->set_icon_calls, 1);
}

TEST(TrayIcon, ExitLogsAndCancelsTheRootToken) {
  TrayRun t;
  // A child of the root; cancelling the root through Exit must reach it too.
  const ShutdownToken game = t.root.child();
  t.run([&](std::size_t cycle) {
    if (cycle == 1) testing::click(*t.screen, "Exit");
  });
  EXPECT_TRUE(t.root.is_cancelled());
  EXPECT_TRUE(game.is_cancelled());
  EXPECT_EQ(t.logs.messages(), (std::vector<std::string>{"Exit requested from tray menu",
                                                         "Tray icon manager stopped"}));
  // The loop stops after the cycle that took the click, without a second wait.
  EXPECT_EQ(t.screen->waits.size(), 1u);
}

TEST(TrayIcon, AnItemOfTheReplacedMenuDoesNothing) {
  TrayRun t;
  t.run([&](std::size_t cycle) {
    if (cycle == 1) {
      // The click reaches the tray in the cycle that replaces the menu.
      testing::click(*t.screen, "Exit");
      // The sign-in queues a rebuild in the same cycle as the click; the Exit click names the old
      // menu's id, so it is ignored, the root stays up and the script cancels it at cycle 3.
      t.set_signed_in(true);
    } else if (cycle == 3) {
      t.root.cancel();
    }
  });
  EXPECT_EQ(t.log_count("Exit requested from tray menu"), 0u);
  // Only the sign-in rebuilt.
  EXPECT_EQ(t.screen->set_menu_calls, 1);
}

TEST(TrayIcon, DashboardOpensTheFixedAddress) {
  TrayRun t;
  t.run([&](std::size_t cycle) {
    if (cycle == 1) testing::click(*t.screen, "Dashboard...");
    if (cycle == 2) {
      // From cycle 2 the open hook fails, so the second click logs an error after its "Opening
      // dashboard" line.
      t.open_result = make_error("no handler");
      testing::click(*t.screen, "Dashboard...");
    }
    if (cycle == 3) t.root.cancel();
  });
  EXPECT_EQ(t.opened_urls, (std::vector<std::string>(2, "https://korvat.example/dashboard")));
  EXPECT_EQ(t.log_count("Opening dashboard: https://korvat.example/dashboard"), 2u);
  const auto records = t.logs.records();
  // The records run: opening, opening, the failure, then the stop message.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].level, log::Level::Error);
  EXPECT_EQ(records[2].message, "Failed to open browser: no handler");
  // The dashboard goes through open_url only, never open_browser.
  EXPECT_TRUE(t.opened_pages.empty());
}

TEST(TrayIcon, LoginAndStatusOpenTheLocalPageWithTheAccessToken) {
  TrayRun t;
  t.run([&](std::size_t cycle) {
    if (cycle == 1) testing::click(*t.screen, "Login...");
    // Login before the sign-in and Status after it both go to open_browser with WEB_PORT and the
    // run's access token.
    if (cycle == 2) t.set_signed_in(true);
    if (cycle == 3) {
      t.open_result = make_error("xdg-open not found");
      testing::click(*t.screen, "Status....");
    }
    if (cycle == 4) t.root.cancel();
  });
  const std::pair<std::uint16_t, std::string> page{WEB_PORT, ACCESS_TOKEN};
  EXPECT_EQ(t.opened_pages, (std::vector<std::pair<std::uint16_t, std::string>>{page, page}));
  EXPECT_EQ(t.log_count("Failed to open browser: xdg-open not found"), 1u);
  EXPECT_TRUE(t.opened_urls.empty());
}

TEST(TrayIcon, UpdateStartsTheInstallerAndLogsOnlyItsError) {
  TrayRun t;
  t.ready = true;
  t.run([&](std::size_t cycle) {
    if (cycle == 1) {
      EXPECT_EQ(t.screen->icon.rgba, pixels_of(TrayState::Unauthorized));
      testing::click(*t.screen, "Update...");
    }
    if (cycle == 2) {
      // An installer that still runs: success, nothing started, nothing logged.
      testing::click(*t.screen, "Update...");
    }
    if (cycle == 3) {
      t.launch_result = make_error("Failed to start installer: bad signature");
      testing::click(*t.screen, "Update...");
    }
    if (cycle == 4) t.root.cancel();
  });
  // Every click calls the launcher, including those that return success.
  EXPECT_EQ(t.launches, 3);
  const auto records = t.logs.records();
  // Successful launches log nothing; the failure's message is logged as it is, then the stop
  // message.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "Failed to start installer: bad signature");
  EXPECT_EQ(records[1].message, "Tray icon manager stopped");
}

TEST(TrayIcon, AutoStartFollowsTheCheckMark) {
  TrayRun t;
  t.run([&](std::size_t cycle) {
    // The id is looked up afresh each cycle from the menu now shown.
    const std::string id = testing::item_id(*t.screen, "Auto start");
    if (cycle == 1) {
      EXPECT_EQ(t.screen->menu->is_checked(id), false);
      testing::click(*t.screen, "Auto start");
    } else if (cycle == 2) {
      // Checking the item writes the autostart value into the hive's Run key; unchecking it
      // removes the value again.
      EXPECT_TRUE(autostart_value_stored());
      EXPECT_EQ(t.screen->menu->is_checked(id), true);
      EXPECT_EQ(t.log_count("Auto start set to true"), 1u);
      testing::click(*t.screen, "Auto start");
    } else if (cycle == 3) {
      EXPECT_FALSE(autostart_value_stored());
      EXPECT_EQ(t.screen->menu->is_checked(id), false);
      EXPECT_EQ(t.log_count("Auto start set to false"), 1u);
      t.root.cancel();
    }
  });
}

TEST(TrayIcon, AutoStartFailurePutsTheMarkBack) {
  TrayRun t;
  // A plain file where the hive wants the Run key's directories: the write fails.
  std::filesystem::create_directories(t.hive.root() / "Software");
  std::ofstream(t.hive.root() / "Software" / "Microsoft") << "x";
  t.run([&](std::size_t cycle) {
    const std::string id = testing::item_id(*t.screen, "Auto start");
    if (cycle == 1) testing::click(*t.screen, "Auto start");
    if (cycle == 2) {
      // After the failed write the check mark is back off.
      EXPECT_EQ(t.screen->menu->is_checked(id), false);
      t.root.cancel();
    }
  });
  const auto records = t.logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message,
            "Failed to update auto start to true: The system cannot find the path specified. (os "
            "error 3)");
}

// A stand-in for xdg-open that appends every address it is given to a file beside it.
void write_recording_handler(const testing::TempDir& dir) {
  // An executable shell script in dir; each run appends its first argument as one line to the file
  // "opened" beside it.
  const auto script = dir / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo \"$1\" >> \"$(dirname \"$0\")/opened\"\n";
  ::chmod(script.c_str(), 0755);
}

TEST(TrayIcon, RunHooksOpenTheAddressesAndStartTheUpdatersInstaller) {
  testing::TempDir handler;
  write_recording_handler(handler);
  // The handler's directory comes first on PATH, so the real hooks find it before any system
  // xdg-open.
  testing::ScopedEnv path("PATH", handler.path().string() + ":/usr/bin:/bin");
  TrayRun t;
  testing::TempDir updates;
  auto updater = std::make_shared<updater::UpdaterState>(updates.path(), t.auth);
  // The real hooks, tied to this updater, replace the recording ones.
  t.given_hooks = make_tray_hooks(updater);
  const auto opened = [&] { return testing::read_text_file(handler / "opened"); };
  t.run([&](std::size_t cycle) {
    // The local page address with the port and access token, newline included, as the handler
    // writes it.
    const std::string page =
        "http://127.0.0.1:" + std::to_string(WEB_PORT) + "/?token=" + ACCESS_TOKEN + "\n";
    if (cycle == 1) {
      testing::click(*t.screen, "Login...");
    } else if (cycle == 2) {
      // One handler at a time, so the file keeps the order of the clicks.
      ASSERT_TRUE(testing::eventually([&] { return opened() == page; })) << opened();
      testing::click(*t.screen, "Dashboard...");
    } else if (cycle == 3) {
      // The handler runs outside the tray loop, so its output is polled for.
      ASSERT_TRUE(testing::eventually([&] {
        return opened() == page + "https://korvat.example/dashboard\n";
      })) << opened();
      // The updater stores an installer that is gone before it is chosen.
      updater->set_downloaded_installer(updates.path() / "KorvatAgentSetup.exe");
    } else if (cycle == 4) {
      // Signed out with an installer stored, Update is the third item, after Dashboard and Login.
      EXPECT_EQ(testing::menu_texts(*t.screen)[2], "Update...");
      testing::click(*t.screen, "Update...");
    } else if (cycle == 5) {
      t.root.cancel();
    }
  });
  // The logged address ends at ?token=; the loop below shows that no message carries the token
  // itself.
  EXPECT_TRUE(t.logs.contains("Opening browser at: http://127.0.0.1:" + std::to_string(WEB_PORT) +
                              "/?token="));
  EXPECT_EQ(t.log_count("Tray icon and menu updated for authorized: false, update: true"), 1u);
  // The stored installer path does not exist, so starting it fails with the OS error for a missing
  // file.
  EXPECT_EQ(t.log_count("Failed to start installer: No such file or directory (os error 2)"), 1u);
  for (const auto& m : t.logs.messages()) EXPECT_EQ(m.find(ACCESS_TOKEN), std::string::npos) << m;
}

}  // namespace
}  // namespace korvat::tray
