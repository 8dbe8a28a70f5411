// The object-store client and stores against a real S3-compatible store on this machine
// (scripts/object-store), started once for the whole program when the first test needs it and
// stopped at its end; awscli reads back what the client wrote, as a reader that shares no code
// with it.
#include "s3.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/files.hpp"
#include "s3_store.hpp"
#include "support/log_capture.hpp"
#include "support/object_store.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "wire/digest.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::TempDir;
using hm_testing::write_file;
using hm_wire::Digest;
using ::testing::ElementsAre;

// ---------------------------------------------------------------------------------------------
// The store on this machine

using hm_testing::MachineStore;

// The client's settings for the store's endpoint and keys.
S3Settings settings_of(const MachineStore& store) {
  // Covers a store started by MachineStore, whose addresses and keys are read from its `env`. No
  // session token is set here, so the field stays as S3Settings makes it.
  S3Settings settings;
  settings.endpoint = store.env.at("AWS_ENDPOINT_URL");
  settings.access_key = store.env.at("AWS_ACCESS_KEY_ID");
  settings.secret_key = store.env.at("AWS_SECRET_ACCESS_KEY");
  settings.region = store.env.at("AWS_REGION");
  return settings;
}

// Holds the one pointer that machine_store() fills and StopTheStore clears. It is handed out by
// reference so that both work on the same static. It is null until a test first asks for the
// store.
MachineStore*& running_store() {
  static MachineStore* store = nullptr;
  return store;
}

// The store, started on first use; not `started` (with the reason) when it could not start.
const MachineStore& machine_store() {
  // The reference matters: a plain `auto` would copy the pointer, so each call would start another
  // store and StopTheStore would find nothing to delete. A store that failed to start is kept as
  // well, so later tests get the same reason at once instead of trying to start it again.
  auto& store = running_store();
  if (store == nullptr) store = new MachineStore;
  return *store;
}

// Ends the shared store's life. main() registers it with GoogleTest, which calls TearDown() once
// the last test has run.
class StopTheStore : public ::testing::Environment {
 public:
  void TearDown() override {
    // Deleting null does nothing, which covers a run whose chosen tests never asked for the store.
    // Setting the pointer to null afterwards keeps a later machine_store() from handing out the
    // deleted object.
    delete running_store();
    running_store() = nullptr;
  }
};

// Tests that need the store get it here, each under a prefix of its own.
class OnTheStore : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes GoogleTest skip the test's body, so no test goes on to use a
  // store that did not start.
  void SetUp() override {
    if (!machine().started) GTEST_FAIL() << "the object store did not start: " << machine().failure;
  }
  static const MachineStore& machine() { return machine_store(); }
  // The bucket is shared by the tests, so the prefix is what keeps them apart. Tests that compare
  // a whole listing, such as list("") against an exact set of keys, hold only while no other test
  // writes under the same prefix.
  static S3Address address(std::string prefix) { return {machine().bucket(), std::move(prefix)}; }
};

// ---------------------------------------------------------------------------------------------
// Fixtures

template <class T>
T must(hm_core::Result<T> result) {
  // The message is built only when the check fails, so error() is not read on a result that has a
  // value. The failure is not fatal: the test is marked failed and goes on with T{}, so T must be
  // default constructible or void. For an optional that means nullopt.
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  if constexpr (!std::is_void_v<T>) return std::move(result).value_or(T{});
}

// A result that succeeded gives a text that matches no expected message, so comparing with an
// error fails readably instead of reading an error that is not there.
std::string error_of(const auto& result) {
  if (result.has_value()) return "(no error)";
  return result.error().to_string();
}

// The standard fixes the sequence mt19937 gives for a seed, so the same size and seed give the
// same bytes in each run. Each draw has 32 bits, of which the cast keeps the low eight.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Flipping the lowest bit always gives a different byte and leaves the size as it was, so only the
// digest can tell the two apart. `at` must lie inside the bytes; at() throws otherwise.
std::string with_a_byte_changed(std::string_view bytes, std::size_t at) {
  std::string changed(bytes);
  changed.replace(at, 1, 1, static_cast<char>(bytes.at(at) ^ 1));
  return changed;
}

// The digest and size a caller would state for these bytes. Tests use it both as the claim handed
// to put_file() and as the answer expected from hash().
Content content_of(std::string_view bytes) { return {Digest::of_bytes(bytes), bytes.size()}; }

// A port on 127.0.0.1 that nothing listens on (taken and let go at once).
int closed_port() {
  // The port is left at 0, so bind() picks a free one and getsockname() writes it back into
  // `address`. As listen() is never called, and the socket is closed before the port is returned,
  // a connection to it is refused at once instead of waiting for a timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port in a socket address is in network byte order, so it is turned into the host's order
  // before it goes into a URL.
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Addresses and settings

TEST(S3Address, ParsesBucketAndPrefixAndNamesWhatItRefuses) {
  // An empty `error` marks a text that must parse. Otherwise `bucket` and `prefix` are not looked
  // at.
  struct Case {
    std::string text;
    std::string bucket, prefix;  // when it parses
    std::string error;           // when it does not
  };
  const std::string kRule =
      "a bucket name is 3 to 63 lowercase letters, digits, dots and hyphens, beginning and "
      "ending with a letter or digit, with no two dots together";
  const std::vector<Case> cases = {
      {"s3://hollowmere", "hollowmere", "", ""},
      {"s3://hollowmere/", "hollowmere", "", ""},
      {"s3://releases.hollowmere-1/live/stable/", "releases.hollowmere-1", "live/stable", ""},
      {"s3://abc//origin", "abc", "origin", ""},
      {"hollowmere/live", "", "",
       "\"hollowmere/live\" is no object store address: it starts with s3:// and names a bucket, "
       "as in s3://bucket/prefix"},
      {"https://hollowmere/live", "", "",
       "\"https://hollowmere/live\" is no object store address: it starts with s3:// and names a "
       "bucket, as in s3://bucket/prefix"},
      {"s3:///live", "", "", "\"s3:///live\" is no object store address: it names no bucket"},
      {"s3://Hollowmere", "", "",
       "\"s3://Hollowmere\" is no object store address: \"Hollowmere\" names no bucket, as " +
           kRule},
      {"s3://ab/x", "", "",
       "\"s3://ab/x\" is no object store address: \"ab\" names no bucket, as " + kRule},
      {"s3://a..b", "", "",
       "\"s3://a..b\" is no object store address: \"a..b\" names no bucket, as " + kRule},
      {"s3://-hollowmere", "", "",
       "\"s3://-hollowmere\" is no object store address: \"-hollowmere\" names no bucket, as " +
           kRule},
      {"s3://my_bucket", "", "",
       "\"s3://my_bucket\" is no object store address: \"my_bucket\" names no bucket, as " + kRule},
      {"s3://" + std::string(64, 'a'), "", "",
       "\"s3://" + std::string(64, 'a') + "\" is no object store address: \"" +
           std::string(64, 'a') + "\" names no bucket, as " + kRule},
      {"s3://192.168.5.4", "", "",
       "\"s3://192.168.5.4\" is no object store address: \"192.168.5.4\" names no bucket, as a "
       "bucket name may not be an IP address"},
      {"s3://hollowmere/live//stable", "", "",
       "\"s3://hollowmere/live//stable\" is no object store address: its prefix has an empty "
       "folder name between two slashes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = S3Address::parse(c.text);
    if (c.error.empty()) {
      // A fatal check, as the next line reads the parsed value. If it fails, the whole test ends
      // and the cases after it are not run.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
      EXPECT_EQ(*parsed, (S3Address{c.bucket, c.prefix}));
    } else {
      EXPECT_EQ(error_of(parsed), c.error);
    }
  }
  // A key is joined to the prefix with one slash, and with an empty prefix it stays as it is. A
  // slash put in front at the bucket's root would name another object.
  const S3Address with_prefix{"hollowmere", "live/stable"};
  EXPECT_EQ(with_prefix.key("blob/ab"), "live/stable/blob/ab");
  EXPECT_EQ(with_prefix.to_string(), "s3://hollowmere/live/stable");
  const S3Address at_root{"hollowmere", ""};
  EXPECT_EQ(at_root.key("blob/ab"), "blob/ab");
  EXPECT_EQ(at_root.to_string(), "s3://hollowmere");
}

// The variables a test sets, each restored to what it was when the test ends.
class Variables {
 public:
  static constexpr std::array kNames = {
      "AWS_ENDPOINT_URL",  "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
      "AWS_SESSION_TOKEN", "AWS_REGION",        "AWS_DEFAULT_REGION"};
  Variables() {
    for (const char* name : kNames) {
      // The value is copied into a string at once, since the pointer getenv() returns may not
      // outlive the setenv() and unsetenv() calls that follow. Only variables that exist are
      // saved, and one that exists but is empty is saved as empty, so the destructor can tell the
      // two apart.
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
  }
  ~Variables() {
    // Being a destructor, this also runs when a fatal check leaves the test early. A name with
    // nothing saved was not set before, so it is unset again and not left empty.
    for (const char* name : kNames) {
      if (saved_.contains(name)) {
        ::setenv(name, saved_[name].c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Exactly `values` set among the names: the others unset.
  void set(const std::map<std::string, std::string>& values) {
    // Clearing every name first keeps one case's variables, or those of the machine running the
    // test, out of the next. Names in `values` have to be in kNames, as those are the only ones
    // saved and put back.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Holds S3Settings::from_environment() to its order of choice: a non-empty option goes before
// AWS_ENDPOINT_URL, and AWS_REGION before AWS_DEFAULT_REGION, with us-east-1 when neither is set.
// The variables belong to the whole process, so they are changed only through Variables, which
// puts them back.
TEST(S3Settings, ComeFromTheOptionAndTheUsualVariables) {
  const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "team:publisher"},
                                                   {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}};
  // map::insert() leaves an entry that is already there, so a key passed in `more` would win over
  // the usual one.
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(keys.begin(), keys.end());
    return more;
  };
  struct Case {
    std::string what;
    std::map<std::string, std::string> variables;
    std::optional<std::string> option;
    S3Settings expected;  // when it succeeds
    std::string error;    // when it fails
  };
  // A trailing slash is dropped from the endpoint, while the case of its scheme is kept. An empty
  // option counts as none: in the third case "" falls back to the variable. Errors about a
  // malformed endpoint name where it came from, --endpoint or AWS_ENDPOINT_URL, so those two cases
  // differ in source as well as in text.
  const std::vector<Case> cases = {
      {"the variables alone",
       with({{"AWS_ENDPOINT_URL", "http://127.0.0.1:8080/"}}),
       std::nullopt,
       {"http://127.0.0.1:8080", "team:publisher", "s3cr3t", std::nullopt, "us-east-1"},
       ""},
      {"the option over the variable, a token and a region",
       with({{"AWS_ENDPOINT_URL", "http://ignored"},
             {"AWS_SESSION_TOKEN", "token"},
             {"AWS_REGION", "eu-west-3"},
             {"AWS_DEFAULT_REGION", "ap-south-1"}}),
       "HTTPS://s3.example.com",
       {"HTTPS://s3.example.com", "team:publisher", "s3cr3t", "token", "eu-west-3"},
       ""},
      {"the default region, and empty variables count as unset",
       with({{"AWS_ENDPOINT_URL", "https://s3.example.com"},
             {"AWS_SESSION_TOKEN", ""},
             {"AWS_REGION", ""},
             {"AWS_DEFAULT_REGION", "ap-south-1"}}),
       "",
       {"https://s3.example.com", "team:publisher", "s3cr3t", std::nullopt, "ap-south-1"},
       ""},
      {"no endpoint",
       with({{"AWS_ENDPOINT_URL", ""}}),
       std::nullopt,
       {},
       "no object store endpoint: give --endpoint or set AWS_ENDPOINT_URL to the store's "
       "address"},
      {"an endpoint of another kind",
       with({}),
       "ftp://store",
       {},
       "--endpoint \"ftp://store\" is no http or https address"},
      {"an endpoint with no host",
       with({{"AWS_ENDPOINT_URL", "https://"}}),
       std::nullopt,
       {},
       "AWS_ENDPOINT_URL \"https://\" is no http or https address"},
      {"no access key",
       {{"AWS_ENDPOINT_URL", "http://store"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}},
       std::nullopt,
       {},
       "AWS_ACCESS_KEY_ID is not set: the object store's access key is needed"},
      {"no secret",
       {{"AWS_ENDPOINT_URL", "http://store"},
        {"AWS_ACCESS_KEY_ID", "team:publisher"},
        {"AWS_SECRET_ACCESS_KEY", ""}},
       std::nullopt,
       {},
       "AWS_SECRET_ACCESS_KEY is not set: the object store's secret key is needed"},
  };
  // Made once, outside the loop, so that what it saves is the state before the first case and not
  // what a case has set.
  Variables variables;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    variables.set(c.variables);
    const auto settings = S3Settings::from_environment(c.option);
    // A case that must fail has nothing in `expected` to compare, so it ends here.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(settings), c.error);
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
    EXPECT_EQ(settings->endpoint, c.expected.endpoint);
    EXPECT_EQ(settings->access_key, c.expected.access_key);
    EXPECT_EQ(settings->secret_key, c.expected.secret_key);
    EXPECT_EQ(settings->session_token, c.expected.session_token);
    EXPECT_EQ(settings->region, c.expected.region);
  }
}

// ---------------------------------------------------------------------------------------------
// The object store

// Every call of the store, on keys of an origin and one that S3 must have encoded (a space and a
// plus), with awscli reading back what was written.
TEST_F(OnTheStore, EveryCallRoundTripsAndAnotherClientReadsWhatWasWritten) {
  TempDir dir;
  auto store = s3_store(settings_of(machine()), address("round/trip"));
  const std::string pointer = R"({"channel": "stable"})";
  const std::string bytes = random_bytes(70'000, 1);
  const Content content = content_of(bytes);
  write_file(dir / "chunk.pak", bytes);
  const std::string channel_key = "channel/stable/macos-arm64.json";
  const std::string blob_key = "blob/" + content.digest.to_string();
  const std::string odd_key = "download/Hollowmere Setup+1.zip";

  EXPECT_EQ(store->name(blob_key), "s3://hollowmere/round/trip/" + blob_key);
  EXPECT_TRUE(store->writable());
  EXPECT_EQ(store->parallel(), 8u);
  // An object that is not there is an empty optional and no error, in all three ways of asking. An
  // error would fail the test inside must().
  EXPECT_EQ(must(store->stat(channel_key)), std::nullopt);
  EXPECT_EQ(must(store->read(channel_key)), std::nullopt);
  EXPECT_EQ(must(store->hash(blob_key)), std::nullopt);

  must(store->put_text(channel_key, pointer));
  std::atomic<std::uint64_t> sent = 0;
  must(store->put_file(blob_key, dir / "chunk.pak", content, [&](std::uint64_t n) { sent += n; }));
  // On a put that succeeds at the first attempt, the counts reported to the callback add up to the
  // file's size exactly.
  EXPECT_EQ(sent, bytes.size());
  must(store->put_file(odd_key, dir / "chunk.pak", content, {}));

  const auto stat = must(store->stat(blob_key));
  ASSERT_TRUE(stat.has_value());
  // The key comes back as the caller gave it, without "round/trip/": S3Store::stat() puts the
  // caller's key in place of the object's full one.
  EXPECT_EQ(stat->key, blob_key);
  EXPECT_EQ(stat->size, bytes.size());
  EXPECT_GT(stat->modified, 1'600'000'000);
  EXPECT_EQ(must(store->read(channel_key)), pointer);
  EXPECT_EQ(must(store->hash(blob_key)), content);
  EXPECT_EQ(must(store->hash(odd_key)), content);

  // S3 lists keys in the order of their bytes, so "blob/", "channel/" and "download/" come back in
  // that order whatever order they were written in. S3Store::list() has cut "round/trip/" off
  // each.
  const auto listed = must(store->list(""));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].key, blob_key);
  EXPECT_EQ(listed[0].size, bytes.size());
  EXPECT_EQ(listed[0].modified, stat->modified);
  EXPECT_EQ(listed[1].key, channel_key);
  EXPECT_EQ(listed[1].size, pointer.size());
  EXPECT_EQ(listed[2].key, odd_key);
  const auto blobs = must(store->list("blob/"));
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].key, blob_key);

  // awscli, knowing nothing of this client, finds the same objects and bytes.
  const auto type =
      machine().aws({"s3api", "head-object", "--bucket", "hollowmere", "--key",
                     "round/trip/" + channel_key, "--query", "ContentType", "--output", "text"});
  EXPECT_EQ(type.status, 0) << type.err;
  EXPECT_EQ(type.out, "application/json\n");
  // A signature may be written again (keys rotate), so caches ask for it again as for a pointer.
  const std::string signature_key = "release/macos-arm64/2026.09.18.1.json.sig";
  must(store->put_text(signature_key, "hollowmere-signature: ed25519\n"));
  const auto cache =
      machine().aws({"s3api", "head-object", "--bucket", "hollowmere", "--key",
                     "round/trip/" + signature_key, "--query", "CacheControl", "--output", "text"});
  EXPECT_EQ(cache.status, 0) << cache.err;
  EXPECT_EQ(cache.out, "no-cache\n");
  // Removed here so that the listing at the end of the test can be expected to be empty.
  must(store->remove(signature_key));
  const auto copied =
      machine().aws({"s3", "cp", "--no-progress", "s3://hollowmere/round/trip/" + odd_key,
                     (dir / "back").string()});
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(read_file(dir / "back"), bytes);

  must(store->remove(blob_key));
  must(store->remove(blob_key));  // already gone: no error
  must(store->remove(channel_key));
  must(store->remove(odd_key));
  EXPECT_EQ(must(store->stat(blob_key)), std::nullopt);
  // An empty listing shows more than the calls' success does: a remove() that encoded the space or
  // the plus in another way than put_file() would succeed, as for an object already gone, and
  // leave the object behind.
  EXPECT_THAT(must(store->list("")), ElementsAre());
}

// A listing longer than a page is followed page by page, and a store's prefix lists only its own
// folder, not a neighbour whose name starts the same.
TEST_F(OnTheStore, ListingsGoOnPageAfterPageAndStayInTheirFolder) {
  S3Tuning tuning;
  // With two keys to a page, the five objects take three pages: two, two and one. A client that
  // stopped after the first page would return only "blob/00" and "blob/01".
  tuning.max_keys = 2;
  auto store = s3_store(settings_of(machine()), address("paging/origin"), tuning);
  // "paging/origin-old" begins with "paging/origin", so a listing by the bare prefix, without the
  // slash after it, would bring in this store's object too.
  auto neighbour = s3_store(settings_of(machine()), address("paging/origin-old"));
  must(neighbour->put_text("blob/neighbour", "x"));
  std::vector<std::string> keys;
  // The numbers are padded to two digits, so the order they are made in is also the order of the
  // listing, and the two can be compared as they are.
  for (int i = 0; i < 5; ++i) keys.push_back(fmt::format("blob/{:02}", i));
  for (const auto& key : keys) must(store->put_text(key, key));

  std::vector<std::string> listed;
  for (const auto& object : must(store->list(""))) listed.push_back(object.key);
  EXPECT_EQ(listed, keys);
  // Inside the store, what list() takes is the beginning of a key and need not be a folder:
  // "blob/03" finds the object of that name.
  EXPECT_EQ(must(store->list("blob/03")).size(), 1u);
}

// A key with "." and ".." folders names that object, not another one the folders would lead to.
TEST_F(OnTheStore, AKeyIsSentAsItIsWritten) {
  auto store = s3_store(settings_of(machine()), address("dots/origin"));
  must(store->put_text("download/../blob/./x", "the dotted key"));
  EXPECT_EQ(must(store->read("download/../blob/./x")),
            std::optional<std::string>("the dotted key"));
  // If the path were tidied on its way, "dots/origin/download/../blob/./x" would turn into
  // "dots/origin/blob/x". Reading the dotted key back would not show that, as the read would be
  // tidied in the same way, but this object would then exist.
  EXPECT_EQ(must(store->stat("blob/x")), std::nullopt);
  must(store->remove("download/../blob/./x"));
  EXPECT_EQ(must(store->read("download/../blob/./x")), std::nullopt);
}

// Whether many objects are there is read from the listings of their folders, and agrees with
// asking for each: right size, wrong size, missing, and a key in another folder.
TEST_F(OnTheStore, ManyObjectsAreLookedUpInTheirFoldersListings) {
  auto store = s3_store(settings_of(machine()), address("holding"));
  std::vector<Needed> asked;
  std::vector<bool> expected;
  // The 80 objects are above kListAbove, so holding() lists their folders. Every tenth goes to
  // "download/", which makes two folders to list. Those from 70 on are never written. Where i % 7
  // is 3 the stored text is one byte too long: for i = 3, "contents 3!" has 11 bytes and 10 are
  // asked for. Number 10 is both in "download/" and of the wrong size.
  for (int i = 0; i < 80; ++i) {
    const std::string key =
        i % 10 == 0 ? fmt::format("download/{:03}.zip", i) : fmt::format("blob/{:03}", i);
    const std::string bytes = fmt::format("contents {}", i);
    if (i < 70) must(store->put_text(key, i % 7 == 3 ? bytes + "!" : bytes));
    asked.push_back({key, content_of(bytes)});
    expected.push_back(i < 70 && i % 7 != 3);
  }
  EXPECT_EQ(must(store->holding(asked)), expected);
  // A few are asked about one by one, with the same answers.
  const std::vector<Needed> few(asked.begin() + 60, asked.end());
  // These 20 are below kListAbove, so S3Store hands them to Store::holding(). They still cover
  // each answer: 66 has the wrong size, the other nine from 60 to 69 are held, and 70 to 79 are
  // missing.
  EXPECT_EQ(must(store->holding(few)), std::vector<bool>(expected.begin() + 60, expected.end()));
}

// A file above the threshold goes up in parts, and the object is the file: read back signed,
// by awscli, and by anyone at the bucket's public address.
TEST_F(OnTheStore, LargeFilesGoUpInPartsAndAreReadBackWhole) {
  TempDir dir;
  S3Tuning tuning;
  // S3 takes no part under 5 MiB except the last, so this is the smallest size that still sends a
  // file in several parts.
  tuning.part_size = 5 << 20;
  tuning.multipart_threshold = 5 << 20;
  auto store = s3_store(settings_of(machine()), address("parts"), tuning);
  // The size is 12,582,915 bytes: two parts of 5,242,880 and a last one of 2,097,155. That gives
  // the three parts the ETag is checked for below, and the odd 3 bytes keep the last from being a
  // round size.
  const std::string bytes = random_bytes((12 << 20) + 3, 2);
  const Content content = content_of(bytes);
  write_file(dir / "big.pak", bytes);
  std::atomic<std::uint64_t> sent = 0;
  must(store->put_file("blob/big", dir / "big.pak", content, [&](std::uint64_t n) { sent += n; }));
  // The counts of all the parts together come to the file's size.
  EXPECT_EQ(sent, bytes.size());

  EXPECT_EQ(must(store->hash("blob/big")), content);
  // A multipart object's ETag ends in the number of its parts.
  const auto etag = machine().aws({"s3api", "head-object", "--bucket", "hollowmere", "--key",
                                   "parts/blob/big", "--query", "ETag", "--output", "text"});
  EXPECT_EQ(etag.status, 0) << etag.err;
  EXPECT_THAT(etag.out, ::testing::EndsWith("-3\"\n"));

  // The public address takes no signature. web_settings() drops the slash at its end, so that
  // joining a key puts one slash between them and not two.
  auto web = web_store(machine().env.at("HM_PUBLIC_ORIGIN") + "/parts/");
  EXPECT_EQ(web->name("blob/big"), machine().env.at("HM_PUBLIC_ORIGIN") + "/parts/blob/big");
  EXPECT_EQ(must(web->hash("blob/big")), content);
  const auto stat = must(web->stat("blob/big"));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->size, bytes.size());
  EXPECT_EQ(must(web->stat("blob/missing")), std::nullopt);
  EXPECT_EQ(must(web->read("blob/missing")), std::nullopt);
  // Nothing of an abandoned or finished upload is left in parts.
  const auto uploads = machine().aws({"s3api", "list-multipart-uploads", "--bucket", "hollowmere",
                                      "--query", "Uploads[].Key", "--output", "text"});
  // awscli prints None when the query finds nothing. The request covers the whole bucket, so an
  // upload left unfinished by an earlier test would fail this check as well.
  EXPECT_EQ(uploads.out, "None\n");
}

// A source whose bytes are no longer the ones hashed is refused, whether sent in one PUT or in
// parts, and nothing is stored.
TEST_F(OnTheStore, ASourceChangedAfterItWasHashedIsRefusedAndNotStored) {
  TempDir dir;
  S3Tuning tuning;
  tuning.part_size = 5 << 20;
  tuning.multipart_threshold = 5 << 20;
  auto store = s3_store(settings_of(machine()), address("changed"), tuning);
  struct Case {
    std::string what;
    std::size_t size;
    std::function<std::string(std::string)> change;
  };
  // The last case has 6,291,466 bytes, which makes two parts split at 5,242,880. Its changed byte,
  // at 6,291,457, lies in the second, so the first part matches the hashed file and the change
  // shows only once the upload is under way.
  const std::vector<Case> cases = {
      {"one PUT, a byte changed", 70'000,
       [](const std::string& bytes) { return with_a_byte_changed(bytes, 500); }},
      {"one PUT, cut short", 70'000, [](std::string bytes) { return bytes.substr(0, 1000); }},
      {"parts, a byte of the last changed", (6 << 20) + 10,
       [](const std::string& bytes) { return with_a_byte_changed(bytes, (6 << 20) + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = random_bytes(c.size, 3);
    const Content content = content_of(bytes);
    const fs::path source = dir / "source";
    // `content` was taken from the bytes before the change, so what is on disk no longer matches
    // what put_file() is told to expect.
    write_file(source, c.change(bytes));
    const auto put = store->put_file("blob/x", source, content, {});
    EXPECT_EQ(error_of(put), fmt::format("PUT s3://hollowmere/changed/blob/x: {} has changed since "
                                         "it was read as {} bytes hashing to {}",
                                         source.native(), content.size, content.digest));
    // The cases share one key, so this also makes sure that each begins with no object there.
    EXPECT_EQ(must(store->stat("blob/x")), std::nullopt);
  }
  const auto uploads = machine().aws({"s3api", "list-multipart-uploads", "--bucket", "hollowmere",
                                      "--query", "Uploads[].Key", "--output", "text"});
  // The upload in parts that was refused must have been aborted too. Its parts would otherwise
  // stay in the bucket without showing up as an object.
  EXPECT_EQ(uploads.out, "None\n");
}

// What goes wrong between the tool and the store reads as the request and the store's answer;
// the secret is never in it.
TEST_F(OnTheStore, FailuresNameTheRequestAndTheStoresAnswer) {
  // The answers are refusals that another attempt would not change, so each message is expected to
  // say "after 1 attempts". The store used here gives the same answer for an unknown access key as
  // for a wrong secret.
  const std::string kSignature =
      "the store answered 403 SignatureDoesNotMatch (The request signature we calculated does "
      "not match the signature you provided. Check your key and signing method.)";
  const std::string kNoBucket =
      "the store answered 404 NoSuchBucket (The specified bucket does not exist.)";
  S3Settings wrong_secret = settings_of(machine());
  wrong_secret.secret_key = "0000";
  S3Settings unknown_key = settings_of(machine());
  unknown_key.access_key = "nobody:here";
  struct Case {
    std::string what;
    std::unique_ptr<Store> store;
    std::string head, put, list;
  };
  // Filled with push_back() and not from a braced list, because a Case owns its store through a
  // unique_ptr and the elements of an initializer list can only be copied.
  std::vector<Case> cases;
  cases.push_back({"a wrong secret", s3_store(wrong_secret, address("failing")),
                   "HEAD s3://hollowmere/failing/k after 1 attempts: " + kSignature,
                   "PUT s3://hollowmere/failing/k after 1 attempts: " + kSignature,
                   "listing s3://hollowmere/failing/ after 1 attempts: " + kSignature});
  cases.push_back({"an unknown key", s3_store(unknown_key, address("failing")),
                   "HEAD s3://hollowmere/failing/k after 1 attempts: " + kSignature,
                   "PUT s3://hollowmere/failing/k after 1 attempts: " + kSignature,
                   "listing s3://hollowmere/failing/ after 1 attempts: " + kSignature});
  cases.push_back({"a missing bucket", s3_store(settings_of(machine()), {"no-such-bucket", ""}),
                   "HEAD s3://no-such-bucket/k after 1 attempts: " + kNoBucket,
                   "PUT s3://no-such-bucket/k after 1 attempts: " + kNoBucket,
                   "listing s3://no-such-bucket/ after 1 attempts: " + kNoBucket});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing bucket is an error here, whereas a missing object in a bucket that exists is an
    // empty optional, though both are a 404. HTTP gives the answer to a HEAD no body, yet the
    // message must carry the store's code and text just as for a GET.
    EXPECT_EQ(error_of(c.store->stat("k")), c.head);
    // Cutting the four letters of "HEAD" leaves the rest of the message from its space on, so
    // read() must fail in the same words as stat() but for the method.
    EXPECT_EQ(error_of(c.store->read("k")), "GET" + c.head.substr(4));
    EXPECT_EQ(error_of(c.store->put_text("k", "{}")), c.put);
    EXPECT_EQ(error_of(c.store->list("")), c.list);
  }
}

// Pins the pauses between attempts as well as their number: four attempts have three pauses
// between them, each twice the one before, and there is none after the last.
TEST(S3Store, ADeadEndpointIsTriedFourTimesAndSaidSo) {
  TempDir dir;
  write_file(dir / "file", "bytes");
  S3Settings settings{fmt::format("http://127.0.0.1:{}", closed_port()), "team:publisher", "s3cr3t",
                      std::nullopt, "us-east-1"};
  std::vector<std::chrono::milliseconds> slept;
  S3Tuning tuning;
  // Takes the place of the real wait, so the pauses are recorded and the test does not spend the
  // 3.5 seconds they add up to.
  tuning.sleep = [&](std::chrono::milliseconds delay) { slept.push_back(delay); };
  auto store = s3_store(settings, {"hollowmere", "live"}, tuning);
  hm_testing::LogCapture log;
  const auto put = store->put_file("blob/b", dir / "file", content_of("bytes"), {});
  EXPECT_EQ(error_of(put),
            "PUT s3://hollowmere/live/blob/b after 4 attempts: Couldn't connect to server");
  EXPECT_THAT(slept, ElementsAre(std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                 std::chrono::milliseconds(2000)));
  std::vector<std::string> warnings;
  // Only the client's own records are compared, so a message logged by other code meanwhile does
  // not upset the exact list below.
  for (const auto& record : log.records()) {
    if (record.target == "hm_publish::s3") warnings.push_back(record.message);
  }
  EXPECT_THAT(warnings,
              ElementsAre("PUT s3://hollowmere/live/blob/b: Couldn't connect to server; trying "
                          "again in 0.5s",
                          "PUT s3://hollowmere/live/blob/b: Couldn't connect to server; trying "
                          "again in 1.0s",
                          "PUT s3://hollowmere/live/blob/b: Couldn't connect to server; trying "
                          "again in 2.0s"));
}

// A store that fails now and then: a PUT that met a passing failure goes again with the whole
// file from its start, and one refused for good is not tried again.
TEST(S3Store, ARetriedPutSendsTheWholeSourceAgain) {
  TempDir dir;
  const std::string bytes = random_bytes(300'000, 4);
  write_file(dir / "file", bytes);
  httplib::Server server;
  std::mutex lock;
  std::vector<std::string> bodies;
  // Answers in the order requests arrive: the first put_file() uses up 503 and then 200, and the
  // second gets the 400.
  std::vector<int> answers = {503, 200, 400};
  server.Put(".*", [&](const httplib::Request& request, httplib::Response& response) {
    // The handler runs on the server's threads, so the list of bodies is guarded. The body is
    // added first, which makes its index the number of the request and picks the answer that goes
    // with it.
    std::lock_guard guard(lock);
    bodies.push_back(request.body);
    response.status = answers.at(bodies.size() - 1);
    if (response.status == 503) {
      response.set_content(
          "<Error><Code>SlowDown</Code><Message>Reduce your request rate."
          "</Message></Error>",
          "application/xml");
    } else if (response.status == 400) {
      response.set_content(
          "<Error><Code>EntityTooSmall</Code><Message>Your proposed upload is "
          "smaller than the minimum allowed object size.</Message></Error>",
          "application/xml");
    }
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Bound and listening already: a connection made before the loop runs waits for it.

  std::vector<std::chrono::milliseconds> slept;
  S3Tuning tuning;
  tuning.sleep = [&](std::chrono::milliseconds delay) { slept.push_back(delay); };
  auto store = s3_store({fmt::format("http://127.0.0.1:{}", port), "team:publisher", "s3cr3t",
                         std::nullopt, "us-east-1"},
                        {"hollowmere", ""}, tuning);
  std::atomic<std::uint64_t> sent = 0;
  must(store->put_file("blob/b", dir / "file", content_of(bytes),
                       [&](std::uint64_t n) { sent += n; }));
  EXPECT_EQ(error_of(store->put_file("blob/b", dir / "file", content_of(bytes), {})),
            "PUT s3://hollowmere/blob/b after 1 attempts: the store answered 400 EntityTooSmall "
            "(Your proposed "
            "upload is smaller than the minimum allowed object size.)");
  store.reset();  // its open connection would hold the server's stop
  server.stop();
  serving.join();

  // Read without the lock, as the server's threads have ended by now. Three bodies mean two
  // requests for the first file and one for the second, so the 400 was not tried again.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], bytes);
  EXPECT_EQ(bodies[1], bytes);
  // That is 600,000 for a file of 300,000 bytes, so a caller showing progress can count past the
  // file's size.
  EXPECT_EQ(sent, 2 * bytes.size());  // a failed attempt's bytes are not taken back
  // The single pause belongs to the 503; neither the success nor the 400 is followed by one.
  EXPECT_THAT(slept, ElementsAre(std::chrono::milliseconds(500)));
}

// An endpoint that answers a listing with something else (a web server's page, or the other
// listing) is no store to go on with: each listing names what it asked and stops.
TEST(S3Store, AnAnswerThatIsNoListingIsSaidSo) {
  struct Case {
    std::string what;
    std::string body;
    bool uploads;  // the unfinished uploads' listing, else the objects'
    std::string error;
  };
  // The wrong answers include the other listing's own root element, empty but well formed, so it
  // is not enough for the client that the answer can be read as XML.
  const std::vector<Case> cases = {
      {"a web page for the objects", "<html><body>It works!</body></html>", false,
       "listing s3://hollowmere/live/blob/: the store's answer is no listing"},
      {"the uploads' listing for the objects", "<ListMultipartUploadsResult/>", false,
       "listing s3://hollowmere/live/blob/: the store's answer is no listing"},
      {"a web page for the uploads", "<html><body>It works!</body></html>", true,
       "listing the unfinished uploads of s3://hollowmere/live/blob/: the store's answer is no "
       "listing of uploads"},
      {"the objects' listing for the uploads", "<ListBucketResult/>", true,
       "listing the unfinished uploads of s3://hollowmere/live/blob/: the store's answer is no "
       "listing of uploads"},
  };
  // Shared with the server's handler, which sends whatever it holds at the time. The loop changes
  // it only between requests, since each call below returns after its answer has come, so it needs
  // no lock.
  std::string body;
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    // Each body goes out with the same content type and an ordinary success status, so only the
    // text itself tells the client that it is no listing.
    response.set_content(body, "application/xml");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  {
    auto store = s3_store({fmt::format("http://127.0.0.1:{}", port), "team:publisher", "s3cr3t",
                           std::nullopt, "us-east-1"},
                          {"hollowmere", "live"}, {});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      body = c.body;
      EXPECT_EQ(c.uploads ? error_of(store->unfinished("blob/")) : error_of(store->list("blob/")),
                c.error);
    }
  }  // its open connection would hold the server's stop
  server.stop();
  serving.join();
}

// Needs no server: WebStore refuses writes and listings itself, building the message from the
// object's name without sending a request. The two slashes at the end of the address show that all
// of them are dropped, not just one.
TEST(WebStore, IsReadOnlyAndCannotBeListed) {
  TempDir dir;
  write_file(dir / "file", "bytes");
  auto web = web_store("https://origin.example.com/hollowmere//");
  EXPECT_FALSE(web->writable());
  EXPECT_EQ(web->name("blob/b"), "https://origin.example.com/hollowmere/blob/b");
  const std::string read_only =
      "writing https://origin.example.com/hollowmere/blob/b: a web address is read only; give "
      "the origin's folder or bucket to write to";
  EXPECT_EQ(error_of(web->put_text("blob/b", "{}")), read_only);
  EXPECT_EQ(error_of(web->put_file("blob/b", dir / "file", content_of("bytes"), {})), read_only);
  EXPECT_EQ(error_of(web->remove("blob/b")), read_only);
  EXPECT_EQ(error_of(web->list("blob/")),
            "listing https://origin.example.com/hollowmere/blob/: a web address cannot be listed; "
            "give the origin's folder or bucket instead");
}

}  // namespace
}  // namespace hm_publish

// The program has a main() of its own because StopTheStore must be registered before the tests
// run. GoogleTest takes ownership of the environment and deletes it, so it is made with new and
// not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new hm_publish::StopTheStore);
  // StopTheStore's TearDown() runs inside this call, so the store has been stopped by the time the
  // program returns.
  return RUN_ALL_TESTS();
}
