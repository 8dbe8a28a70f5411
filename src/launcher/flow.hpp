// The update run: on its own thread it looks at what this machine has and what the channel
// offers, then starts the game as it is, brings the install to the offered release first, or
// shows a failure and waits for the player's "Try again" or "Play anyway".
//
//   Flow              everything the run owns (its ends of the queues, layout, reader, ...)
//   LauncherSwap      replacing and relaunching the launcher, as the run asks for it
//   take_stock, look  what is here, read beside what the channel offers
//   decide            the decision of one attempt, from what was looked at
//   run_attempts      the run: attempts until a start, or until the player gives up
//   hand_over         starting the game with its output in "logs/hollowmere.log"
//
// Log target: hollowmere_launcher::flow.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/version.hpp"
#include "update/client.hpp"
#include "update/layout.hpp"
#include "update/progress.hpp"
#include "update/state.hpp"
#include "update/survey.hpp"
#include "window/link.hpp"
#include "wire/channel.hpp"
#include "wire/manifest.hpp"
#include "wire/relative_path.hpp"
#include "wire/timestamp.hpp"

namespace hollowmere_launcher {

// Replacing this launcher with the one a release names, then starting that one. Start-up
// supplies the real self-update; tests supply their own. Either may fail with its own chain.
struct LauncherSwap {
  // Puts the launcher staged at `staged` in place of the installed one for `release`.
  std::function<hm_core::Result<void>(const hm_update::InstallLayout& layout,
                                      const hm_wire::Release& release,
                                      const std::filesystem::path& staged)>
      install;
  // Starts the installed launcher with `arguments`, not waiting for it.
  std::function<hm_core::Result<void>(const hm_update::InstallLayout& layout,
                                      std::span<const std::string> arguments)>
      relaunch;
};

// Everything the update run owns. Moved onto the run's thread; dropping it closes both
// queues, which is how the screen learns that the run has ended.
struct Flow {
  hm_window::RunLink link;
  hm_update::InstallLayout layout;
  std::shared_ptr<const hm_update::Reader> reader;
  std::vector<std::string> game_arguments;  // handed to the game as they are
  std::vector<std::string> handover;        // this launcher's own arguments, for a relaunch
  std::shared_ptr<hm_update::Progress> progress;
  hm_wire::Channel channel = hm_wire::Channel::Stable;
  bool verify = false;      // check every file even where versions agree
  bool relaunched = false;  // started by a launcher that had just replaced itself
  LauncherSwap swap;
  // The running launcher's executable; found from the process when empty.
  std::optional<std::filesystem::path> launcher;
  // Called on the run's thread once the run is over, before it sends Finished (or ends without
  // it): all it does after is free what it holds. May be empty.
  std::function<void()> over;
  // The time a signed pointer's expiry is held against; the system's clock when empty.
  std::function<hm_wire::Timestamp()> clock;

  // Sends a copy of `report` to the screen; a screen that has gone is only noted in the log.
  void show(const hm_window::Report& report) { link.show(report); }
};

// What is on this machine.
struct Here {
  std::optional<hm_update::Installed> record;
  std::vector<hm_update::Found> found;  // what the survey saw of each recorded file, in order
  bool whole = false;                   // every recorded file present with its recorded size
  bool runnable = false;                // the record's game may be run
  bool pending = false;                 // an update was left part way
  bool launcher_matches = false;        // the running launcher hashes to the record's digest
  // "install.json" is there but could not be read: the install counts as having no record, and
  // every file of it must be checked.
  bool unreadable = false;

  // What "Play anyway" may start: a record, every file it names, a game that may be run, and no
  // update left part way.
  bool playable() const { return record && whole && runnable && !pending; }
};

// The pointer reader's thread ended without an answer.
struct Abnormal {};

// The origin answered with a pointer this launcher does not take: its signature is missing or
// wrong, it has expired, or it is older than one taken before.
struct Refused {
  hm_core::Error error;
};

// What the channel said: a pointer, none (the channel names no release), a read error, no
// answer at all, or a pointer refused.
using PointerResult =
    std::variant<std::optional<hm_wire::ChannelPointer>, hm_core::Error, Abnormal, Refused>;

// One look: the pointer beside what is here.
struct Looked {
  PointerResult pointer;
  hm_core::Result<Here> here;
};

// Reads the install record, asks whether an update is in flight, hashes `launcher` (the running
// executable) and, with a record, sweeps its files and asks whether its game may be run. A record
// that cannot be read, or a pending record that cannot be looked for, is a warning in the log:
// the first counts as no record (`unreadable`), the second as an update left part way, so the
// road to a release checks every file. Fails only when the running launcher cannot be hashed.
hm_core::Result<Here> take_stock(const hm_update::InstallLayout& layout,
                                 const std::filesystem::path& launcher);

// Reads the channel pointer on a short-lived thread while taking stock on this one. A signed
// pointer is then held against its expiry and the highest serial this machine has taken from
// the origin ("signatures.json"), which it raises before anything is acted on; a record that
// cannot be read or written is a warning.
Looked look(const Flow& flow);

// The decision of one attempt.
struct StartAsIs {
  hm_wire::RelativePath game;
};
struct UpdateTo {
  hm_core::Version version;
  bool check_everything = false;
};
struct Fail {
  hm_core::Error error;
};
using Decision = std::variant<StartAsIs, UpdateTo, Fail>;

// What an attempt learnt and decided. `report` is empty when the look failed before it could be
// built (taking stock failed, a pointer reader with no answer).
struct Decided {
  hm_window::Report report;
  Decision decision;
};

// Decides from `looked`, logging at info (warn for an origin not reached) what the channel
// offers, what is here and a start as is. `origin` names the reader's origin in texts.
Decided decide(const Looked& looked, hm_wire::Channel channel, bool verify,
               std::string_view origin);

// Runs attempts until the game or a newer launcher is started (then sends Finished), or the
// player gives up or the screen goes (then ends without it), calling `flow.over` first either
// way. Blocks only on the action queue, while a failure is shown. Returns whether it started
// the game or a newer launcher.
bool run_attempts(Flow& flow);

// Starts the game at `game` (relative to the data root) in the data root, with the flow's game
// arguments, standard input from the null device and both output streams appended to
// "logs/hollowmere.log". Moves the progress phase to Starting, and to Started once the game
// runs. Never waits for the game. Fails with "opening {}", "opening {} a second time" or
// "starting {}".
hm_core::Result<void> hand_over(Flow& flow, const hm_wire::RelativePath& game);

// `arguments` with "--relaunched" just before the first "--", or at the end when there is none:
// for the launcher a self-update has just put in place, which must not replace itself again.
std::vector<std::string> handover_arguments(std::span<const std::string> arguments);

// `arguments` with "--placed" where handover_arguments puts its flag: for the installed copy a
// placing launcher starts, which must not place itself again but may still update itself.
std::vector<std::string> placed_arguments(std::span<const std::string> arguments);

}  // namespace hollowmere_launcher
