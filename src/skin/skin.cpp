#include "skin/skin.h"

#include <png.h>

#include <array>

#include "base/base64.h"
#include "base/format.h"

namespace ovl::skin {

RGBA Picture::At(int x, int y) const {
  // Outside the picture is transparent black, so a short high-resolution skin reads no further.
  if (x < 0 || y < 0 || x >= Width || y >= Height) return {};
  const uint8_t* p = Pix.data() + (static_cast<size_t>(y) * Width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

namespace {

// png_image_free is a no-op on a freed image, so this may run after libpng freed it itself.
struct imageGuard {
  png_image* image;
  ~imageGuard() { png_image_free(image); }
};

Error pngError(const png_image& image) { return Error::New(Sprintf("png: %s", image.message)); }

Result<Picture> decode(std::string_view data) {
  // The simplified reader keeps libpng's setjmp inside libpng, so no frame of ours is jumped over.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  imageGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    return Fail(Errorf("skin: %w", pngError(image)));
  if (image.width > png_uint_32{kMaxSkinSide} || image.height > png_uint_32{kMaxSkinSide})
    return Fail(Errorf("skin: unexpected size %dx%d", image.width, image.height));
  image.format = PNG_FORMAT_RGBA;
  // Read 16-bit pictures without a gamma chunk as sRGB, the same as 8-bit ones, not as linear.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  Picture pic;
  pic.Width = static_cast<int>(image.width);
  pic.Height = static_cast<int>(image.height);
  pic.Pix.resize(static_cast<size_t>(pic.Width) * pic.Height * 4);
  if (!png_image_finish_read(&image, nullptr, pic.Pix.data(), 0, nullptr))
    return Fail(Errorf("skin: %w", pngError(image)));
  return pic;
}

// Colour over black, made opaque; the arithmetic is that of 16-bit premultiplied colour cut to 8 bits.
RGBA overBlack(RGBA c) {
  auto mul = [a = uint32_t{c.A}](uint8_t v) { return static_cast<uint8_t>((uint32_t{v} * 0x101 * a / 0xff) >> 8); };
  return {mul(c.R), mul(c.G), mul(c.B), 0xff};
}

// Porter-Duff "over" of a non-premultiplied source onto an opaque destination.
RGBA over(RGBA dst, RGBA src) {
  const uint32_t sa = uint32_t{src.A} * 0x101;
  const uint32_t keep = (0xffff - sa) * 0x101;
  auto mix = [&](uint8_t d, uint8_t s) {
    return static_cast<uint8_t>((uint32_t{d} * keep / 0xffff + uint32_t{s} * sa / 0xff) >> 8);
  };
  return {mix(dst.R, src.R), mix(dst.G, src.G), mix(dst.B, src.B),
          static_cast<uint8_t>((uint32_t{dst.A} * keep / 0xffff + sa) >> 8)};
}

}  // namespace

Result<Picture> Head(std::string_view png, int size) {
  if (size < 1 || size > kMaxHeadSize) return Fail(Errorf("skin: head size %d out of range", size));
  auto src = decode(png);
  if (!src) return Fail(src.error());
  if (src->Width < 64 || src->Height < 32) return Fail(Errorf("skin: unexpected size %dx%d", src->Width, src->Height));
  const int s = src->Width / 64;

  std::array<std::array<RGBA, 8>, 8> head;  // [y][x]
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      RGBA face = overBlack(src->At(s * (8 + x), s * (8 + y)));
      head[y][x] = over(face, src->At(s * (40 + x), s * (8 + y)));
    }

  Picture out;
  out.Width = size;
  out.Height = size;
  out.Pix.resize(static_cast<size_t>(size) * size * 4);
  uint8_t* p = out.Pix.data();
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x, p += 4) {
      const RGBA& c = head[y * 8 / size][x * 8 / size];
      p[0] = c.R;
      p[1] = c.G;
      p[2] = c.B;
      p[3] = c.A;
    }
  return out;
}

Result<std::string> DataURL(const Picture& picture) {
  if (picture.Width <= 0 || picture.Height <= 0)
    return Fail(Errorf("png: invalid format: invalid image size: %dx%d", picture.Width, picture.Height));
  if (picture.Pix.size() != static_cast<size_t>(picture.Width) * picture.Height * 4)
    return Fail(Errorf("png: a %dx%d picture holds %d bytes", picture.Width, picture.Height, picture.Pix.size()));

  png_image image{};
  imageGuard guard{&image};
  auto write = [&](std::string& into, png_alloc_size_t& n) {
    png_image_free(&image);
    image = png_image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.Width);
    image.height = static_cast<png_uint_32>(picture.Height);
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_memory(&image, into.data(), &n, 0, picture.Pix.data(), 0, nullptr) != 0;
  };
  // A first guess at the encoded size; libpng tells the size it needs when the guess is short.
  std::string encoded(picture.Pix.size() / 2 + 1024, '\0');
  png_alloc_size_t n = encoded.size();
  bool ok = write(encoded, n);
  if (!ok && n > encoded.size()) {
    encoded.resize(n);
    ok = write(encoded, n);
  }
  if (!ok) return Fail(pngError(image));
  encoded.resize(n);
  return "data:image/png;base64," + Base64Encode(encoded);
}

}  // namespace ovl::skin
