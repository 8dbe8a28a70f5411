#include "wire/relative_path.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "core/quoted.hpp"

namespace hm_wire {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Windows opens a device instead of a file for these stems, whatever the extension.
bool reserved_device(std::string_view component) {
  // Most names stop here: their stem is longer than four characters.
  if (component.size() > 4 && component[3] != '.' && component[4] != '.') return false;
  const auto stem = component.substr(0, component.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  static constexpr std::array<std::string_view, 23> kNames = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2", "COM3",
      "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",
      "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (const auto name : kNames) {
    if (equals_ignoring_ascii_case(stem, name)) return true;
  }
  return false;
}

// What a component itself may not be, or nullptr when it is a fine name.
const char* component_rejection(std::string_view component) {
  if (component.empty()) return "it holds an empty component";
  if (component == "." || component == "..") return "it holds a `.` or `..` component";
  if (component.back() == '.' || component.back() == ' ') {
    return "a component ends in a dot or a space, which Windows drops";
  }
  if (reserved_device(component)) return "a component is a name Windows reserves for a device";
  return nullptr;
}

// The bytes the whole-text checks look for, one bit each.
enum : std::uint8_t { kBackslash = 1, kColon = 2, kControl = 4, kNotAscii = 8 };
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kControl;
  table[0x7F] = kControl;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kNotAscii;
  table['\\'] = kBackslash;
  table[':'] = kColon;
  return table;
}();

// The reason `text` is no path inside the install, or nullptr when it is one. Every record and
// manifest entry comes through here, so the text is walked once: the whole-text checks gather
// their bytes while the components are checked, and the whole-text reasons are reported first.
const char* rejection(std::string_view text) {
  if (text.empty()) return "it is empty";
  if (text.front() == '/') return "it is absolute";
  std::uint8_t seen = 0;
  const char* component = nullptr;  // the first component's reason
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    seen |= kByteClass[static_cast<unsigned char>(c)];
    if (c == '/') {
      if (!component) component = component_rejection(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (!component) component = component_rejection(text.substr(start));
  if (seen & kBackslash) return "it holds a backslash, and the separator is a forward slash";
  if (seen & kColon) return "it holds a colon, which names a drive or a stream on Windows";
  if (seen & kControl) return "it holds a control character";
  // Documents and file names are checked before they get here, but the type keeps its own
  // promise of UTF-8 text.
  if ((seen & kNotAscii) && !hm_core::is_utf8(text)) return "it is not UTF-8 text";
  return component;
}

// The components of a path as ordinary iteration yields them, without the "." and empty
// (trailing separator) elements that carry no name.
std::vector<std::filesystem::path> named_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> components;
  for (const auto& component : path) {
    if (component.empty() || component == ".") continue;
    components.push_back(component);
  }
  return components;
}

}  // namespace

hm_core::Result<RelativePath> RelativePath::parse(std::string_view text) {
  if (const char* reason = rejection(text)) {
    return hm_core::fail(
        fmt::format("{} is no path inside the install: {}", hm_core::quoted(text), reason));
  }
  return RelativePath(std::string(text));
}

hm_core::Result<RelativePath> RelativePath::from_native(const std::filesystem::path& root,
                                                        const std::filesystem::path& path) {
  const auto root_components = named_components(root);
  const auto path_components = named_components(path);
  if (path_components.size() < root_components.size() ||
      !std::equal(root_components.begin(), root_components.end(), path_components.begin()) ||
      // A relative root never contains an absolute path, nor the other way round.
      root.is_absolute() != path.is_absolute()) {
    return hm_core::fail(fmt::format("{} is not under {}", path.string(), root.string()));
  }
  std::string joined;
  for (std::size_t i = root_components.size(); i < path_components.size(); ++i) {
    const auto& component = path_components[i];
    if (component == ".." || component.has_root_name() || component.has_root_directory()) {
      return hm_core::fail(
          fmt::format("{} is not a plain path under {}", path.string(), root.string()));
    }
    const auto& name = component.native();
    if (!hm_core::is_utf8(name)) {
      return hm_core::fail(fmt::format("{} is not named in UTF-8", path.string()));
    }
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  auto parsed = parse(joined);
  if (!parsed) {
    return hm_core::fail(
        std::move(parsed.error())
            .context(fmt::format("{} cannot be named in a manifest", path.string())));
  }
  return parsed;
}

std::filesystem::path RelativePath::to_native(const std::filesystem::path& root) const {
  std::filesystem::path native = root;
  if constexpr (std::filesystem::path::preferred_separator == '/') {
    // The text's own separators are already native; one append does what one per component
    // would, with one allocation instead of several.
    native /= text_;
  } else {
    for (std::size_t start = 0;;) {
      const std::size_t slash = text_.find('/', start);
      native /= text_.substr(start, slash == std::string::npos ? slash : slash - start);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return native;
}

}  // namespace hm_wire
