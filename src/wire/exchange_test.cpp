/*
 * Tests the retry rule without a network: first the split between failures that are retried and
 * those that are final, then the loop around an attempt. The loop is driven by a script of
 * prepared outcomes, with a sleep that records each delay instead of waiting and a log capture
 * that holds the warnings. The last test alone passes no sleep and so really waits.
 */
#include "wire/exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace hm_wire::exchange {
namespace {

using hm_core::Error;
using hm_core::log::Level;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The launcher's client and the publishing tool both rely on this split: a code missing here
// would be retried by neither, and one added would retry what never passes.
TEST(Exchange, OnlyFailuresAnotherAttemptMayMendAreRetried) {
  for (const CURLcode code :
       {CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST, CURLE_OPERATION_TIMEDOUT,
        CURLE_SEND_ERROR, CURLE_RECV_ERROR, CURLE_PARTIAL_FILE, CURLE_GOT_NOTHING,
        CURLE_WEIRD_SERVER_REPLY, CURLE_HTTP2, CURLE_HTTP2_STREAM, CURLE_HTTP3}) {
    EXPECT_TRUE(worth_retrying(code)) << "curl code " << code;
  }
  // These take the default branch of the switch. CURLE_OK is among them, since a success gives no
  // reason to try again.
  for (const CURLcode code :
       {CURLE_OK, CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, CURLE_URL_MALFORMAT,
        CURLE_UNSUPPORTED_PROTOCOL, CURLE_TOO_MANY_REDIRECTS, CURLE_COULDNT_RESOLVE_PROXY,
        CURLE_WRITE_ERROR, CURLE_FILESIZE_EXCEEDED, CURLE_HTTP_RETURNED_ERROR,
        CURLE_ABORTED_BY_CALLBACK, CURLE_OUT_OF_MEMORY}) {
    EXPECT_FALSE(worth_retrying(code)) << "curl code " << code;
  }
  // 500 and 599 lie in the open range from 500 up, while 499 below stays just outside it; 408 and
  // 429 are the exceptions under 500.
  for (const long status : {408L, 429L, 500L, 502L, 503L, 504L, 599L}) {
    EXPECT_TRUE(worth_retrying_status(status)) << status;
  }
  for (const long status : {400L, 401L, 403L, 404L, 410L, 416L, 499L}) {
    EXPECT_FALSE(worth_retrying_status(status)) << status;
  }
}

// with_retries reads the members error and retry by name from whatever failure type an attempt
// returns, so they must keep these names.
struct Failure {
  Error error;
  bool retry = false;
};
using Attempt = std::expected<int, Failure>;

// Runs the rule over a script of attempts, one entry each, and keeps what it slept and logged.
struct Scripted {
  // Must hold at least as many entries as the attempts that will be made, because each attempt
  // takes the front one without checking for an empty script.
  std::deque<Attempt> script;
  std::vector<milliseconds> slept;
  int made = 0;

  // Uses up the script, so each Scripted is good for one run.
  hm_core::Result<int> go() {
    const auto logger = hm_core::log::logger("hm_wire::exchange_test");
    return with_retries<int>(
        "GET /blob/ab", [&](milliseconds delay) { slept.push_back(delay); }, *logger,
        [&]() -> Attempt {
          // Counted here, apart from the loop's own counter, so the tests can check the number in
          // the final error against the calls really made.
          ++made;
          Attempt next = std::move(script.front());
          script.pop_front();
          return next;
        });
  }
};

// A failure that allows another attempt; the loop still gives up on it at the fourth.
Attempt passing(std::string text) { return std::unexpected(Failure{Error(std::move(text)), true}); }
// A failure that ends the loop at once, however few attempts were made.
Attempt final(std::string text) { return std::unexpected(Failure{Error(std::move(text)), false}); }

TEST(Exchange, RetriesWithADoublingDelayAndSaysSoBeforeEach) {
  LogCapture log;
  // Three failures and then a value use exactly the four attempts allowed, so the success comes on
  // the last one.
  Scripted run{.script = {passing("the server answered with status 503"),
                          passing("the server answered with status 503"),
                          passing("Couldn't connect to server"), 7}};
  EXPECT_EQ(run.go(), 7);
  EXPECT_EQ(run.made, 4);
  // The delay doubles after each wait, and nothing is slept after the attempt that succeeds.
  EXPECT_THAT(run.slept, ElementsAre(milliseconds(500), milliseconds(1000), milliseconds(2000)));
  const auto warning = [](std::string text) {
    return LogRecord{Level::warn, "hm_wire::exchange_test", std::move(text)};
  };
  EXPECT_THAT(
      log.records(),
      ElementsAre(
          warning("GET /blob/ab: the server answered with status 503; trying again in 0.5s"),
          warning("GET /blob/ab: the server answered with status 503; trying again in 1.0s"),
          warning("GET /blob/ab: Couldn't connect to server; trying again in 2.0s")));
}

TEST(Exchange, TheFinalErrorNamesTheRequestAndTheAttemptsMade) {
  struct Case {
    const char* what;
    std::deque<Attempt> script;
    int made;
    std::string error;
  };
  // The last case scripts a fifth outcome that must stay unread: a loop that ran once too often
  // would report "never asked" and a count of 5.
  const std::vector<Case> cases = {
      {"final at once",
       {final("the server answered with status 404")},
       1,
       "GET /blob/ab after 1 attempts: the server answered with status 404"},
      {"final after a retry",
       {passing("Couldn't connect to server"), final("SSL certificate problem")},
       2,
       "GET /blob/ab after 2 attempts: SSL certificate problem"},
      {"worth retrying to the end",
       {passing("503"), passing("503"), passing("503"), passing("Timeout was reached"),
        passing("never asked")},
       4,
       "GET /blob/ab after 4 attempts: Timeout was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The script is copied because the run empties its own and the case is const.
    Scripted run{.script = c.script};
    const auto result = run.go();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(run.made, c.made);
    // Waits fall only between attempts: four attempts make three waits, and a single one makes
    // none.
    EXPECT_EQ(run.slept.size(), static_cast<std::size_t>(c.made - 1));
  }
}

TEST(Exchange, NoSleepGivenSleepsTheDelayItself) {
  // Only that it returns: the wait is the platform's, and its length is not measured here.
  const auto logger = hm_core::log::logger("hm_wire::exchange_test");
  int made = 0;
  // The empty braces make an empty std::function, which sends detail::wait to the platform's
  // sleep; the one failure costs a single wait of 500 ms.
  const auto result = with_retries<int>("GET /x", {}, *logger, [&]() -> Attempt {
    if (++made == 1) return passing("Couldn't connect to server");
    return 1;
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace hm_wire::exchange
