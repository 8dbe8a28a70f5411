// hollowmere-publish: writes a release of a build folder into a release origin's folder.
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "platform/this_process.hpp"
#include "platform/files.hpp"
#include "publish.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (hm_publish::asks_for_help(arguments)) {
    std::fputs(hm_publish::usage().c_str(), stdout);
    return 0;
  }
  // Warnings from the writers below (a temporary file left behind) go to stderr.
  const auto filter = hm_platform::environment("SPDLOG_LEVEL");
  (void)hm_core::log::install(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                              hm_core::log::Filter::parse(filter.value_or("warn")));

  auto options = hm_publish::parse_arguments(arguments);
  if (!options) {
    std::fprintf(stderr, "hollowmere-publish: %s\n\n%s", options.error().to_string().c_str(),
                 hm_publish::usage().c_str());
    return 2;
  }
  // Progress lines are for a person watching, not for logs a script keeps.
  options->show_progress = hm_platform::standard_error_is_terminal();
  auto published = hm_publish::publish(*options);
  if (!published) {
    std::fprintf(stderr, "hollowmere-publish: %s\n", published.error().to_string().c_str());
    return 1;
  }
  std::printf(
      "published the %s release %s: %zu files, %llu bytes, %zu new blobs; %s points at it\n",
      std::string(hm_core::to_string(published->release.platform)).c_str(),
      published->release.version.to_string().c_str(), published->release.files.size(),
      static_cast<unsigned long long>(published->pointer.total_bytes), published->blobs_written,
      std::string(hm_update::to_string(published->pointer.channel)).c_str());
  return 0;
}
