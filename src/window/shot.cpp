// Sections: the picture's name, then rendering a stage or a state into the PNG.
#include "window/shot.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/pending_file.hpp"
#include "window/demo.hpp"
#include "window/gpu.hpp"
#include "window/overlay.hpp"
#include "window/png.hpp"
#include "window/screen.hpp"

namespace hm_window::shot {

// ---------------------------------------------------------------------------------------------
// The picture's name

bool names_png(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".png" alone is refused; "shot.PNG"
  // passes and "shot.png.tmp" does not.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  // Checked before the loop, which indexes three characters.
  if (extension.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can
    // hold.
    if (std::tolower(static_cast<unsigned char>(extension[i])) != "png"[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Render

hm_core::Result<void> render(const std::filesystem::path& path, Stage stage) {
  return render(path, demo::sample(stage));
}

hm_core::Result<void> render(const std::filesystem::path& path, const LauncherState& state) {
  // Checked first, so a wrong name fails before a device is opened or a folder made.
  if (!names_png(path)) {
    return hm_core::fail(
        fmt::format("{} does not name a PNG, which is what a shot is written as", path.string()));
  }

  auto device = gpu::HeadlessDevice::open("hollowmere launcher screenshot");
  if (!device) return hm_core::fail(std::move(device.error()));
  gpu::log_adapter(device->adapter(), gpu::AdapterLine::headless);

  // Declared outside the block so the pixels outlive the GL objects they are read from.
  std::vector<unsigned char> rgba;
  {
    // GL objects go before the device that holds them.
    auto target = gpu::Framebuffer::create(width, height);
    if (!target) return hm_core::fail(std::move(target.error()));
    auto overlay = Overlay::create();
    if (!overlay) return hm_core::fail(std::move(overlay.error()));
    // A new screen has no last frame, so its spring snaps to the state's fraction and a single
    // frame shows the finished ring.
    LauncherScreen screen;
    overlay->run(screen, state, width, height, scale);
    overlay->prepare();
    overlay->render_pass(target->id());
    overlay->end_frame();
    // Read only after the pass has drawn into the target, and while the target still exists.
    auto pixels = target->read_back();
    if (!pixels) return hm_core::fail(std::move(pixels.error()));
    rgba = std::move(*pixels);
  }
  // Four bytes a pixel; starting from size_t keeps the product from overflowing a narrower type. A
  // short buffer stops here, before anything is written.
  if (rgba.size() < std::size_t{width} * height * 4) {
    return hm_core::fail("the shot read back the wrong number of bytes");
  }

  auto& files = hm_platform::files();
  // A bare file name has an empty parent and needs no folder.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = files.make_folders(parent); !made) {
      return hm_core::fail(
          std::move(made.error()).context(fmt::format("making {}", parent.string())));
    }
  }
  // Through a temporary beside the picture and a rename, so that a failed write (a full disk)
  // leaves an earlier picture whole rather than a truncated one.
  const std::string writing = fmt::format("writing {}", path.string());
  // Encoding comes before the temporary is written, so a failure here leaves nothing to clean up.
  auto encoded = png::encode_rgba(rgba, width, height);
  if (!encoded) return hm_core::fail(std::move(encoded.error()).context(writing));
  const auto temporary = hm_platform::PendingFile::temporary_for(path);
  auto written = files.write_file(temporary, *encoded, hm_platform::Durability::synced);
  // The rename runs only after a successful write, and `written` then holds whichever of the two
  // failed.
  if (written) written = files.rename(temporary, path);
  if (!written) {
    // A failed clean-up is only logged, so the caller still gets the write or rename error that
    // caused it.
    if (auto removed = files.remove_file(temporary); !removed) {
      hm_core::log::warn("hollowmere_launcher::shot", "{} is left behind: {}", temporary.string(),
                         removed.error().to_string());
    }
    return hm_core::fail(std::move(written.error()).context(writing));
  }
  hm_core::log::info("hollowmere_launcher::shot", "wrote {} ({} by {})", path.string(), width,
                     height);
  return {};
}

}  // namespace hm_window::shot
