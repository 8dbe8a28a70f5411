// The command line parser takes any arguments without crashing. Its errors are UTF-8 text fit
// to print, a parsed command line has checked every argument, and an origin it keeps is an
// http or https address with no trailing "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/quoted.hpp"
#include "launcher/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are split at NUL bytes, as they would arrive from the system.
  std::vector<std::string> arguments;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    arguments.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  }

  const auto parsed = hollowmere_launcher::parse_command_line(arguments);
  if (!parsed) {
    const std::string shown = parsed.error().to_string();
    if (shown.empty() || !hm_core::is_utf8(shown)) std::abort();
    return 0;
  }
  const auto* line = std::get_if<hollowmere_launcher::CommandLine>(&*parsed);
  if (line == nullptr) return 0;  // help
  for (const auto& argument : arguments) {
    if (!hm_core::is_utf8(argument)) std::abort();
  }
  if (line->game_arguments.size() > arguments.size()) std::abort();
  if (line->origin) {
    const std::string& origin = *line->origin;
    if (!origin.starts_with("http:") && !origin.starts_with("https:")) std::abort();
    if (origin.ends_with('/')) std::abort();
  }
  return 0;
}
