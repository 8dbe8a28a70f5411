// A real S3-compatible object store on this machine (scripts/object-store: Swift with s3api on
// 127.0.0.1) for tests: started in a scratch folder, watched by this process so that it stops
// when the process ends, and stopped by `stop`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace hm_testing {

class MachineStore {
 public:
  // Starts a store; `started` says whether it did, `failure` why not.
  MachineStore();
  ~MachineStore();
  MachineStore(const MachineStore&) = delete;
  MachineStore& operator=(const MachineStore&) = delete;

  // Stops every process of the store; safe to call twice.
  void stop();

  bool started = false;
  std::string failure;                     // the script's output when it did not start
  std::map<std::string, std::string> env;  // store.env: AWS_ENDPOINT_URL, ..., HM_PUBLIC_ORIGIN

  std::string bucket() const { return env.at("HM_BUCKET"); }
  // The bucket's address for anyone, without signing: a release origin's address.
  std::string public_origin() const { return env.at("HM_PUBLIC_ORIGIN"); }
  // The store's endpoint and keys as "NAME=value" entries for a program's environment.
  std::vector<std::string> credentials() const;

  // Debian's awscli with the store's keys and nothing of the user's own configuration.
  RunResult aws(std::vector<std::string> arguments) const;

  // One request a client made of the store, as its access log has it.
  struct Logged {
    std::string method;
    std::string path;   // as asked, "/v1/AUTH_.../bucket/key" for the public address
    std::string range;  // its Range header, "" without one
    int status = 0;
    std::uint64_t bytes = 0;  // of the answer's body, as far as it was sent
  };
  // Every request clients have made of the store so far, in order (not the store's own
  // requests between its servers).
  std::vector<Logged> logged() const;

 private:
  TempDir dir_;
  bool stopped_ = false;
};

}  // namespace hm_testing
