// An accepted relative path is UTF-8 kept byte for byte, never leaves the root when joined under
// it, and comes back unchanged from the native path it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/quoted.hpp"
#include "wire/relative_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = hm_wire::RelativePath::parse(text);
  if (!path) return 0;
  if (path->str() != text || !hm_core::is_utf8(text)) std::abort();
  const std::filesystem::path root = "/install/root";
  const auto native = path->to_native(root);
  // Every component of the joined path is a plain name below the root.
  auto it = native.begin();
  for (const auto& component : root) {
    if (it == native.end() || *it != component) std::abort();
    ++it;
  }
  if (it == native.end()) std::abort();
  for (; it != native.end(); ++it) {
    if (it->empty() || *it == "." || *it == ".." || it->has_root_directory()) std::abort();
  }
  const auto back = hm_wire::RelativePath::from_native(root, native);
  if (!back || *back != *path) std::abort();
  return 0;
}
