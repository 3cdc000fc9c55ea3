/*
 * Supervises one collector thread per game. run_game loops until the root token is cancelled: each
 * pass stores a fresh child token in the game's slot, then runs the collector with it, or only
 * waits on it when the game is disabled. restart_game_collector cancels that slot token under the
 * slot mutex, which ends the pass, so the loop re-reads the setting and starts a new run.
 */
#include "games/control.h"

#include <chrono>
#include <cstdlib>

#include "config/settings.h"
#include "runtime/thread_util.h"

namespace korvat::games {

using namespace std::chrono_literals;

// An entry's position is the index run_game is given and the slot restart_game_collector cancels.
const std::array<GameInfo, GAME_COUNT> GAMES = {{
    {"ams2", "Automobilista 2", &ams2::run_ams2_collector},
    {"assetto_corsa", "Assetto Corsa", &run_ac_collector},
    {"assetto_corsa_competizione", "Assetto Corsa Competizione", &run_acc_collector},
    {"assetto_corsa_evo", "Assetto Corsa EVO", &ace::run_ace_collector},
    {"iracing", "iRacing", &iracing::run_ibt_collector},
    {"raceroom", "RaceRoom", &r3e::run_r3e_collector},
    {"f1", "F1 25 / F1 26", &f1::run_f1_reader},
}};

void wait_for_cancel(const ShutdownToken& token) {
  while (!token.wait_timeout(3600s)) {
  }
}

GameControl::GameControl(ShutdownToken root) : root_(std::move(root)) {
  // Each slot holds a token from the start, so a restart before the first pass still has something
  // to cancel.
  for (auto& s : slots_) s.token = root_.child();
}

void run_game(const std::shared_ptr<GameControl>& control, const RecorderHandle& recorder,
              std::size_t index, EnabledCheck enabled,
              const std::array<GameInfo, GAME_COUNT>& games) {
  if (index >= GAME_COUNT) std::abort();
  if (enabled == nullptr) enabled = [](std::string_view id) { return config::is_game_enabled(id); };
  const GameInfo& game = games[index];
  const ShutdownToken& root = control->root();
  while (!root.is_cancelled()) {
    ShutdownToken run = root.child();
    {
      auto lock = lock_unpoisoned(control->slot(index).mutex);
      control->slot(index).token = run;
    }
    // Read after the slot holds the new token, so a restart request never misses a write.
    if (enabled(game.id)) {
      game.collector(std::move(run), recorder);
    } else {
      wait_for_cancel(run);
    }
  }
}

void game_thread_main(std::shared_ptr<GameControl> control, RecorderHandle recorder,
                      std::size_t index) {
  run_game(control, recorder, index);
}

void restart_game_collector(GameControl& control, std::string_view game_id) {
  for (std::size_t i = 0; i < GAME_COUNT; ++i) {
    if (GAMES[i].id != game_id) continue;
    // The lock keeps this cancel from interleaving with run_game swapping in the next token; an
    // unknown id cancels nothing.
    auto lock = lock_unpoisoned(control.slot(i).mutex);
    control.slot(i).token.cancel();
    return;
  }
}

}  // namespace korvat::games
