/*
 * Prepares a file to collect a program's output, then launches the program as a detached process
 * writing to it. A caller first gets an Output from output() and then hands it to start(), which
 * uses its two handles as the child's standard output and standard error. Failures of either step
 * come back in the Result, with context saying what was being attempted.
 */
#include "launcher/game.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace hollowmere_launcher::game {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;

constexpr std::string_view kTarget = "hollowmere_launcher::game";

}  // namespace

Result<Output> output(const fs::path& file) {
  const auto opening = fmt::format("opening {}", file.native());
  // A bare name such as "game.log" has no parent path, so there is no folder to make;
  // "logs/game.log" makes "logs" first.
  if (file.has_parent_path()) {
    if (auto made = hm_platform::files().make_folders(file.parent_path()); !made) {
      return fail(std::move(made.error()).context(opening));
    }
  }
  // Two opens for appending rather than one shared position: every write of either stream still
  // lands at the end, and each handle is closed on exec by the platform's own open.
  auto out = hm_platform::files().open(file, hm_platform::OpenMode::append);
  if (!out) return fail(std::move(out.error()).context(opening));
  auto err = hm_platform::files().open(file, hm_platform::OpenMode::append);
  // The suffix tells this failure apart from one in the first open, whose context is otherwise
  // identical.
  if (!err) return fail(std::move(err.error()).context(opening + " a second time"));
  return Output{.path = file, .out = std::move(*out), .err = std::move(*err)};
}

Result<void> start(const fs::path& executable, const fs::path& working_directory,
                   std::span<const std::string> arguments, const Output& output) {
  hm_core::log::info(kTarget, "starting {} in {}, with its output going to {}", executable.native(),
                     working_directory.native(), output.path.native());
  // The handles are only lent here: the caller's Output still owns them and must outlive this
  // call.
  hm_platform::Spawn spawn{
      .program = executable,
      .arguments = {arguments.begin(), arguments.end()},
      .working_directory = working_directory,
      .standard_input = -1,
      .standard_output = output.out.handle(),
      .standard_error = output.err.handle(),
      .detached = true,
  };
  auto started = hm_platform::start(spawn);
  if (!started) {
    return fail(
        std::move(started.error()).context(fmt::format("starting {}", executable.native())));
  }
  // Success carries no process handle or exit status, only that the platform reported a start.
  return {};
}

}  // namespace hollowmere_launcher::game
