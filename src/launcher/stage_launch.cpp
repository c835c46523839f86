// The launch stage: the game process started from the prepared installation.
#include "launch/process.h"
#include "launcher/launcher.h"
#include "launcher/product_stages.h"

namespace ovl::launcher {

Result<std::unique_ptr<launch::Game>> ProductStages::launch(const Launcher& run, const Prepared& p,
                                                            const Account& who) {
  // Checked before the first progress event, so a player without a token or profile id never sees
  // the launch stage begin.
  if (who.AccessToken.empty() || who.ProfileID.empty()) return Fail(Error::New("not logged in"));
  run.emit("launch", "Starting Minecraft", nullptr, 0);
  auto cmd = run.Command(p, who);
  if (!cmd) return Fail(cmd.error());
  run.logf("Launching: %s", cmd->String(who.AccessToken));
  const std::filesystem::path log = run.GameLogPath();
  if (who.Detach) {
    // A detached game gets only the log path; the GameLog hook is passed just to the attached
    // start below.
    if (auto r = launch::StartDetached(*cmd, log); !r) return Fail(r.error());
    run.emit("launch", "Minecraft started", nullptr, 1);
    // Success with a null pointer: callers must test the pointer as well as the result before
    // using the game.
    return std::unique_ptr<launch::Game>();
  }
  auto game = launch::Start(*cmd, {run.hooks().GameLog, log});
  if (!game) return Fail(game.error());
  run.emit("launch", "Minecraft started", nullptr, 1);
  run.logf("Minecraft is running (pid %d)", (*game)->PID());
  return std::unique_ptr<launch::Game>(std::move(*game));
}

}  // namespace ovl::launcher
