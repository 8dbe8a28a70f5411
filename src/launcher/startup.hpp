// Start-up and finish: what the program does between reading its command line and exiting.
// The process entry (main.cpp) only hands its arguments to `run_program`.
//
//   run_program   parse, answer --help or a bad command line, choose the mode, run it
//   choose_mode   screenshot, then demo, then the normal run
//   run_logged    start the log, run a mode, end through finish: the frame every mode runs in
//   finish        a mode's ExitStatus -> the process's exit status, logging (and showing) failures
//   hold_the_install  one launcher at a time on an install
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/command_line.hpp"
#include "update/layout.hpp"
#include "window/exit_status.hpp"

namespace hollowmere_launcher {

enum class Mode { Screenshot, Demo, NormalRun };

// `screenshot` wins over `demo`, which wins over the normal run.
Mode choose_mode(const CommandLine& command_line);

// The whole program: `arguments` are the process's arguments after the program name. Writes
// --help's usage to standard output and a bad command line's error and usage to standard
// error. Returns the exit status (0 or 1) once no thread of the normal run is left; when the
// player closed the window on a run still at work, which cannot be stopped part way, the process
// ends at once instead (with that status). `trusted_keys` are the public keys (64 hexadecimal
// digits each) whose signatures a normal run asks of every release document; with none, documents
// are taken unsigned. Main thread only.
int run_program(std::span<const std::string> arguments,
                std::span<const std::string_view> trusted_keys);

// Starts the log at `log_path`, runs `mode` and passes its outcome to finish; returns the exit
// status. Every mode runs inside this.
int run_logged(const std::filesystem::path& log_path,
               const std::function<hm_window::ExitStatus()>& mode);

// Takes the install's launcher lock (`InstallLayout::launcher_lock`, its "logs" folder made when
// missing) and keeps it until the process ends: true then. Another launcher holding it is waited
// for, trying every 100 ms for up to 10 s, so that one started by a launcher about to end (a
// relaunch, a hand-over) goes on once that one is gone; false, with a warning, when it never
// lets go. A lock that cannot be made at all only warns and answers true: the player is never
// kept from the game over it. Main thread, before anything of the install is read.
bool hold_the_install(const hm_update::InstallLayout& layout);

// The exit status for a mode's outcome: 0 for success, 1 for every failure. A failure's error
// is logged with its whole chain; outcome 2 is also meant for a message box naming `log_path`.
int finish(const hm_window::ExitStatus& outcome, const std::filesystem::path& log_path);

}  // namespace hollowmere_launcher
