/*
 * Renders real frames into temporary directories and checks what reaches the disk, the error texts
 * and the log. The name test needs no GPU; the tests that expect a picture need a context that can
 * draw. Most checks look at the file as bytes, while the long-failure test decodes two pictures
 * and compares them pixel by pixel. The last test swaps in a file service that runs out of room
 * partway through a write.
 */
#include "window/shot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/failure_texts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "window/demo.hpp"
#include "window/screen.hpp"

namespace hm_window::shot {
namespace {

namespace fs = std::filesystem;

TEST(Shot, KnowsAPngByTheExtensionOfItsLastComponent) {
  // The edge cases turn on which component and which dot count: ".png" has only a leading dot, so
  // it has no extension, and "a.png/" ends in an empty component.
  const std::pair<const char*, bool> cases[] = {
      {"shot.png", true},       {"shot.PNG", true},
      {"shot.Png", true},       {"dir.x/a.b.png", true},
      {"/tmp/out/s.pNg", true}, {"shot.png.txt", false},
      {"png", false},           {".png", false},
      {"shot.", false},         {"shot", false},
      {"shot.pngs", false},     {"a.png/", false},
      {"dir.png/shot", false},  {"", false},
  };
  for (const auto& [path, png] : cases) EXPECT_EQ(names_png(path), png) << path;
}

TEST(Shot, RefusesANameThatIsNoPngBeforeAnyWork) {
  hm_testing::TempDir dir;
  for (const char* name : {"shot.png.txt", ".png", "shot."}) {
    // The parent "missing" does not exist, so its absence after the call shows the name was
    // refused before any directory was made.
    const fs::path path = dir / "missing" / name;
    const auto rendered = render(path, Stage::Failed);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().to_string(),
              path.string() + " does not name a PNG, which is what a shot is written as");
    EXPECT_FALSE(fs::exists(dir / "missing"));
  }
}

TEST(Shot, SaysWhereItCouldNotWrite) {
  hm_testing::TempDir dir;
  // A plain file where a directory is needed stops the making of "plain/sub", while a directory
  // standing at the target lets the parents pass and stops the write itself.
  hm_testing::write_file(dir / "plain", "not a directory");
  fs::create_directories(dir / "taken.png");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "plain" / "sub" / "shot.png",
       "making " + (dir / "plain" / "sub").string() + ": Not a directory"},
      {dir / "taken.png", "writing " + (dir / "taken.png").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    const auto rendered = render(c.path, Stage::Checking);
    ASSERT_FALSE(rendered) << c.path;
    EXPECT_EQ(rendered.error().to_string(), c.error);
  }
}

TEST(Shot, WritesThePictureCreatingItsFolders) {
  hm_testing::TempDir dir;
  // Two folders that do not exist yet and an upper-case extension go through the same call.
  const fs::path path = dir / "a" / "b" / "shot.PNG";
  const auto rendered = render(path, Stage::Starting);
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  const std::string png = hm_testing::read_file(path);
  ASSERT_GT(png.size(), 1000u);
  // These eight bytes are the PNG signature. The hex escape ends before the P, since P is no hex
  // digit.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST(Shot, NamesTheAdapterItRendersOn) {
  hm_testing::TempDir dir;
  // The capture has to exist before render runs, or the adapter line would be logged unseen.
  hm_testing::LogCapture log;
  ASSERT_TRUE(render(dir / "shot.png", Stage::Downloading));
  std::vector<std::string> gpu_lines;
  for (const auto& record : log.records()) {
    if (record.target == "hollowmere_launcher::gpu") gpu_lines.push_back(record.message);
  }
  ASSERT_EQ(gpu_lines.size(), 1u);
  // "adapter: llvmpipe (LLVM 15.0.6, 256 bits) (OpenGL 4.5 (Core Profile) Mesa 22.3.6)"
  EXPECT_THAT(gpu_lines[0], testing::MatchesRegex("adapter: .+ \\(OpenGL [0-9][^,]*\\)"));
}

// The RGBA rows of a picture the shot wrote, top row first.
std::vector<unsigned char> read_rgba(const fs::path& path) {
  // libpng's simplified reader wants the struct zeroed and its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<unsigned char> rgba;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << "reading " << path << ": " << image.message;
    return rgba;
  }
  // The format must be set between the two read calls: it makes libpng convert to four bytes per
  // pixel, and PNG_IMAGE_SIZE computes the buffer from it.
  image.format = PNG_FORMAT_RGBA;
  rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which the offsets in the pixel comparison rely
  // on.
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    ADD_FAILURE() << "decoding " << path << ": " << image.message;
  }
  return rgba;
}

// The longest failures are cut above the buttons: below the headline's room, and either side
// of it, the picture is the one a short failure gives, pixel for pixel.
TEST(Shot, ALongFailureLeavesTheButtonsAsTheyAre) {
  hm_testing::TempDir dir;
  const auto shoot = [&](const LauncherState& state, const std::string& name) {
    const auto rendered = render(dir / name, state);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
    // return the pixels.
    EXPECT_TRUE(rendered) << rendered.error().to_string();
    return read_rgba(dir / name);
  };
  const LauncherLayout layout = LauncherLayout::for_surface(width, height, scale);
  const Geometry g = layout.geometry();
  const auto pixel = [](float points) { return static_cast<std::size_t>(points * scale); };
  const std::size_t row_bytes = std::size_t{width} * 4;
  // The headline's room in pixels, widened by its shadow and a pixel of glyph edge.
  const float slack = hm_ui::shadow_offset + 1.0f / scale;
  // The cast rounds down, so the added 1 makes this the first row wholly past the room: 100.25
  // points is 200.5 pixels, cut to 200, giving 201. The left edge needs no such step, as rounding
  // down already widens the room.
  const std::size_t below = pixel(g.headline_bottom + slack) + 1;
  const std::size_t left = pixel(g.margin - slack);
  const std::size_t right = pixel(layout.rect.max_x - g.margin + slack) + 1;

  LauncherState state = demo::sample(Stage::Failed);
  const auto short_one = shoot(state, "short.png");
  ASSERT_EQ(short_one.size(), row_bytes * height);
  for (const auto& [what, text] : hm_testing::longest_failures()) {
    SCOPED_TRACE(what);
    // Only the failure text changes between the two states, so any differing pixel comes from it.
    state.failure = text;
    const auto long_one = shoot(state, "long.png");
    ASSERT_EQ(long_one.size(), short_one.size());
    EXPECT_TRUE(std::equal(short_one.begin() + below * row_bytes, short_one.end(),
                           long_one.begin() + below * row_bytes));
    std::size_t sides = 0, headline = 0;
    for (std::size_t y = 0; y < below; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t at = y * row_bytes + x * 4;
        // A pixel differs if any of its four bytes does; the bool then adds 0 or 1 to the counter
        // of its region.
        const bool differs = !std::equal(&short_one[at], &short_one[at] + 4, &long_one[at]);
        if (x < left || x >= right) {
          sides += differs;
        } else {
          headline += differs;
        }
      }
    }
    EXPECT_EQ(sides, 0u);
    EXPECT_GT(headline, 1000u);  // the long text is drawn where the short one was
  }
}

// Fails every write after the first `allowed` bytes with ENOSPC, as a full disk does.
class FullDisk : public hm_platform::ForwardingFileService {
 public:
  explicit FullDisk(std::size_t allowed)
      : ForwardingFileService(hm_platform::system_files()), allowed_(allowed) {}
  hm_core::Result<void> write(int handle, std::string_view bytes) override {
    // Clamped so that the unsigned subtraction cannot wrap. With 4096 allowed and 3000 written, a
    // write of 2000 finds room for 1096: those go through, the call fails, and the count of 5000
    // leaves no room for later writes. The count is shared by all handles.
    const std::size_t room = allowed_ - std::min(allowed_, written_);
    written_ += bytes.size();
    if (bytes.size() <= room) return ForwardingFileService::write(handle, bytes);
    if (room > 0) {
      if (auto part = ForwardingFileService::write(handle, bytes.substr(0, room)); !part) {
        return part;
      }
    }
    return hm_core::fail(hm_core::system_error(ENOSPC));
  }

 private:
  std::size_t allowed_;
  std::size_t written_ = 0;
};

TEST(Shot, AFailedWriteLeavesTheEarlierPictureWholeAndNothingElse) {
  hm_testing::TempDir dir;
  const fs::path path = dir / "shot.png";
  ASSERT_TRUE(render(path, Stage::Checking));
  const std::string earlier = hm_testing::read_file(path);

  // The first picture is written before the swap, so only the second meets the limit, and its PNG
  // has to exceed 4096 bytes for the write to fail. The service is declared before the scope
  // object that refers to it, so it is destroyed after it.
  FullDisk full(4096);
  const hm_platform::ScopedFileService swapped(full);
  const auto rendered = render(path, Stage::Failed);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().to_string(), "writing " + path.string() + ": No space left on device");
  EXPECT_EQ(hm_testing::read_file(path), earlier);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
  // The directory holds the earlier picture alone, so the partly written file beside it has been
  // removed.
  EXPECT_EQ(left, std::vector<fs::path>{path});
}

}  // namespace
}  // namespace hm_window::shot
