// Sections: one attempt (the road to a release, "Play anyway"), taking stock and the look, the
// decision, the run's loop of attempts, the hand-over to the game, and the arguments a
// relaunched or placed launcher is started with.
#include "launcher/flow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/platform.hpp"
#include "launcher/game.hpp"
#include "platform/access.hpp"
#include "platform/files.hpp"
#include "platform/this_process.hpp"
#include "platform/thread.hpp"
#include "update/bring_to.hpp"
#include "update/chunk_source.hpp"
#include "update/difference.hpp"
#include "update/download.hpp"
#include "update/serial_record.hpp"
#include "wire/digest.hpp"

namespace hollowmere_launcher {
namespace {

namespace fs = std::filesystem;
using hm_core::Error;
using hm_core::fail;
using hm_core::Result;
using hm_update::Phase;
using hm_window::Action;
using hm_window::Report;
using hm_wire::Digest;

constexpr std::string_view kTarget = "hollowmere_launcher::flow";

Result<fs::path> running_launcher(const Flow& flow) {
  if (flow.launcher) return *flow.launcher;
  return hm_platform::current_exe();
}

Result<Digest> running_digest(const Flow& flow) {
  auto path = running_launcher(flow);
  if (!path) return fail(std::move(path.error()));
  return Digest::of_file(*path);
}

// "a, b, c" of the first eight paths, and how many more there are.
std::string removing_line(const std::vector<hm_wire::RelativePath>& remove) {
  constexpr std::size_t kShown = 8;
  std::string shown;
  for (std::size_t i = 0; i < std::min(remove.size(), kShown); ++i) {
    if (i > 0) shown += ", ";
    shown += remove[i].str();
  }
  if (remove.size() <= kShown) return fmt::format("removing {}", shown);
  return fmt::format("removing {}, and {} more", shown, remove.size() - kShown);
}

// ---------------------------------------------------------------------------------------------
// One attempt: the road to a release, and "Play anyway"

// How one attempt ended: something was started (the game or a newer launcher), or it failed
// with the report the screen is to show beside the error.
struct Started {};
struct Failed {
  Report report;
  Error error;
};
using Ended = std::variant<Started, Failed>;

// Whether the install may be started as it stands, looked at afresh: the record, every file it
// names, a game that may be run, and no update left part way.
bool still_playable(const hm_update::InstallLayout& layout) {
  const auto pending = hm_update::Pending::in_flight(layout);
  if (!pending || *pending) return false;
  const auto swept = hm_update::Installed::read_and_sweep(layout);
  if (!swept || !*swept) return false;
  const auto& [record, found] = **swept;
  return std::ranges::all_of(found, [](const auto& f) { return f.right_size; }) &&
         hm_platform::may_run(record.game.to_native(layout.root));
}

// Brings the install to `version` and starts it. The report goes to the screen first.
Ended update_to(Flow& flow, const Report& report, const Here& here, const hm_core::Version& version,
                bool check_everything) {
  // Until the apply begins, a failure leaves the install as the look found it; from then on,
  // whether it may still be started is looked at again, so "Play anyway" is never offered for an
  // install left part way.
  bool applying = false;
  auto failed = [&](Error error) -> Ended {
    Report shown = report;
    if (applying) shown.playable = still_playable(flow.layout);
    return Failed{std::move(shown), std::move(error)};
  };
  const auto platform = hm_core::build_platform();
  hm_update::Progress& progress = *flow.progress;

  flow.show(report);
  // Another release is to come: the downloads' connections are opened while its manifest is read
  // (the pointer's stays open for it), so their first blobs do not each wait for a connect and a
  // TLS handshake.
  if (!here.record || here.record->version != version) {
    hm_update::download::ReaderSource(*flow.reader).open_connections();
  }
  auto release = flow.reader->release(platform, version);
  if (!release) return failed(std::move(release.error()));

  if (check_everything) {
    progress.reset();
    progress.set_phase(Phase::Verifying);
  }
  auto running = running_digest(flow);
  if (!running) return failed(std::move(running.error()));

  // The survey's look at the recorded files is moments old: the plan takes it rather than
  // sweeping a large install a second time.
  auto plan = hm_update::difference::plan(here.record, *release, flow.layout, check_everything,
                                          *running, here.found);
  if (!plan) return failed(std::move(plan.error()));

  hm_core::log::info(kTarget, "{} to fetch ({} bytes), {} to remove, {} already right, launcher {}",
                     plan->fetch.size(), plan->fetch_bytes, plan->remove.size(),
                     plan->already_right, plan->launcher ? "to replace" : "unchanged");
  if (!plan->remove.empty()) hm_core::log::info(kTarget, "{}", removing_line(plan->remove));

  if (plan->launcher && flow.relaunched) {
    return failed(Error(fmt::format(
        "this launcher was started by one that had just replaced it, and the {} release {} still "
        "names a launcher hashing to {} while the one running hashes to {}",
        hm_core::to_string(platform), version, plan->launcher->sha256, *running)));
  }

  if (plan->fetch.empty() && plan->remove.empty() && !plan->launcher) {
    hm_core::log::info(kTarget, "the {} release {} is already what is installed",
                       hm_core::to_string(platform), version);
  }
  applying = true;  // a failure from here may leave the install changed part way
  const hm_update::Standing standing{.record = here.record ? &*here.record : nullptr,
                                     .pending = here.pending,
                                     .runnable = here.runnable};
  // Whole blobs, or the chunk road where the release says its origin keeps chunk indexes.
  const auto source =
      hm_update::download::origin_source(*flow.reader, *release, *plan, flow.layout);
  auto brought =
      hm_update::bring_to(*source, *release, flow.channel, *plan, flow.layout, standing, progress);
  if (!brought) return failed(std::move(brought.error()));
  applying = brought->changed;
  const std::optional<fs::path> staged = std::move(brought->launcher);

  if (staged) {
    hm_core::log::info(kTarget, "replacing this launcher from {}", staged->native());
    progress.set_phase(Phase::ReplacingLauncher);
    flow.show(report);
    if (!flow.swap.install || !flow.swap.relaunch) {
      return failed(Error("this launcher cannot replace itself: it was built without the means"));
    }
    if (auto replaced = flow.swap.install(flow.layout, *release, *staged); !replaced) {
      return failed(std::move(replaced.error()));
    }
    if (auto relaunched = flow.swap.relaunch(flow.layout, handover_arguments(flow.handover));
        !relaunched) {
      return failed(std::move(relaunched.error()));
    }
    hm_core::log::info(kTarget, "the launcher that replaces this one has been started");
    return Started{};
  }

  if (auto started = hand_over(flow, release->game); !started) {
    return failed(std::move(started.error()));
  }
  return Started{};
}

// One attempt: reset, look, decide, then start as is, update, or fail. What it looks at is left
// in `looked` for the caller to drop.
Ended attempt(Flow& flow, std::optional<Looked>& looked) {
  flow.progress->reset();
  looked.reset();
  looked.emplace(look(flow));
  Decided decided = decide(*looked, flow.channel, flow.verify, flow.reader->origin());
  if (auto* start = std::get_if<StartAsIs>(&decided.decision)) {
    if (auto started = hand_over(flow, start->game); !started) {
      return Failed{std::move(decided.report), std::move(started.error())};
    }
    return Started{};
  }
  if (auto* update = std::get_if<UpdateTo>(&decided.decision)) {
    return update_to(flow, decided.report, *looked->here, update->version,
                     update->check_everything);
  }
  return Failed{std::move(decided.report), std::move(std::get<Fail>(decided.decision).error)};
}

// "Play anyway": the record read afresh, and its game started. Whether it was started.
bool play_anyway(Flow& flow) {
  auto record = hm_update::Installed::read(flow.layout);
  if (!record) {
    hm_core::log::error(kTarget, "{}", record.error().to_string());
    return false;
  }
  if (!*record) {
    hm_core::log::error(kTarget, "there is no record of an install on this machine to start");
    return false;
  }
  hm_core::log::info(kTarget, "starting the install as it stands, at the player's asking");
  if (auto started = hand_over(flow, (*record)->game); !started) {
    hm_core::log::error(kTarget, "{}", started.error().to_string());
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Taking stock and the look

Result<Here> take_stock(const hm_update::InstallLayout& layout, const fs::path& launcher) {
  // The running launcher is hashed while the record is read: its reading begins on one thread.
  const auto hash = [&] { return Digest::of_file(launcher); };
  std::future<Result<Digest>> hashing;
  try {
    hashing = std::async(std::launch::async, hash);
  } catch (const std::system_error&) {
    hashing = std::async(std::launch::deferred, hash);
  }
  auto swept = hm_update::Installed::read_and_sweep(layout);
  auto running = hashing.get();
  auto pending = hm_update::Pending::in_flight(layout);
  if (!running) return fail(std::move(running.error()));

  Here here;
  if (!swept) {
    // A record edited into nonsense, cut short or unreadable must not strand the player: the
    // install is checked file by file against the release, which writes the record anew.
    hm_core::log::warn(kTarget,
                       "{}; this install is taken for one with no record, and every file "
                       "of it is checked",
                       swept.error().to_string());
    here.unreadable = true;
  } else if (*swept) {
    here.record = std::move((*swept)->record);
    here.found = std::move((*swept)->found);
    here.whole = std::ranges::all_of(here.found, [](const auto& f) { return f.right_size; });
    // A game that has lost its run permission would fail every start as it stands; the road
    // to the release makes it runnable again.
    here.runnable = hm_platform::may_run(here.record->game.to_native(layout.root));
    here.launcher_matches = *running == here.record->launcher.sha256;
  }
  if (!pending) {
    hm_core::log::warn(kTarget, "{}; this install is taken for one left part way through an update",
                       pending.error().to_string());
  }
  here.pending = !pending || *pending;
  return here;
}

namespace {

// A pointer signed by a trusted key, held against its expiry and the serials taken before from
// its origin; the record is raised to its serial before anything is acted on.
PointerResult take_signed(const Flow& flow, hm_wire::ChannelPointer pointer,
                          const hm_wire::Vouched& vouched) {
  const hm_wire::Statement& statement = vouched.statement;
  auto record = hm_update::SerialRecord::read(flow.layout);
  bool replace = false;
  if (!record) {
    hm_core::log::warn(kTarget,
                       "{}; it is taken for a record of no pointer, and is written anew with the "
                       "next one taken",
                       record.error().to_string());
    record = hm_update::SerialRecord{};
    replace = true;
  }
  const std::string& origin = flow.reader->origin();
  const auto now = flow.clock ? flow.clock() : hm_wire::Timestamp::now();
  if (auto admitted =
          hm_update::admit_pointer(statement, "/" + statement.document,
                                   record->highest(origin, pointer.channel, pointer.platform), now);
      !admitted) {
    return Refused{std::move(admitted.error())};
  }
  if (record->take(origin, pointer.channel, pointer.platform, *statement.serial) || replace) {
    if (auto written = record->write(flow.layout); !written) {
      hm_core::log::warn(kTarget, "{}; the serial of this pointer is not remembered",
                         written.error().to_string());
    }
  }
  hm_core::log::info(kTarget, "/{} is signed by key {}, serial {}, until {}", statement.document,
                     vouched.key_id, *statement.serial, *statement.expires);
  return std::optional(std::move(pointer));
}

}  // namespace

Looked look(const Flow& flow) {
  std::future<Result<hm_update::Offered>> asked;
  try {
    asked = std::async(std::launch::async, [reader = flow.reader, channel = flow.channel] {
      hm_platform::name_this_thread("hm-pointer");
      return reader->offered_pointer(channel, hm_core::build_platform());
    });
  } catch (const std::exception&) {
    // No thread to ask on: the same as one that never answered.
  }
  // With nothing installed, whatever the pointer says is to be downloaded: the downloads'
  // connections are opened beside the pointer's.
  if (const auto record = hm_platform::files().status(flow.layout.install_record());
      !record && hm_platform::is_not_found(record.error())) {
    hm_update::download::ReaderSource(*flow.reader).open_connections();
  }

  Result<Here> here = [&]() -> Result<Here> {
    auto launcher = running_launcher(flow);
    if (!launcher) return fail(std::move(launcher.error()));
    return take_stock(flow.layout, *launcher);
  }();

  PointerResult pointer = Abnormal{};
  if (asked.valid()) {
    try {
      auto answer = asked.get();
      if (!answer) {
        pointer = std::move(answer.error());
      } else if (answer->refused) {
        pointer = Refused{std::move(*answer->refused)};
      } else if (answer->pointer && answer->vouched) {
        pointer = take_signed(flow, std::move(*answer->pointer), *answer->vouched);
      } else {
        pointer = std::move(answer->pointer);
      }
    } catch (const std::exception&) {
      pointer = Abnormal{};
    }
  }
  return Looked{std::move(pointer), std::move(here)};
}

// ---------------------------------------------------------------------------------------------
// The decision

Decided decide(const Looked& looked, hm_wire::Channel channel, bool verify,
               std::string_view origin) {
  if (!looked.here) return {Report{}, Fail{looked.here.error()}};
  if (std::holds_alternative<Abnormal>(looked.pointer)) {
    return {Report{},
            Fail{Error(fmt::format("the thread asking {} what it offers stopped without answering",
                                   origin))}};
  }
  const Here& here = *looked.here;
  const auto platform = hm_core::to_string(hm_core::build_platform());
  const auto channel_name = hm_wire::to_string(channel);

  std::optional<hm_core::Version> offered;
  std::string reason;
  if (const auto* error = std::get_if<Error>(&looked.pointer)) {
    reason = error->to_string();
    hm_core::log::warn(kTarget, "{} was not reached: {}", origin, reason);
  } else if (const auto* refused = std::get_if<Refused>(&looked.pointer)) {
    reason = refused->error.to_string();
    hm_core::log::error(kTarget, "{} offers a pointer that is refused: {}", origin, reason);
  } else if (const auto& pointer = std::get<0>(looked.pointer)) {
    offered = pointer->version;
    hm_core::log::info(kTarget, "the {} channel offers {} for {}", channel_name, *offered,
                       platform);
  } else {
    reason = "the channel points at no release";
    hm_core::log::info(kTarget, "the {} channel has never been pointed at a release for {}",
                       channel_name, platform);
  }

  if (here.record) {
    hm_core::log::info(kTarget, "this machine has {}, {}, {}", here.record->version,
                       !here.whole     ? "missing files its record names"
                       : here.runnable ? "whole"
                                       : "whole but for a game that cannot be started",
                       here.pending ? "left part way through an update" : "settled");
  } else {
    hm_core::log::info(kTarget, "this machine has no install");
  }

  Report report{
      .installed = here.record ? std::optional(here.record->version.to_string()) : std::nullopt,
      .offered = offered ? std::optional(offered->to_string()) : std::nullopt,
      .failure = std::nullopt,
      .playable = here.playable(),
  };

  if (offered) {
    if (here.playable() && here.record->version == *offered && here.launcher_matches && !verify) {
      hm_core::log::info(kTarget,
                         "the install is {}, which is what the {} channel offers; starting it",
                         *offered, channel_name);
      return {std::move(report), StartAsIs{here.record->game}};
    }
    return {std::move(report), UpdateTo{*offered, verify || here.pending || here.unreadable}};
  }

  auto cannot = [&](std::string_view why) -> Decided {
    return {std::move(report), Fail{Error(fmt::format("{}, and {}", reason, why))}};
  };
  if (!here.record) return cannot("this machine has no install to start instead");
  if (here.pending)
    return cannot("the install on this machine was left part way through an update");
  if (!here.whole) return cannot("the install on this machine is missing files its record names");
  if (!here.runnable) return cannot("the game on this machine cannot be started");
  hm_core::log::info(kTarget, "no release was offered and the install is whole; starting it");
  return {std::move(report), StartAsIs{here.record->game}};
}

// ---------------------------------------------------------------------------------------------
// The run

bool run_attempts(Flow& flow) {
  // The last look, dropped only once the run has said it is over: freeing a large install record
  // takes a while, and a quick start's Finished need not wait for it.
  std::optional<Looked> looked;
  const auto over = [&] {
    if (flow.over) flow.over();
  };
  for (;;) {
    Ended ended = attempt(flow, looked);
    if (std::holds_alternative<Started>(ended)) {
      over();
      flow.link.finished();
      return true;
    }
    Failed& failed = std::get<Failed>(ended);
    const std::string text = failed.error.to_string();
    hm_core::log::error(kTarget, "{}", text);
    failed.report.failure = text;
    flow.show(failed.report);

    const auto action = flow.link.wait_for_action();
    if (action == Action::TryAgain) {
      hm_core::log::info(kTarget, "the player asked for the check to be run again");
      continue;
    }
    const bool started = action == Action::PlayAnyway && play_anyway(flow);
    over();
    if (started) flow.link.finished();
    return started;
  }
}

// ---------------------------------------------------------------------------------------------
// The hand-over

Result<void> hand_over(Flow& flow, const hm_wire::RelativePath& game) {
  flow.progress->set_phase(Phase::Starting);
  const fs::path executable = game.to_native(flow.layout.root);
  auto output = game::output(flow.layout.root / "logs" / "hollowmere.log");
  if (!output) return fail(std::move(output.error()));
  if (auto started = game::start(executable, flow.layout.root, flow.game_arguments, *output);
      !started) {
    return fail(std::move(started.error()));
  }
  flow.progress->set_phase(Phase::Started);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Arguments for a relaunched launcher

namespace {

// Before the first "--", so that the new launcher reads the mark as its own flag, not the game's.
std::vector<std::string> with_mark(std::span<const std::string> arguments, std::string_view mark) {
  std::vector<std::string> marked(arguments.begin(), arguments.end());
  const auto separator = std::ranges::find(marked, "--");
  marked.emplace(separator, mark);
  return marked;
}

}  // namespace

std::vector<std::string> handover_arguments(std::span<const std::string> arguments) {
  return with_mark(arguments, "--relaunched");
}

std::vector<std::string> placed_arguments(std::span<const std::string> arguments) {
  return with_mark(arguments, "--placed");
}

}  // namespace hollowmere_launcher
