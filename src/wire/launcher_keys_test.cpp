#include "wire/launcher_keys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"
#include "wire/digest.hpp"
#include "wire/launcher_keys_record.hpp"

namespace hm_wire {
namespace {

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;

PublicKey key(char fill) {
  PublicKey::Bytes bytes{};
  bytes.fill(static_cast<std::uint8_t>(fill));
  return PublicKey(bytes);
}

std::vector<std::string> ids(const Trust& trust) {
  std::vector<std::string> found;
  for (const PublicKey& k : trust.keys()) found.push_back(k.id());
  return found;
}

// The test keys the signing launcher is built to trust, as their .pub files give them.
PublicKey test_key(std::string_view name) {
  std::string text = read_file(fs::path(HM_TEST_KEYS) / (std::string(name) + ".pub"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto parsed = PublicKey::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : key(0);
}

// The programs as the build made them: the plain one trusts nothing, the signing one its two
// test keys, in the order it was given them. Both hold this reader's own copy of the mark too,
// which is not a record.
TEST(LauncherKeys, AreReadBackFromTheProgramsTheBuildMade) {
  auto plain = read_launcher_keys(HM_LAUNCHER);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_TRUE(plain->empty()) << plain->ids();

  auto signing = read_launcher_keys(HM_LAUNCHER_SIGNING);
  ASSERT_TRUE(signing) << signing.error().to_string();
  EXPECT_EQ(signing->keys(), (std::vector{test_key("first"), test_key("second")}));
}

// The record the compiler builds is byte for byte the one written at run time, whose checksum is
// OpenSSL's: the compile-time SHA-256 holds across its padding's edges.
TEST(LauncherKeys, TheRecordBuiltAtCompileTimeIsTheOneWrittenAtRunTime) {
  constexpr std::array<std::string_view, 2> kTwo{
      "0101010101010101010101010101010101010101010101010101010101010101",
      "abababababababababababababababababababababababababababababababab"};
  constexpr auto two = launcher_keys::make_record(kTwo);
  static_assert(two.size() == launcher_keys::record_size(2));
  EXPECT_EQ(std::string(two.begin(), two.end()),
            launcher_keys_record(Trust({key('\x01'), key('\xab')})));
  constexpr auto none = launcher_keys::make_record(std::array<std::string_view, 0>{});
  EXPECT_EQ(std::string(none.begin(), none.end()), launcher_keys_record(Trust()));

  for (const std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(launcher_keys::compile_time::sha256(bytes), Digest::of_bytes(bytes).bytes());
  }
}

// Whatever bytes a file holds, the answer is its one good record's keys, no key at all, or a
// refusal when two good records disagree; never a record made up from broken bytes.
TEST(LauncherKeys, HostileFilesGiveTheirKeysNoKeyOrARefusal) {
  TempDir dir;
  const std::string one = launcher_keys_record(Trust({key('a')}));
  const std::string two = launcher_keys_record(Trust({key('b'), key('c')}));
  const std::string none = launcher_keys_record(Trust());
  const std::string mark(reinterpret_cast<const char*>(launcher_keys::kMark.data()),
                         launcher_keys::kMark.size());
  std::string flipped = one;
  flipped[mark.size() + 4 + 5] ^= 0x01;  // a key's byte: the checksum no longer holds
  std::string too_many = mark + std::string("\x01\x01\x00\x00", 4);  // 257 keys
  for (int i = 0; i < 257; ++i) too_many += std::string(32, 'k');
  const auto checksum = Digest::of_bytes(std::string_view(too_many).substr(mark.size())).bytes();
  too_many.append(checksum.begin(), checksum.end());  // it holds: only the count is wrong
  const std::string program =
      "\x7f"
      "ELF\x02\x01\x01" +
      std::string(4000, '\0');

  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> keys;  // the ids read back, when it is read
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"a script", "#!/bin/sh\necho a launcher\n", {}},
      {"an empty file", "", {}},
      {"a program without a record", program, {}},
      {"a record of no key", program + none + program, {}},
      {"a record amid a program", program + one + program, {key('a').id()}},
      {"the record alone, at the very end", one, {key('a').id()}},
      {"the mark alone", program + mark, {}},
      {"cut in its count", mark + std::string("\x01\x00", 2), {}},
      {"cut in its keys", one.substr(0, mark.size() + 4 + 20), {}},
      {"cut in its checksum", one.substr(0, one.size() - 1), {}},
      {"a checksum that does not hold", program + flipped + program, {}},
      {"more keys than any record holds", too_many, {}},
      {"a count past the end of the file", mark + "\xff\xff\xff\x7f" + program, {}},
      {"a broken record before a good one",
       flipped + program + two,
       {key('b').id(), key('c').id()}},
      {"a mark inside a broken record's keys",
       mark + std::string("\x01\x00\x00\x00", 4) + one,
       {key('a').id()}},
      {"the same record twice", one + program + one, {key('a').id()}},
      {"two records that disagree", one + program + two, {}, true},
      {"a record of no key and one of a key", none + one, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "hollowmere-launcher";
    write_file(file, c.bytes);
    auto read = read_launcher_keys(file);
    if (c.refused) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(),
                file.native() + " holds two records of the keys it trusts, and they differ");
    } else {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(ids(*read), c.keys);
    }
  }

  const struct {
    fs::path path;
    std::string error;
  } unreadable[] = {
      {dir.path(), dir.path().native() + " is not a file"},
      {dir / "missing", "reading " + (dir / "missing").native() + ": No such file or directory"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.path.native());
    auto read = read_launcher_keys(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

// Counts what is read through the file service, and what is mapped.
struct CountingFiles : hm_platform::ForwardingFileService {
  CountingFiles() : ForwardingFileService(hm_platform::system_files()) {}
  hm_core::Result<std::size_t> read(int handle, std::span<char> buffer) override {
    auto got = ForwardingFileService::read(handle, buffer);
    if (got) read_bytes += *got;
    return got;
  }
  hm_core::Result<std::size_t> read_at(int handle, std::span<char> buffer,
                                       std::uint64_t offset) override {
    auto got = ForwardingFileService::read_at(handle, buffer, offset);
    if (got) read_bytes += *got;
    return got;
  }
  hm_core::Result<hm_platform::Mapping> map(int handle) override {
    auto mapped = ForwardingFileService::map(handle);
    if (mapped) mapped_bytes += mapped->bytes().size();
    return mapped;
  }
  void unmap(const char* data, std::size_t size) override {
    unmapped_bytes += size;
    ForwardingFileService::unmap(data, size);
  }
  std::atomic<std::uint64_t> read_bytes = 0, mapped_bytes = 0, unmapped_bytes = 0;
};

// A file far larger than any launcher, its record at the end, is searched through a mapping of
// it: not one byte is read into memory, and the mapping is gone once the answer is in.
TEST(LauncherKeys, AHugeFileIsMappedNotReadIntoMemory) {
  TempDir dir;
  const fs::path file = dir / "hollowmere-launcher";
  const std::string record = launcher_keys_record(Trust({key('h')}));
  constexpr off_t kHuge = off_t{1} << 29;
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A hole of half a gigabyte takes no room on the disk.
    ASSERT_EQ(::pwrite(fd, record.data(), record.size(), kHuge),
              static_cast<ssize_t>(record.size()));
    ::close(fd);
  }
  CountingFiles counting;
  hm_platform::ScopedFileService swap(counting);
  auto read = read_launcher_keys(file);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(ids(*read), std::vector{key('h').id()});
  EXPECT_EQ(counting.read_bytes, 0u);
  EXPECT_EQ(counting.mapped_bytes, static_cast<std::uint64_t>(kHuge) + record.size());
  EXPECT_EQ(counting.unmapped_bytes, counting.mapped_bytes.load());
}

}  // namespace
}  // namespace hm_wire
