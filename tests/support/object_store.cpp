/*
 * Starts and stops an object store through a script and hands its settings to tests. The
 * constructor names this process as the store's owner, then reads the store.env file the script
 * leaves into env, from which credentials and aws take their values. Both need a store that
 * started, since env.at throws for a missing name.
 */
#include "support/object_store.hpp"

#include <unistd.h>

#include <sstream>

namespace hm_testing {
namespace {

const std::filesystem::path kScript =
    std::filesystem::path(HM_SOURCE_DIR) / "scripts" / "object-store";

}  // namespace

MachineStore::MachineStore() {
  const auto result = run_program(kScript, {"start", "--dir", (dir_ / "store").string(), "--owner",
                                            std::to_string(::getpid())});
  if (result.status != 0) {
    failure = result.out + result.err;
    return;
  }
  std::istringstream lines(read_file(dir_ / "store" / "store.env"));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value may hold more of them: A=b=c gives A the value
    // b=c.
    const auto equals = line.find('=');
    if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
  }
  write_file(dir_ / "aws.cfg", "[default]\n");
  write_file(dir_ / "aws.credentials", "");
  started = true;
}

// The body runs before dir_ is destroyed, so the script still finds the store's folder.
MachineStore::~MachineStore() { stop(); }

void MachineStore::stop() {
  if (stopped_) return;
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

}  // namespace hm_testing
