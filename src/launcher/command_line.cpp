#include "launcher/command_line.hpp"

#include <fmt/format.h>

#include "core/quoted.hpp"

namespace hollowmere_launcher {
namespace {

using hm_core::fail;
using hm_core::Result;
using hm_window::all_stages;
using hm_window::Stage;
using hm_window::stage_from_key;

// An origin is an http or https address; the trailing slashes go so that paths can be joined
// with one "/".
Result<std::string> parse_origin(std::string_view text) {
  const bool http = text.size() > 6 && text.starts_with("http://");
  const bool https = text.size() > 7 && text.starts_with("https://");
  if (!http && !https) {
    return fail(
        fmt::format("{} is no origin: it is an http or https address", hm_core::quoted(text)));
  }
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Hands out the arguments one at a time, refusing any that is not UTF-8 text.
class Arguments {
 public:
  // Only a view of the caller's strings is kept, and take() returns views into them, so they must
  // outlive this object and whatever it hands out.
  explicit Arguments(std::span<const std::string> all) : all_(all) {}

  bool done() const { return next_ == all_.size(); }
  // Looks without moving on and without the UTF-8 check, which take() makes when the argument is
  // really read. Null means none are left.
  const std::string* peek() const { return done() ? nullptr : &all_[next_]; }

  // Must not be called once done() is true, since the index is not checked; callers test done() or
  // peek() first.
  Result<std::string_view> take() {
    const std::string& argument = all_[next_++];
    if (!hm_core::is_utf8(argument)) {
      return fail(fmt::format("the argument {} is not UTF-8 text", hm_core::quoted(argument)));
    }
    return std::string_view(argument);
  }

  // The value of `flag`, whatever it looks like.
  Result<std::string_view> value_of(std::string_view flag) {
    if (done()) return fail(fmt::format("{} takes a value", hm_core::quoted(flag)));
    // Going through take() gives values the same UTF-8 check as flags. A value that begins with
    // "-" is accepted, so "--log --verify" names a log file and does not turn verifying on.
    return take();
  }

 private:
  std::span<const std::string> all_;
  std::size_t next_ = 0;
};

}  // namespace

// The stage names and defaults here are plain text, unlike the list in stage()'s error, which is
// built from all_stages. A change to either has to be made here by hand.
std::string_view usage() {
  return R"(usage: hollowmere-launcher [options] [-- <arguments for the game>]
  --channel stable|test   which stream of releases to follow (default stable)
  --verify                read and hash every file of the install and repair whatever does not
                          match the release, even where the versions already agree
  --demo [<stage>]        drive the screen with no network and no install behind it: a scripted
                          check, download, apply and start, or hold one stage still by name
  --screenshot <path>     render one frame into that PNG and exit, with no window
  --at <stage>            which stage --screenshot renders (default downloading)
  --log <path>            where the launcher's log is written (default: in the install's data root)
  --origin <url>          read releases from this address rather than the one built in, for testing
  --install-root <dir>    install into this directory rather than where this platform keeps one,
                          laid out the same way inside it, for testing
  --relaunched            set by a launcher that has just replaced itself and started this one, so
                          that a run still finding the launcher out of date says so rather than
                          replacing it a second time
  --help                  print this
  --                      everything after this is passed to the game
stages: checking, verifying, downloading, applying, updating-launcher, starting, failed)";
}

Result<Stage> stage(std::string_view text) {
  if (auto found = stage_from_key(text)) return *found;
  std::string keys;
  for (const Stage each : all_stages) {
    if (!keys.empty()) keys += ", ";
    keys += key(each);
  }
  return fail(fmt::format("{} is not a stage; the stages are {}", hm_core::quoted(text), keys));
}

Result<Parsed> parse_command_line(std::span<const std::string> arguments) {
  CommandLine line;
  Arguments args(arguments);
  // Each value flag's reading, in one place: take the value, then turn it into the field.
  const auto path_value = [&](std::string_view flag,
                              std::optional<std::filesystem::path>& field) -> Result<void> {
    auto value = args.value_of(flag);
    if (!value) return fail(std::move(value.error()));
    field = std::filesystem::path(std::string(*value));
    return {};
  };

  while (!args.done()) {
    auto taken = args.take();
    if (!taken) return fail(std::move(taken.error()));
    const std::string_view argument = *taken;

    if (argument == "-h" || argument == "--help") return HelpRequested{};

    if (argument == "--") {
      while (!args.done()) {
        auto game_argument = args.take();
        if (!game_argument) return fail(std::move(game_argument.error()));
        line.game_arguments.emplace_back(*game_argument);
      }
      break;
    }

    if (argument == "--verify") {
      line.verify = true;
    } else if (argument == "--relaunched") {
      line.relaunched = true;
    } else if (argument == "--placed") {
      line.placed = true;
    } else if (argument == "--channel") {
      auto value = args.value_of(argument);
      if (!value) return fail(std::move(value.error()));
      auto channel = hm_wire::parse_channel(*value);
      if (!channel) return fail(std::move(channel.error()));
      line.channel = *channel;
    } else if (argument == "--at") {
      auto value = args.value_of(argument);
      if (!value) return fail(std::move(value.error()));
      auto at = stage(*value);
      if (!at) return fail(std::move(at.error()));
      line.at = *at;
    } else if (argument == "--origin") {
      auto value = args.value_of(argument);
      if (!value) return fail(std::move(value.error()));
      auto origin = parse_origin(*value);
      if (!origin) return fail(std::move(origin.error()));
      line.origin = std::move(*origin);
    } else if (argument == "--screenshot") {
      if (auto read = path_value(argument, line.screenshot); !read) return fail(read.error());
    } else if (argument == "--log") {
      if (auto read = path_value(argument, line.log); !read) return fail(read.error());
    } else if (argument == "--install-root") {
      if (auto read = path_value(argument, line.install_root); !read) return fail(read.error());
    } else if (argument == "--demo") {
      // The stage is optional: a following flag is left for the loop to read.
      const std::string* next = args.peek();
      if (next != nullptr && !next->starts_with('-')) {
        auto value = args.take();
        if (!value) return fail(std::move(value.error()));
        auto held = stage(*value);
        if (!held) return fail(std::move(held.error()));
        line.demo = DemoChoice{*held};
      } else {
        line.demo = DemoChoice{};
      }
    } else {
      return fail(fmt::format("unknown flag {}", hm_core::quoted(argument)));
    }
  }
  return line;
}

}  // namespace hollowmere_launcher
