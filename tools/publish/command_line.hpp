// hollowmere-publish's command line: publishing a build, the commands that look after an origin
// (promote, check, prune), and signing (keygen, sign).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "maintain.hpp"
#include "publish.hpp"
#include "signing.hpp"

namespace hm_publish {

using Command =
    std::variant<Options, PromoteOptions, CheckOptions, PruneOptions, KeygenOptions, SignOptions>;

// The usage text, with the commands, channels, platforms and exit statuses, ending in a line
// feed.
std::string usage();

// Whether the arguments ask for the usage: "--help" or "-h" where an option is expected, never
// as the value of an option ("--commit --help" names a commit).
bool asks_for_help(std::span<const std::string_view> arguments);

// Reads the arguments that follow the program's name: a publish, or "promote", "check", "prune",
// "keygen" or "sign" and their options. Fails with a message naming the argument that is missing,
// unknown, given twice or not valid.
hm_core::Result<Command> parse_command(std::span<const std::string_view> arguments);

// The same for a publish only.
hm_core::Result<Options> parse_arguments(std::span<const std::string_view> arguments);

}  // namespace hm_publish
