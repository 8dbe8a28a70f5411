// The launcher's command line: flags read left to right, each compared as whole text, into one
// CommandLine record; --help asks for the usage text instead; a bad command line is an error
// whose text goes to standard error above the usage.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "window/stage.hpp"
#include "wire/channel.hpp"

namespace hollowmere_launcher {

// Which demo --demo asks for: the whole script, or one stage held still.
struct DemoChoice {
  std::optional<hm_window::Stage> held;  // none: play the script

  friend bool operator==(const DemoChoice&, const DemoChoice&) = default;
};

struct CommandLine {
  hm_wire::Channel channel = hm_wire::Channel::Stable;
  bool verify = false;
  std::optional<DemoChoice> demo;  // none: no demo
  std::optional<std::filesystem::path> screenshot;
  hm_window::Stage at = hm_window::Stage::Downloading;
  std::optional<std::filesystem::path> log;
  std::optional<std::string> origin;  // http or https, trailing "/" removed
  std::optional<std::filesystem::path> install_root;
  bool relaunched = false;
  // Set by a launcher that has just placed its bundle and started the installed copy. Internal:
  // only launchers give it, so the usage text leaves it out.
  bool placed = false;
  std::vector<std::string> game_arguments;  // everything after "--", in order

  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// --help (or -h) was given before anything wrong.
struct HelpRequested {
  friend bool operator==(const HelpRequested&, const HelpRequested&) = default;
};

using Parsed = std::variant<CommandLine, HelpRequested>;

// Reads the arguments after the program name. Fails at the first bad argument with the words
// the player sees ("unknown flag {}", "{} takes a value", ...); an argument that is not UTF-8
// text is refused when it is reached.
hm_core::Result<Parsed> parse_command_line(std::span<const std::string> arguments);

// The stage whose key is `text`, or "{} is not a stage; the stages are {}".
hm_core::Result<hm_window::Stage> stage(std::string_view text);

// The usage text, without a final newline.
std::string_view usage();

}  // namespace hollowmere_launcher
