// Start-up and finish: what the program does between reading its command line and exiting.
// The process entry (main.cpp) only hands its arguments to `run_program`.
//
//   run_program   parse, answer --help or a bad command line, choose the mode, run it
//   choose_mode   screenshot, then demo, then the normal run
//   run_logged    start the log, run a mode, end through finish: the frame every mode runs in
//   finish        a mode's outcome -> the exit status, logging (and showing) failures
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "launcher/command_line.hpp"
#include "launcher/outcome.hpp"

namespace hollowmere_launcher {

enum class Mode { Screenshot, Demo, NormalRun };

// `screenshot` wins over `demo`, which wins over the normal run.
Mode choose_mode(const CommandLine& command_line);

// The whole program: `arguments` are the process's arguments after the program name. Writes
// --help's usage to standard output and a bad command line's error and usage to standard
// error. Returns the exit status (0 or 1). Main thread only.
int run_program(std::span<const std::string> arguments);

// Starts the log at `log_path`, runs `mode` and passes its outcome to finish; returns the exit
// status. Every mode runs inside this.
int run_logged(const std::filesystem::path& log_path, const std::function<Outcome()>& mode);

// The exit status for a mode's outcome: 0 for success, 1 for every failure. A failure's error
// is logged with its whole chain; outcome 2 is also meant for a message box naming `log_path`.
int finish(const Outcome& outcome, const std::filesystem::path& log_path);

}  // namespace hollowmere_launcher
