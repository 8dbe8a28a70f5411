// The longest failure texts the launcher shows: system errors naming two paths under a long
// home folder, a digest that does not match (four 64-digit digests, no break in any of them), a
// home folder in letters of two bytes each, and a thousand characters with and without spaces.
#pragma once

#include <string>
#include <vector>

namespace hm_testing {

struct FailureText {
  const char* what;
  std::string text;
};

inline std::vector<FailureText> longest_failures() {
  const std::string home =
      "/Users/maximilian.featherstonehaugh-wolfeschlegelsteinhausen/Library/Application "
      "Support/Hollowmere";
  const std::string cyrillic =
      "/Users/Александра-Константиновна/Library/Application Support/Hollowmere";
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string other = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
  const std::string pak =
      "/Game/Data/level-7/cathedral-of-the-drowned-bells-ambient-occlusion-lightmaps-4k.pak";
  std::string words;
  while (words.size() < 1000) words += "the release archive could not be read to its end ";
  words.resize(1000);

  return {
      {"moving a blob over a full disk", "moving " + home + "/.staging/" + digest + " to " + home +
                                             pak + ": No space left on device"},
      {"a blob that hashes to another digest",
       "GET /blob/" + digest + " after 1 attempts: /blob/" + digest +
           " came back as 40961 bytes hashing to " + other +
           ", and the release asks for 40960 bytes hashing to " + digest},
      {"moving a blob under a home folder in Cyrillic",
       "moving " + cyrillic + "/.staging/" + digest + " to " + cyrillic +
           "/Game/Данные/Собор-утонувших-колоколов/витражи-и-колокола.pak: No space left on "
           "device"},
      {"a thousand characters of words", words},
      {"a thousand characters with no break", std::string(1000, 'f')},
  };
}

}  // namespace hm_testing
