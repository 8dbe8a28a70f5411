/*
 * Turns a name into a comparison key, by plain lower-casing when it is ASCII and through ICU
 * otherwise. If an ICU step fails, the name comes back unfolded.
 */
#include "wire/name_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>

namespace hm_wire {
namespace {

// The cast matters where char is signed: 0xC3 would be negative there and count as below 0x80.
bool plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string fold_name(std::string_view utf8) {
  // Most install names are ASCII, where folding is lower-casing and normalising changes nothing.
  if (plain_ascii(utf8)) {
    std::string folded(utf8);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
  }

  // ICU calls do nothing when handed a failed status, so it has to start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(utf8);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // fromUTF8 puts U+FFFD in place of malformed bytes. A name that really holds that character has
  // EF BF BD in its input and is folded.
  if (text.indexOf(static_cast<UChar>(0xFFFD)) >= 0 &&
      utf8.find("\xEF\xBF\xBD") == std::string_view::npos) {
    return std::string(utf8);  // not UTF-8: nothing a disk would fold either
  }
  icu::UnicodeString decomposed = nfd->normalize(text, status);
  if (U_FAILURE(status)) return std::string(utf8);
  decomposed.foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString again = nfd->normalize(decomposed, status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string folded;
  again.toUTF8String(folded);
  return folded;
}

}  // namespace hm_wire
