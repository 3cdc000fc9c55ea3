#pragma once
// One supervised collector thread per game, restartable by a setting.
#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "games/collectors.h"
#include "runtime/shutdown_token.h"

namespace korvat::games {

struct GameInfo {
  std::string_view id;
  std::string_view display_name;
  CollectorEntry collector;
};

inline constexpr std::size_t GAME_COUNT = 7;
extern const std::array<GameInfo, GAME_COUNT> GAMES;

struct GameSlot {
  std::mutex mutex;
  ShutdownToken token;
};

class GameControl {
 public:
  explicit GameControl(ShutdownToken root);
  const ShutdownToken& root() const { return root_; }
  GameSlot& slot(std::size_t index) { return slots_.at(index); }

 private:
  ShutdownToken root_;
  std::array<GameSlot, GAME_COUNT> slots_;
};

// Reads whether a game is enabled; the settings module by default, replaceable in tests.
using EnabledCheck = bool (*)(std::string_view game_id);

// The supervisor loop of one game.
void run_game(const std::shared_ptr<GameControl>& control, const RecorderHandle& recorder,
              std::size_t index, EnabledCheck enabled = nullptr,
              const std::array<GameInfo, GAME_COUNT>& games = GAMES);
void game_thread_main(std::shared_ptr<GameControl> control, RecorderHandle recorder, std::size_t index);
// Cancels the slot token of the game with that id, so its supervisor re-reads the setting.
void restart_game_collector(GameControl& control, std::string_view game_id);

}  // namespace korvat::games
