/*
 * Runs a local object store through a script and reads back what the script and the store leave in
 * the scratch folder. The constructor starts the store and fills `env` from the file the script
 * writes. `credentials` and `aws` look their values up there with `at`, which throws when a key is
 * absent, so check `started` first. `logged` parses the proxy's log afresh on each call.
 */
#include "support/object_store.hpp"

#include <unistd.h>

#include <charconv>
#include <sstream>

namespace hm_testing {
namespace {

const std::filesystem::path kScript =
    std::filesystem::path(HM_SOURCE_DIR) / "scripts" / "object-store";

}  // namespace

MachineStore::MachineStore() {
  const auto result = run_program(kScript, {"start", "--dir", (dir_ / "store").string(), "--owner",
                                            std::to_string(::getpid())});
  // `env` stays empty on this path, and the destructor still runs the script's stop command, since
  // `stopped_` is false.
  if (result.status != 0) {
    failure = result.out + result.err;
    return;
  }
  std::istringstream lines(read_file(dir_ / "store" / "store.env"));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", so a value may hold more of them: "A=b=c" gives "A" the value
    // "b=c".
    const auto equals = line.find('=');
    if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
  }
  write_file(dir_ / "aws.cfg", "[default]\n");
  write_file(dir_ / "aws.credentials", "");
  started = true;
}

MachineStore::~MachineStore() { stop(); }

void MachineStore::stop() {
  if (stopped_) return;
  // Set before the script runs, so the destructor does nothing after an explicit `stop`, whatever
  // the script returned.
  stopped_ = true;
  run_program(kScript, {"stop", "--dir", (dir_ / "store").string()});
}

std::vector<std::string> MachineStore::credentials() const {
  return {"AWS_ENDPOINT_URL=" + env.at("AWS_ENDPOINT_URL"),
          "AWS_ACCESS_KEY_ID=" + env.at("AWS_ACCESS_KEY_ID"),
          "AWS_SECRET_ACCESS_KEY=" + env.at("AWS_SECRET_ACCESS_KEY"),
          "AWS_REGION=" + env.at("AWS_REGION")};
}

RunResult MachineStore::aws(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"--endpoint-url", env.at("AWS_ENDPOINT_URL")});
  return run_program(
      "/usr/bin/aws", arguments,
      {"AWS_ACCESS_KEY_ID=" + env.at("AWS_ACCESS_KEY_ID"),
       "AWS_SECRET_ACCESS_KEY=" + env.at("AWS_SECRET_ACCESS_KEY"),
       "AWS_REGION=" + env.at("AWS_REGION"), "AWS_CONFIG_FILE=" + (dir_ / "aws.cfg").string(),
       "AWS_SHARED_CREDENTIALS_FILE=" + (dir_ / "aws.credentials").string()});
}

std::vector<MachineStore::Logged> MachineStore::logged() const {
  // The proxy's access lines, fields apart by spaces, each quoted as a URL is ("-" for none):
  // proxy-server: client remote date METHOD path protocol status referer agent token received
  // sent etag transaction headers time source ...
  const auto unquote = [](const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
      unsigned value = 0;
      // An escape needs two characters after the "%"; a "%" nearer the end is copied as it stands.
      // "bytes%3D0-99" becomes "bytes=0-99".
      if (text[i] == '%' && i + 2 < text.size() &&
          std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ec == std::errc()) {
        plain += static_cast<char>(value);
        i += 2;
      } else {
        plain += text[i];
      }
    }
    return plain;
  };
  std::vector<Logged> entries;
  std::istringstream lines(read_file(dir_ / "store" / "log" / "proxy.log"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("proxy-server: ")) continue;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // A request between the store's own servers names its source (field 17).
    if (fields.size() < 18 || fields[17] != "-") continue;
    Logged entry;
    entry.method = fields[4];
    entry.path = unquote(fields[5]);
    // A field that is "-" does not parse and leaves the member at its default of 0.
    std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), entry.status);
    std::from_chars(fields[12].data(), fields[12].data() + fields[12].size(), entry.bytes);
    const std::string headers = unquote(fields[15]);
    // Seven is the length of "Range: ", so "Range: bytes=0-99" leaves "bytes=0-99".
    if (headers.starts_with("Range: ")) entry.range = headers.substr(7);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace hm_testing
