/*
 * Turns the arguments of the publishing tool into one checked options value, for a publish or for
 * one of its commands, or into an error that tells the user what to change. parse_command picks
 * the command by the first argument and hands the rest to that command's reader. The reader gives
 * read_options a Grammar, gets back the options as text, checks which of them go together, and
 * converts the texts into typed fields with read_into. An option that was not given leaves its
 * field as the options type initialised it. --help and -h are in no grammar, so asks_for_help has
 * to be consulted before parsing for them to work.
 */
#include "command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "core/quoted.hpp"

namespace hm_publish {
namespace {

using hm_core::fail;
using hm_core::Result;

// Options that take a value, over every command: the value is the next argument whatever it
// looks like, or the text after "=".
constexpr std::array kTakesValue = {
    "--build",   "--game",        "--version",     "--out",        "--to",        "--endpoint",
    "--channel", "--platform",    "--launcher",    "--commit",     "--from",      "--origin",
    "--keep",    "--grace-hours", "--signing-key", "--public-key", "--wait-lock", "--expires"};

// What one command accepts, matched by exact name, dashes included. A name that takes a value,
// here in `values` or `lists`, also belongs in kTakesValue: otherwise asks_for_help would take a
// value that reads "--help" for a request for help.
struct Grammar {
  std::string_view command;  // "" for a publish
  std::vector<std::string_view> values;
  // Options that stand alone. read_options stores a given flag with an empty text, so the readers
  // test it with contains and not by its value.
  std::vector<std::string_view> flags;
  std::vector<std::string_view> lists = {};  // options that take a value and may be repeated
};

// Each option given once, by name; the repeated ones in `lists`, in the order given.
struct Values : std::map<std::string, std::string, std::less<>> {
  // Kept apart from the map itself: contains and find on a Values do not see a repeatable option,
  // so it has to be looked up here. An entry is made when the first value arrives, so a name that
  // is present has at least one value.
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
};

// Sorts the arguments into a Values by the grammar and stops at the first one that breaks it.
// Texts are copied, so the result does not depend on `arguments` staying alive. Only the shape is
// checked here: whether an option is required, or its text makes sense, is left to the caller.
Result<Values> read_options(std::span<const std::string_view> arguments, const Grammar& grammar) {
  Values values;
  // The name used in the refusal below, so that an option valid for another command is reported
  // against the command it was given to.
  const std::string program = grammar.command.empty()
                                  ? "hollowmere-publish"
                                  : fmt::format("hollowmere-publish {}", grammar.command);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    std::string name;
    std::optional<std::string> value;
    // Splits "--name=value" at the first "=", so "--commit=a=b" gives the name "--commit" and the
    // value "a=b", and "--commit=" gives an empty value that still counts as given. Text that does
    // not begin with "--" is not split; it stays whole as the name and is refused below as no
    // option.
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != 0 && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = std::string(argument.substr(equals + 1));
    } else {
      name = argument;
    }
    const bool listed = std::ranges::find(grammar.lists, name) != grammar.lists.end();
    const bool takes_value =
        listed || std::ranges::find(grammar.values, name) != grammar.values.end();
    const bool flag = std::ranges::find(grammar.flags, name) != grammar.flags.end();
    // A stray word lands here too: as no positional arguments exist after the command, "promote
    // stable" fails with "stable" quoted as the unknown option.
    if (!takes_value && !flag) {
      return fail(fmt::format("{} is not an option of {}", hm_core::quoted(name), program));
    }
    if (flag) {
      // `value` is set at this point only by the "=" form, so "--dry-run=no" is refused instead of
      // being read as the flag being on.
      if (value) return fail(fmt::format("{} takes no value", name));
      value = "";
    } else if (!value) {
      // The next argument is taken unseen, even when it looks like an option: "--commit --dry-run"
      // makes "--dry-run" the commit text and leaves the flag unset. Advancing `i` here keeps the
      // loop from reading the value again as an option.
      if (i + 1 == arguments.size()) return fail(fmt::format("{} needs a value", name));
      value = std::string(arguments[++i]);
    }
    // Repeatable options leave the loop body before the duplicate test below, and their values
    // keep the order of the command line.
    if (listed) {
      values.lists[name].push_back(std::move(*value));
      continue;
    }
    // emplace does not overwrite an existing entry, and its false is how a second "--version" is
    // noticed. A repeated flag is refused in the same way.
    if (!values.emplace(name, std::move(*value)).second) {
      return fail(fmt::format("{} is given twice", name));
    }
  }
  return values;
}

// Fails on the first name absent from the map, in the order listed. Presence is all that counts:
// an option given with an empty value passes, and a repeatable option, which lives in `lists`,
// would be reported missing.
Result<void> require(const Values& values, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!values.contains(name)) return fail(fmt::format("{} is missing", name));
  }
  return {};
}

// Converts one option's text and stores it in `into`. An absent option is a success that leaves
// `into` untouched, which is how defaults survive. T is the type of the field and may differ from
// what `parse` yields, so a parsed channel can go into an optional one such as
// PromoteOptions::from.
template <class T, class Parse>
Result<void> read_into(const Values& values, std::string_view name, T& into, Parse parse) {
  const auto it = values.find(name);
  if (it == values.end()) return {};
  auto parsed = parse(it->second);
  // The parser sees only the text, so the option's name is added here; without it the user could
  // not tell which of two channel options was refused.
  if (!parsed) return fail(std::move(parsed.error()).context(std::string(name)));
  into = std::move(*parsed);
  return {};
}

// From here to life_of stand the parsers handed to read_into, each taking the text and returning a
// Result. A refusal need not name the option, as read_into adds that.
Result<hm_wire::Channel> channel_of(std::string_view text) { return hm_wire::parse_channel(text); }
Result<hm_core::Platform> platform_of(std::string_view text) {
  return hm_core::parse_platform(text);
}
Result<hm_core::Version> version_of(std::string_view text) { return hm_core::Version::parse(text); }
Result<std::chrono::seconds> duration_of(std::string_view text) { return parse_duration(text); }
// Reads a whole decimal number up to one million. The cap also keeps later arithmetic small: prune
// multiplies hours by 3600, at most 3,600,000,000, which fits the 64-bit seconds it is stored in.
Result<std::uint64_t> count_of(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit and still reports success, so "12x"
  // is caught only by comparing `end` with the end of the text. A sign or a leading space is
  // refused, and a number too large for 64 bits comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || n > 1'000'000) {
    return fail(fmt::format("{} is no count: give a whole number from 0 to 1000000",
                            hm_core::quoted(text)));
  }
  return n;
}

// How long a signed pointer is taken: a whole number of days, hours or minutes.
Result<std::chrono::seconds> life_of(std::string_view text) {
  using namespace std::chrono;
  // The limit is applied twice below: once to the bare number, before its unit is known, and once
  // to the finished time.
  constexpr auto kLongest = days(3650);
  const auto refused = [&] {
    return fail(fmt::format(
        "{} is no time a signed pointer is taken for: give a whole number of days, hours or "
        "minutes from 1m to 3650d, like 30d, 12h or 90m",
        hm_core::quoted(text)));
  };
  // The shortest valid text is one digit and one unit letter. This test also covers the empty
  // text, for which `text.size() - 1` would wrap round and text.back() would be undefined.
  if (text.size() < 2) return refused();
  std::uint64_t n = 0;
  const std::string_view digits = text.substr(0, text.size() - 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The bare number is held to the limit counted in the smallest unit, 3650 * 1440 = 5,256,000
  // minutes. Any valid text passes, and a huge number is stopped before it is multiplied: the
  // largest that gets through, read as days, is about 4.5e11 seconds. Zero is refused for every
  // unit.
  if (error != std::errc() || end != digits.data() + digits.size() || n == 0 ||
      n > static_cast<std::uint64_t>(duration_cast<minutes>(kLongest).count())) {
    return refused();
  }
  seconds life{};
  // The last character alone picks the unit: "90m" becomes 90 minutes, or 5400 seconds. A text
  // without a unit, like "30", has lost its last digit to this place and is refused by the default
  // case.
  switch (text.back()) {
    case 'd':
      life = days(n);
      break;
    case 'h':
      life = hours(n);
      break;
    case 'm':
      life = minutes(n);
      break;
    default:
      return refused();
  }
  // The test above was in minutes, so "3651d" has come this far and is refused here, while
  // "87600h", exactly 3650 days, is taken.
  if (life > kLongest) return refused();
  return life;
}

// The signing keys and how long a pointer they sign is taken: --signing-key (repeatable, each
// adding its signature) and --expires, which goes with them.
Result<void> read_signing(const Values& values, std::vector<std::filesystem::path>& keys,
                          std::chrono::seconds* life) {
  // assign replaces whatever `keys` held. The keys are read before --expires because the check
  // below depends on whether there are any.
  if (auto it = values.lists.find("--signing-key"); it != values.lists.end()) {
    keys.assign(it->second.begin(), it->second.end());
  }
  // A null `life` makes --expires go unread and unchecked. Without --expires, `life` keeps the
  // value the caller's options began with.
  if (life == nullptr || !values.contains("--expires")) return {};
  if (keys.empty()) {
    return fail("--expires is how long a signed pointer is taken: it goes with --signing-key");
  }
  return read_into(values, "--expires", *life, life_of);
}

// The origin to write: --out DIR or --to s3://..., exactly one.
Result<Where> destination(const Values& values) {
  const bool out = values.contains("--out");
  const bool to = values.contains("--to");
  // Equal means both or neither, and `out` then tells which of the two messages applies. Past this
  // point exactly one is present, which is what makes the at() below sure to find its key.
  if (out == to) {
    return fail(out ? "--out and --to are both given: publish to one origin at a time"
                    : "--out or --to is missing: name the origin folder or the s3:// bucket");
  }
  Where where{.origin = out ? values.at("--out") : values.at("--to")};
  if (to && !where.origin.starts_with("s3://")) {
    return fail(fmt::format("--to: {} is no object storage address: write s3://BUCKET/PREFIX",
                            hm_core::quoted(where.origin)));
  }
  // An endpoint given with --out is an error and not ignored, so a user who meant a bucket does
  // not end up writing to a folder.
  if (auto it = values.find("--endpoint"); it != values.end()) {
    if (!to) return fail("--endpoint is for an object store: it goes with --to");
    where.endpoint = it->second;
  }
  return where;
}

// Reads a publish, the one form with no command word. Required options are checked before any text
// is converted, so a missing --version is reported ahead of a malformed --game.
Result<Options> publish_options(std::span<const std::string_view> arguments) {
  auto values = read_options(
      arguments, {"",
                  {"--build", "--game", "--version", "--out", "--to", "--endpoint", "--channel",
                   "--platform", "--launcher", "--commit", "--expires", "--wait-lock"},
                  {"--dry-run"},
                  {"--signing-key"}});
  if (!values) return fail(std::move(values.error()));
  if (auto given = require(*values, {"--build", "--game", "--version"}); !given) {
    return fail(std::move(given.error()));
  }
  // Run for its checks as well as its result: it is what rejects --out together with --to, or
  // --endpoint without --to.
  auto where = destination(*values);
  if (!where) return fail(std::move(where.error()));
  auto game = hm_wire::RelativePath::parse(values->at("--game"));
  if (!game) return fail(std::move(game.error()).context("--game"));
  auto version = hm_core::Version::parse(values->at("--version"));
  if (!version) return fail(std::move(version.error()).context("--version"));
  // The at() calls cannot throw, since `require` has proved these three names present.
  Options options{.build = values->at("--build"), .game = std::move(*game), .version = *version};
  // Options keeps folder and object store in separate fields, so the single origin that
  // destination returns is put back into the one that matches the option given.
  if (values->contains("--out")) {
    options.out = where->origin;
  } else {
    options.to = where->origin;
    options.endpoint = where->endpoint;
  }
  if (auto read = read_into(*values, "--channel", options.channel, channel_of); !read) {
    return fail(std::move(read.error()));
  }
  if (auto read = read_into(*values, "--platform", options.platform, platform_of); !read) {
    return fail(std::move(read.error()));
  }
  if (auto it = values->find("--launcher"); it != values->end()) options.launcher = it->second;
  if (auto it = values->find("--commit"); it != values->end()) options.commit = it->second;
  // Goes after the plain options, so when both a channel and an expiry are wrong, the channel is
  // the one reported.
  if (auto read = read_signing(*values, options.signing_keys, &options.expires); !read) {
    return fail(std::move(read.error()));
  }
  options.dry_run = values->contains("--dry-run");
  if (auto read = read_into(*values, "--wait-lock", options.locking.wait, duration_of); !read) {
    return fail(std::move(read.error()));
  }
  return options;
}

// Reads a promote. The order matters: the channels have to be converted before they can be
// compared, and the signing keys read before --public-key can be judged.
Result<PromoteOptions> promote_options(std::span<const std::string_view> arguments) {
  auto values = read_options(arguments, {"promote",
                                         {"--out", "--to", "--endpoint", "--platform", "--channel",
                                          "--version", "--from", "--expires", "--wait-lock"},
                                         {},
                                         {"--public-key", "--signing-key"}});
  if (!values) return fail(std::move(values.error()));
  if (auto given = require(*values, {"--channel"}); !given) return fail(std::move(given.error()));
  auto where = destination(*values);
  if (!where) return fail(std::move(where.error()));
  PromoteOptions options{.where = std::move(*where)};
  // Both given or neither given is refused, so exactly one of `options.version` and `options.from`
  // is set by the reads below.
  if (values->contains("--version") == values->contains("--from")) {
    return fail("give --version V or --from CHANNEL: the release to point the channel at");
  }
  // The braces evaluate all five reads, left to right, before the loop looks at the first result.
  // Later fields may therefore be filled although an earlier read failed, which does no harm
  // because `options` is dropped on failure; the error reported is the first in this order.
  for (auto read : {read_into(*values, "--platform", options.platform, platform_of),
                    read_into(*values, "--channel", options.channel, channel_of),
                    read_into(*values, "--version", options.version, version_of),
                    read_into(*values, "--from", options.from, channel_of),
                    read_into(*values, "--wait-lock", options.locking.wait, duration_of)}) {
    if (!read) return fail(std::move(read.error()));
  }
  // Compares converted values, so it has to follow the reads. With --version, `from` is unset and
  // the test does not apply.
  if (options.from && *options.from == options.channel) {
    return fail(fmt::format("--from: the {} channel cannot be promoted to itself",
                            hm_wire::to_string(options.channel)));
  }
  if (auto read = read_signing(*values, options.signing_keys, &options.expires); !read) {
    return fail(std::move(read.error()));
  }
  if (auto it = values->lists.find("--public-key"); it != values->lists.end()) {
    // Tests the keys that read_signing has just filled in; moved above that call, this would
    // refuse every --public-key.
    if (options.signing_keys.empty()) {
      return fail(
          "--public-key names keys whose signature of the release is taken before the pointer "
          "is signed: it goes with --signing-key");
    }
    options.public_keys.assign(it->second.begin(), it->second.end());
  }
  return options;
}

// Reads a check. It takes --origin in place of --out and --to, so `destination` is not used and
// the endpoint rule is applied here against the origin's own prefix.
Result<CheckOptions> check_options(std::span<const std::string_view> arguments) {
  auto values = read_options(arguments, {"check",
                                         {"--origin", "--endpoint", "--platform", "--channel"},
                                         {"--deep"},
                                         {"--public-key"}});
  if (!values) return fail(std::move(values.error()));
  if (auto given = require(*values, {"--origin"}); !given) return fail(std::move(given.error()));
  CheckOptions options{.where = {.origin = values->at("--origin")}};
  if (auto it = values->find("--endpoint"); it != values->end()) {
    // The only look this reader takes at the kind of origin: a folder or an https address is
    // passed on as given, and is refused only when an endpoint comes with it.
    if (!options.where.origin.starts_with("s3://")) {
      return fail("--endpoint is for an object store: it goes with an s3:// origin");
    }
    options.where.endpoint = it->second;
  }
  for (auto read : {read_into(*values, "--platform", options.platform, platform_of),
                    read_into(*values, "--channel", options.channel, channel_of)}) {
    if (!read) return fail(std::move(read.error()));
  }
  options.deep = values->contains("--deep");
  // No signing key is asked for here, unlike in promote, because check has none. Without
  // --public-key the list is left as it was.
  if (auto it = values->lists.find("--public-key"); it != values->lists.end()) {
    options.public_keys.assign(it->second.begin(), it->second.end());
  }
  return options;
}

// Reads a prune. No option is required besides the origin, and `yes` is true only when the flag
// was given.
Result<PruneOptions> prune_options(std::span<const std::string_view> arguments) {
  auto values = read_options(
      arguments, {"prune",
                  {"--out", "--to", "--endpoint", "--keep", "--grace-hours", "--wait-lock"},
                  {"--yes"}});
  if (!values) return fail(std::move(values.error()));
  auto where = destination(*values);
  if (!where) return fail(std::move(where.error()));
  PruneOptions options{.where = std::move(*where)};
  // The counts go through locals because read_into assigns what count_of yields, and the grace is
  // kept in seconds while the option is in hours. Starting from the present values carries the
  // defaults through when an option is absent.
  std::uint64_t keep = options.keep;
  std::uint64_t hours = static_cast<std::uint64_t>(options.grace / 3600);
  for (auto read : {read_into(*values, "--keep", keep, count_of),
                    read_into(*values, "--grace-hours", hours, count_of),
                    read_into(*values, "--wait-lock", options.locking.wait, duration_of)}) {
    if (!read) return fail(std::move(read.error()));
  }
  options.keep = keep;
  // Back to seconds: --grace-hours 48 gives 172800, and 0 gives no grace at all. The cast comes
  // before the multiplication, so the product is computed as a signed 64-bit number.
  options.grace = static_cast<std::int64_t>(hours) * 3600;
  options.yes = values->contains("--yes");
  return options;
}

// Here --out names a key file and not an origin, so `destination` is not called.
Result<KeygenOptions> keygen_options(std::span<const std::string_view> arguments) {
  auto values = read_options(arguments, {"keygen", {"--out"}, {}});
  if (!values) return fail(std::move(values.error()));
  if (auto given = require(*values, {"--out"}); !given) return fail(std::move(given.error()));
  // `require` accepts "--out=" as given, so the empty name needs a test of its own.
  if (values->at("--out").empty()) return fail("--out: give the name of the key file to make");
  return KeygenOptions{.out = values->at("--out")};
}

// Reads a sign, which either signs a release's manifest (--version) or renews a channel's pointer
// (--channel). The rules on which options go together are checked before any of their texts is
// converted.
Result<SignOptions> sign_options(std::span<const std::string_view> arguments) {
  auto values = read_options(arguments, {"sign",
                                         {"--out", "--to", "--endpoint", "--platform", "--version",
                                          "--channel", "--expires", "--wait-lock"},
                                         {},
                                         {"--public-key", "--signing-key"}});
  if (!values) return fail(std::move(values.error()));
  // Looked up in `lists` directly, because `require` sees only the options that are given once. As
  // a key is thereby certain, --public-key needs no such condition below as it has in promote.
  if (!values->lists.contains("--signing-key")) return fail("--signing-key is missing");
  auto where = destination(*values);
  if (!where) return fail(std::move(where.error()));
  SignOptions options{.where = std::move(*where)};
  if (values->contains("--version") == values->contains("--channel")) {
    return fail(
        "give --version V or --channel C: the release whose manifest is signed, or the channel "
        "whose pointer is signed again");
  }
  // Only a pointer carries an expiry, so --expires with --version is refused and not silently
  // dropped.
  if (values->contains("--expires") && !values->contains("--channel")) {
    return fail("--expires is how long a signed pointer is taken: it goes with --channel");
  }
  // read_signing fits in this list because it returns the same Result<void> as read_into. All five
  // run before the first error is picked out.
  for (auto read : {read_into(*values, "--platform", options.platform, platform_of),
                    read_into(*values, "--version", options.version, version_of),
                    read_into(*values, "--channel", options.channel, channel_of),
                    read_signing(*values, options.signing_keys, &options.expires),
                    read_into(*values, "--wait-lock", options.locking.wait, duration_of)}) {
    if (!read) return fail(std::move(read.error()));
  }
  if (auto it = values->lists.find("--public-key"); it != values->lists.end()) {
    options.public_keys.assign(it->second.begin(), it->second.end());
  }
  return options;
}

}  // namespace

// The text shown for --help. Its synopsis and stated defaults are plain literals tied to nothing
// in the code, so a change to a grammar, a limit or a default has to be repeated here by hand.
std::string usage() {
  return "usage: hollowmere-publish --build DIR --game REL --version V (--out ORIGIN | --to S3)\n"
         "                          [--endpoint URL] [--channel stable|test] [--platform P]\n"
         "                          [--launcher APP] [--commit TEXT] [--dry-run]\n"
         "                          [--signing-key KEY]... [--expires TIME]\n"
         "                          [--wait-lock DURATION]\n"
         "       hollowmere-publish promote (--out ORIGIN | --to S3) [--endpoint URL]\n"
         "                          [--platform P] --channel C (--version V | --from C)\n"
         "                          [--signing-key KEY... [--public-key PUB]... [--expires TIME]]\n"
         "                          [--wait-lock DURATION]\n"
         "       hollowmere-publish check --origin ORIGIN|URL|S3 [--endpoint URL] [--platform P]\n"
         "                          [--channel C] [--deep] [--public-key PUB]...\n"
         "       hollowmere-publish prune (--out ORIGIN | --to S3) [--endpoint URL] [--keep N]\n"
         "                          [--grace-hours H] [--wait-lock DURATION] [--yes]\n"
         "       hollowmere-publish keygen --out KEY\n"
         "       hollowmere-publish sign (--out ORIGIN | --to S3) [--endpoint URL] [--platform P]\n"
         "                          (--version V | --channel C [--expires TIME])\n"
         "                          --signing-key KEY... [--public-key PUB]...\n"
         "                          [--wait-lock DURATION]\n"
         "       hollowmere-publish --help\n"
         "\n"
         "Publishes every regular file under DIR as a release of version V, then points the\n"
         "channel (stable unless given) at it. REL is the game's executable inside DIR; APP is\n"
         "the Hollowmere.app bundle of the release's launcher (the bundle built beside this\n"
         "program unless given). The origin is a folder (--out) or a bucket of an S3-compatible\n"
         "object store (--to s3://BUCKET/PREFIX). Blobs go first, then the bootstrap archive,\n"
         "then the release manifest, and the channel pointer last, so players never see a\n"
         "release half published; running a publish that stopped part way again finishes it.\n"
         "Each blob of 256 KiB or more gets a chunk index beside it, chunks/SHA256 (its bytes\n"
         "cut where their content says, 16 to 128 KiB a chunk, and a hash of each), written\n"
         "with the blobs and announced in the manifest: a launcher downloads only the chunks\n"
         "of a changed file that it does not have already. A blob published without one gets\n"
         "it from the next publish that keeps the blob.\n"
         "--dry-run says what a publish would upload and what it changes for players (by\n"
         "whole files, and by chunks), and writes nothing.\n"
         "\n"
         "promote points channel C at a release already published (--version V, or the\n"
         "release channel --from C points at), once every object it needs is there.\n"
         "check follows each channel (or C) to its release and every object it needs, by size,\n"
         "and with --deep by digest too, each chunk index read and matched with its blob's\n"
         "bytes; ORIGIN may be the https address players use.\n"
         "prune deletes the manifests (with their signatures), blobs (with their chunk indexes)\n"
         "and downloads no channel keeps: a channel keeps the release it points at and the N\n"
         "releases below it (2 unless given); nothing written in the last H hours (24 unless\n"
         "given) goes. It aborts the uploads in parts that a publish began over H hours ago\n"
         "and never finished.\n"
         "Without --yes it only says what it would delete and abort.\n"
         "\n"
         "A publish, promote or sign and a prune --yes never run on one origin at once: each\n"
         "takes the origin's lock, an object of its own under locks/ (shared by the tools that\n"
         "write, held alone by prune), and removes it when done. A tool that finds the lock\n"
         "held against it stops, saying who holds it, or with --wait-lock DURATION (90s, 15m,\n"
         "2h) waits that long for it. A lock not written again for 30 minutes (its holder\n"
         "rewrites it every 5) was left by a tool that stopped: the next tool removes it.\n"
         "\n"
         "Signing is for origins whose launchers are built to trust keys. keygen makes an\n"
         "Ed25519 key: the private key at KEY (PEM, mode 0600, never printed: keep it secret)\n"
         "and the public key at KEY.pub (64 hexadecimal digits), and says how to build a\n"
         "launcher that trusts it. --signing-key KEY signs the release manifest and the channel\n"
         "pointer; given more than once, each key adds its signature (while keys rotate). A\n"
         "document's signature file is named by the SHA-256 of the document's bytes,\n"
         "DOCUMENT.SHA256.sig beside it, and is written before it and never for other bytes,\n"
         "so a publish that stops between the two leaves the channel as it was; the documents\n"
         "themselves stay as they are. A signature file is these lines, each ending in a line\n"
         "feed; the lines before the first ed25519 line are the statement, and each ed25519\n"
         "line is a signature of exactly the statement's bytes:\n"
         "  hollowmere-signature: 2\n"
         "  document: the document's path, like channel/stable/macos-arm64.json\n"
         "  sha256: the SHA-256 of the document's bytes, in hex\n"
         "  serial: N (pointers only: one more than any earlier pointer of the channel's)\n"
         "  expires: a time in UTC, like 2027-02-02T10:00:00Z (pointers only)\n"
         "  ed25519: KEY ID (the first 8 bytes of the SHA-256 of the public key, in hex), a\n"
         "           space, and the 64-byte Ed25519 signature of the statement, in hex\n"
         "A launcher that trusts keys takes a pointer only until it expires, and never one\n"
         "with a lower serial than one it has taken; a channel moved back to an older release\n"
         "(promote --version) gets a pointer with a higher serial like any other. --expires\n"
         "TIME is how long a signed pointer is taken: 30d unless given (a number and d, h or\n"
         "m). Publishing a release again with --signing-key signs it again. Once a channel is\n"
         "signed, publish and promote refuse to write it without --signing-key. promote with\n"
         "--signing-key moves a channel only to a release whose manifest is signed by KEY or\n"
         "by a --public-key PUB (a .pub file; give it once for each key). sign --version V\n"
         "adds KEY's signature to a published release's manifest, moving no channel, once it\n"
         "carries a good signature by KEY or a --public-key PUB: how the releases kept to go\n"
         "back to move to a new key. sign --channel C signs channel C's pointer as it stands\n"
         "again, with the next serial and a new expiry, moving nothing: run it before a\n"
         "channel that has not moved expires. check with --public-key PUB also checks each\n"
         "pointer's and manifest's signature against those keys, and says how long each\n"
         "pointer's signature has left. prune also deletes the signatures of pointers and\n"
         "manifests no longer there. The blobs, the launcher and the bootstrap archive are\n"
         "covered by the signed manifest, which names each by its SHA-256.\n"
         "\n"
         "KEY must be a file of the user running this program, not a link, its owner's alone\n"
         "(chmod 600), in a folder only its owner can change. With --signing-key, publish\n"
         "refuses, before writing anything, a release whose launcher APP trusts none of the\n"
         "keys it signs with (read from the keys its executable was built with): a launcher\n"
         "that trusts no key, such as the bundle built beside this program, checks no\n"
         "signature.\n"
         "\n"
         "An object store's address is --endpoint or AWS_ENDPOINT_URL; its credentials and\n"
         "region are AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN and\n"
         "AWS_REGION (us-east-1 unless given). The bucket must be readable by anyone: players\n"
         "fetch from its public address, or from a CDN in front of it.\n"
         "\n"
         "Channels: stable, test. Platforms: macos-arm64 (the default), windows-x64.\n"
         "A release carries no file modes: only the game is made runnable when installed.\n"
         "\n"
         "Exit status: 0 when done (check: the origin is whole), 1 when it failed (nothing\n"
         "public changed unless the message says so; check: something is missing or wrong),\n"
         "2 when the command line is not valid.\n";
}

// Looks for a request for help without parsing, so it is found even when the rest of the line is
// invalid, and after a command word too. "--game --help" is not a request, as the second word is
// the value of the first. "--game=--help" is one argument that equals neither spelling, and it
// skips nothing after it.
bool asks_for_help(std::span<const std::string_view> arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") return true;
    // The next argument is this option's value, whatever it looks like.
    if (std::ranges::find(kTakesValue, argument) != kTakesValue.end()) ++i;
  }
  return false;
}

// Reads a publish only: a command word such as "promote" is refused here as an unknown option.
// parse_command is the entry that knows the commands.
Result<Options> parse_arguments(std::span<const std::string_view> arguments) {
  return publish_options(arguments);
}

Result<Command> parse_command(std::span<const std::string_view> arguments) {
  // A leading dash means a publish. An empty line goes the same way, so it fails with "--build is
  // missing" and not with a complaint about commands; it also keeps front() from being called on
  // an empty span.
  if (arguments.empty() || arguments.front().starts_with("-")) {
    auto options = publish_options(arguments);
    if (!options) return fail(std::move(options.error()));
    return Command(std::move(*options));
  }
  const std::string_view command = arguments.front();
  // The command word is dropped, since read_options would refuse it as an option.
  const auto rest = arguments.subspan(1);
  // Each branch wraps its own options type in a Command, and passes an error on unchanged. Command
  // words match exactly, with no abbreviations or change of case.
  if (command == "promote") {
    auto options = promote_options(rest);
    if (!options) return fail(std::move(options.error()));
    return Command(std::move(*options));
  }
  if (command == "check") {
    auto options = check_options(rest);
    if (!options) return fail(std::move(options.error()));
    return Command(std::move(*options));
  }
  if (command == "prune") {
    auto options = prune_options(rest);
    if (!options) return fail(std::move(options.error()));
    return Command(std::move(*options));
  }
  if (command == "keygen") {
    auto options = keygen_options(rest);
    if (!options) return fail(std::move(options.error()));
    return Command(std::move(*options));
  }
  if (command == "sign") {
    auto options = sign_options(rest);
    if (!options) return fail(std::move(options.error()));
    return Command(std::move(*options));
  }
  // Reached by a first word that is neither an option nor a command. The names in the message are
  // written out, so a new branch above needs its name added here.
  return fail(
      fmt::format("{} is not a command of hollowmere-publish: they are promote, check, "
                  "prune, keygen and sign, or options to publish",
                  hm_core::quoted(command)));
}

}  // namespace hm_publish
