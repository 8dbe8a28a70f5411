// hollowmere-publish: publishes a build as a release to an origin folder or an object store,
// looks after a published origin (promote, check, prune), and signs (keygen, sign).
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "core/log.hpp"
#include "documents.hpp"
#include "platform/this_process.hpp"
#include "wire/timestamp.hpp"
#ifdef HM_PUBLISH_TEST_BUILD
#include <chrono>

#include "platform/files.hpp"
#include "platform/pending_file.hpp"
#endif

namespace {

using namespace hm_publish;

// Returns the exit status as well as printing, so that a command can leave with a single `return
// failed(...)`. The message goes to stderr, which keeps stdout for a command's results.
int failed(const hm_core::Error& error) {
  std::fprintf(stderr, "hollowmere-publish: %s\n", error.to_string().c_str());
  return 1;
}

// What the origin's lock did on the way (waiting, a left lock removed), for the maker.
void say(const std::string& text) {
  std::fprintf(stderr, "hollowmere-publish: %s\n", text.c_str());
}

#ifdef HM_PUBLISH_TEST_BUILD
// hollowmere-publish-test, the tool as the scenario tests run it; the tool itself reads neither
// variable. HM_PUBLISH_TEST_STALE_SECONDS=N makes a lock count as left behind after N seconds
// without being written, so a test sees a killed tool's lock go stale. HM_PUBLISH_TEST_HOLD=DIR
// makes a tool that has taken the origin's lock write its process id to DIR/held and wait there
// until DIR/go exists (ten minutes at most), so a test runs another tool while this one holds
// the lock, or kills it there.
void for_tests(Locking& locking) {
  if (auto stale = hm_platform::environment("HM_PUBLISH_TEST_STALE_SECONDS")) {
    locking.stale = std::chrono::seconds(std::stoll(*stale));
  }
  auto hold = hm_platform::environment("HM_PUBLISH_TEST_HOLD");
  if (!hold) return;
  locking.taken = [dir = std::filesystem::path(*hold)](LockKind) {
    auto held =
        hm_platform::PendingFile::write(dir / "held", std::to_string(hm_platform::process_id()));
    if (held) (void)hm_platform::PendingFile::commit(std::move(*held));
    for (int i = 0; i < 30'000 && !hm_platform::files().status(dir / "go"); ++i) {
      hm_platform::sleep_for(std::chrono::milliseconds(20));
    }
  };
}
#else
void for_tests(Locking&) {}
#endif

void prepare(Locking& locking) {
  locking.say = say;
  for_tests(locking);
}

int run(Options& options) {
  // Progress lines are for a person watching, not for logs a script keeps.
  options.show_progress = hm_platform::standard_error_is_terminal();
  prepare(options.locking);
  auto published = publish(options);
  if (!published) return failed(published.error());
  std::fputs(summary(*published).c_str(), stdout);
  return 0;
}

int run(PromoteOptions& options) {
  prepare(options.locking);
  auto store = open_store(options.where);
  if (!store) return failed(store.error());
  auto pointer = promote(options, **store);
  if (!pointer) return failed(pointer.error());
  std::printf("%s now points at the %s release %s\n",
              std::string(hm_wire::to_string(pointer->channel)).c_str(),
              std::string(hm_core::to_string(pointer->platform)).c_str(),
              pointer->version.to_string().c_str());
  return 0;
}

// Status 1 covers two outcomes: a check that could not be made, told on stderr through failed, and
// an origin with problems, whose lines go to stdout. A script that must tell them apart has to
// look at the stream, not the status.
int run(CheckOptions& options) {
  options.show_progress = hm_platform::standard_error_is_terminal();
  auto store = open_store(options.where);
  if (!store) return failed(store.error());
  auto report = check(options, **store);
  if (!report) return failed(report.error());
  for (const auto& line : report->lines) std::printf("%s\n", line.c_str());
  if (report->problems == 0) {
    std::printf("the origin is whole: %zu objects looked at\n", report->objects);
    return 0;
  }
  std::printf("the origin is not whole: %zu problems\n", report->problems);
  return 1;
}

int run(PruneOptions& options) {
  prepare(options.locking);
  auto store = open_store(options.where);
  if (!store) return failed(store.error());
  auto pruned =
      prune(options, **store, hm_wire::Timestamp::now().seconds().time_since_epoch().count());
  if (!pruned) return failed(pruned.error());
  for (const auto& release : pruned->kept) std::printf("keeping %s\n", release.c_str());
  for (const auto& object : pruned->deleted) {
    std::printf("%s %s\n", options.yes ? "deleted" : "would delete",
                (*store)->name(object.key).c_str());
  }
  for (const auto& upload : pruned->aborted) {
    const hm_wire::Timestamp begun{std::chrono::sys_seconds(std::chrono::seconds(upload.started))};
    std::printf("%s the unfinished upload of %s, begun %s\n",
                options.yes ? "aborted" : "would abort", (*store)->name(upload.key).c_str(),
                begun.to_string().c_str());
  }
  std::printf("%s %zu objects, %llu bytes%s\n", options.yes ? "deleted" : "would delete",
              pruned->deleted.size(), static_cast<unsigned long long>(pruned->bytes),
              options.yes || pruned->deleted.empty() ? "" : " (give --yes to delete them)");
  return 0;
}

int run(SignOptions& options) {
  prepare(options.locking);
  auto store = open_store(options.where);
  if (!store) return failed(store.error());
  if (options.channel) {
    auto signed_ = sign_pointer(options, **store);
    if (!signed_) return failed(signed_.error());
    std::printf(
        "the %s pointer for %s is signed again with key %s: serial %llu, expires at %s: %s\n",
        std::string(hm_wire::to_string(*options.channel)).c_str(),
        std::string(hm_core::to_string(options.platform)).c_str(), signed_->key_ids.c_str(),
        static_cast<unsigned long long>(*signed_->statement.serial),
        signed_->statement.expires->to_string().c_str(), signed_->signature.c_str());
    return 0;
  }
  auto signed_ = sign_release(options, **store);
  if (!signed_) return failed(signed_.error());
  std::printf("the %s release %s is signed with key %s: %s\n",
              std::string(hm_core::to_string(options.platform)).c_str(),
              options.version->to_string().c_str(), signed_->key_ids.c_str(),
              signed_->signature.c_str());
  return 0;
}

int run(KeygenOptions& options) {
  auto key = keygen(options.out);
  if (!key) return failed(key.error());
  const std::string out = options.out.native();
  // The arguments fill the %s marks in order: the key's id, the path three times, then the key's
  // text twice.
  std::printf(
      "made the Ed25519 signing key %s\n"
      "private key: %s (its owner's alone: keep it secret, out of the game's repository)\n"
      "public key: %s.pub\n"
      "sign with: hollowmere-publish ... --signing-key %s\n"
      "build launchers that trust it with: -DHM_TRUSTED_KEYS=%s\n"
      "(while keys rotate, several separated by \";\": -DHM_TRUSTED_KEYS=\"OLD;%s\")\n",
      key->id().c_str(), out.c_str(), out.c_str(), out.c_str(), key->to_string().c_str(),
      key->to_string().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  // Help is looked for before the command line is parsed, so it is answered on stdout with status
  // 0 even when the other arguments would not parse.
  if (asks_for_help(arguments)) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  // Warnings (a temporary file left behind, a channel moved back) go to stderr.
  const auto filter = hm_platform::environment("SPDLOG_LEVEL");
  (void)hm_core::log::install(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                              hm_core::log::Filter::parse(filter.value_or("warn")));

  auto command = parse_command(arguments);
  if (!command) {
    // A command line that does not parse ends with status 2, apart from the 1 of a command that
    // ran and failed.
    std::fprintf(stderr, "hollowmere-publish: %s\n\n%s", command.error().to_string().c_str(),
                 usage().c_str());
    return 2;
  }
  // The overload of run is chosen by the type the variant holds, so a new command needs its own
  // run or this line does not compile. The options are passed by mutable reference because some
  // overloads set show_progress in them.
  return std::visit([](auto& options) { return run(options); }, *command);
}
