// A real release origin for scenario tests: sample builds of the sample game published with
// hollowmere-publish into a scratch folder and served over HTTPS by nginx on 127.0.0.1, with a
// certificate authority made for it. A test publishes further releases (which moves the channel
// pointer, forward or back), and stops and starts serving to play an origin that cannot be
// reached. The same server can answer ranges with whole bodies, or stand as a caching proxy in
// front of another origin (a CDN's stand-in); its log tells each request's range, status and
// body bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace hm_testing {

// A build's files, by "/" path, with their contents.
using BuildFiles = std::map<std::string, std::string>;

// The sample game's output in `file` once the game has run `starts` times: the game runs on its
// own, after the launcher that started it may have ended. A game that has not within 30 s
// fails the test; what was there is returned either way.
std::string game_output(const std::filesystem::path& file, int starts);

class SampleOrigin {
 public:
  // Where the sample game sits in every sample build; it is the release's game.
  static constexpr std::string_view kGame = "Game/hollowmere";

  // An origin that publishes with the program `publish` and whose builds hold the game
  // executable `game`. It serves at once, with nothing published yet. A server that would not
  // start fails the test that made it (check `ready()`).
  SampleOrigin(std::filesystem::path publish, std::filesystem::path game);
  ~SampleOrigin();
  SampleOrigin(const SampleOrigin&) = delete;
  SampleOrigin& operator=(const SampleOrigin&) = delete;

  bool ready() const { return port_ != 0; }

  // The sample game at kGame, a readme, and `files` data files of about `total_bytes` in all
  // under "Game/Data/level-{0..7}", of unequal sizes; every tenth repeats an earlier one's
  // contents. The same bytes on every run.
  BuildFiles build(int files, std::size_t total_bytes) const;

  // Publishes `files` as release `version` on `channel` and points the channel at it; publishing
  // a version again with the same files points the channel back at it. The release names the
  // launcher bundle `launcher`, else the one built beside the publishing program. Whether it
  // was published; a failure is also a failure of the test.
  bool publish(const BuildFiles& files, std::string_view version,
               std::string_view channel = "stable",
               const std::optional<std::filesystem::path>& launcher = std::nullopt);

  // Publishes from now on with the signing key `key` (--signing-key), or unsigned.
  void sign_with(const std::optional<std::filesystem::path>& key) {
    signing_keys_.clear();
    if (key) signing_keys_.push_back(*key);
  }
  // Publishes from now on with each of `keys` adding its signature.
  void sign_with_each(std::vector<std::filesystem::path> keys) { signing_keys_ = std::move(keys); }

  // The path of every GET the server has answered so far, in order ("/channel/...").
  std::vector<std::string> requests() const;

  // One request as the server logged it.
  struct Logged {
    std::string path;
    std::string range;  // its Range header, "" without one
    int status = 0;
    std::uint64_t bytes = 0;  // of the answer's body, as far as it was sent
    std::string cache;        // a caching proxy's verdict (HIT, MISS, ...), "" otherwise
  };
  // Every request the server has answered so far, in order.
  std::vector<Logged> logged() const;

  // How the server answers.
  struct Serving {
    // A request for ranges gets the whole body with status 200, as some servers answer
    // (`max_ranges 0`).
    bool whole_bodies = false;
    // Each answer at most this many bytes a second (nginx's form: "500k", "2m"), as over a
    // player's line; empty: as fast as it goes.
    std::string rate;
    // When set, the server is a caching proxy in front of this address (http://host:port/path)
    // instead of serving its folder: each object fetched from there in slices of 1 MiB, which it
    // keeps and serves again, as a CDN in front of a bucket does.
    std::string cache_in_front_of;
  };
  // Serves from now on as `serving` says, on the same address. Whether the server came up.
  bool serve_as(Serving serving);

  // Stops serving: until `serve`, connections to the address are refused.
  void stop();
  // Serves again, on the same address. Whether the server came up.
  bool serve();

  // "https://127.0.0.1:{port}".
  std::string address() const;
  // The authority the server's certificate is signed by, and the environment entry
  // ("SSL_CERT_FILE=...") that makes a launcher trust it.
  std::filesystem::path authority() const { return folder_ / "tls" / "ca.pem"; }
  std::string trust() const { return "SSL_CERT_FILE=" + authority().string(); }
  // The folder the server serves: "blob/", "release/", "channel/", "download/".
  std::filesystem::path served() const { return folder_ / "origin"; }

 private:
  bool start_server(int port);

  std::filesystem::path publish_;
  std::filesystem::path game_;
  std::vector<std::filesystem::path> signing_keys_;
  TempDir folder_;
  Serving serving_;
  int port_ = 0;
  pid_t nginx_ = -1;  // the server's master process while it serves
};

}  // namespace hm_testing
