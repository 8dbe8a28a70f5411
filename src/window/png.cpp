/*
 * Encodes through libpng's simplified API in two steps: a first write without a buffer only
 * measures, and a second fills a string of that size.
 */
#include "window/png.hpp"

#include <png.h>

#include <cstring>

namespace hm_window::png {

hm_core::Result<std::string> encode_rgba(std::span<const unsigned char> rgba, std::uint32_t width,
                                         std::uint32_t height) {
  // Dividing instead of multiplying width x height x 4 keeps the check from overflowing. For 2 x 2
  // pixels, 15 bytes give 15 / 4 / 2 = 1 row, under 2, and are refused.
  if (rgba.size() / 4 / (width == 0 ? 1 : width) < height) {
    return hm_core::fail("the picture holds fewer pixels than its size");
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) {
    return hm_core::fail(image.message[0] != '\0' ? image.message : "the PNG encoder failed");
  }
  std::string encoded(size, '\0');
  if (!png_image_write_to_memory(&image, encoded.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return hm_core::fail(image.message[0] != '\0' ? image.message : "the PNG encoder failed");
  }
  encoded.resize(size);
  return encoded;
}

}  // namespace hm_window::png
