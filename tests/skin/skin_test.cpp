/*
 * Exercises Head, which cuts an 8 by 8 face and its hat layer out of a skin PNG and scales the
 * result, and DataURL, which turns a picture into a base64 PNG URL. Inputs are painted on a
 * Canvas, usually through Skin, and encoded with libpng, so each expected pixel can be computed by
 * hand. DataURL's output travels the other way, through Base64Decode and DecodePNG, and is
 * compared with the source picture. The refusal tests pin exact messages or prefixes, so changing
 * an error text means changing the tables here.
 */
#include "skin/skin.h"

#include <gtest/gtest.h>
#include <png.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/base64.h"

namespace ovl::skin {

// Lets failed gtest comparisons print a readable colour. The int casts matter because a uint8_t
// would be streamed as a character, not a number.
std::ostream& operator<<(std::ostream& os, const RGBA& c) {
  return os << "(" << int{c.R} << "," << int{c.G} << "," << int{c.B} << "," << int{c.A} << ")";
}

namespace {

// A picture being drawn for a test, written out with libpng's own encoder.
struct Canvas {
  int W, H;
  std::vector<RGBA> px;
  Canvas(int w, int h, RGBA fill) : W(w), H(h), px(static_cast<size_t>(w) * h, fill) {}
  // Pixels are stored row by row and nothing checks bounds, so callers must keep x below W and y
  // below H.
  void Set(int x, int y, RGBA c) { px[static_cast<size_t>(y) * W + x] = c; }
  void Fill(int x0, int y0, int n, RGBA c) {
    for (int y = y0; y < y0 + n; ++y)
      for (int x = x0; x < x0 + n; ++x) Set(x, y, c);
  }
};

enum class Encoding { RGBA, RGB, Palette };

// Writes the canvas through libpng's simplified API in the requested pixel layout. RGB drops the
// alpha bytes altogether, while Palette numbers the distinct colours in order of first appearance
// and stores one index per pixel.
std::string EncodePNG(const Canvas& c, Encoding enc = Encoding::RGBA) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = c.W;
  image.height = c.H;
  std::vector<uint8_t> data;
  std::vector<uint8_t> colormap;
  switch (enc) {
    case Encoding::RGBA:
      image.format = PNG_FORMAT_RGBA;
      for (const RGBA& p : c.px) data.insert(data.end(), {p.R, p.G, p.B, p.A});
      break;
    case Encoding::RGB:
      image.format = PNG_FORMAT_RGB;
      for (const RGBA& p : c.px) data.insert(data.end(), {p.R, p.G, p.B});
      break;
    case Encoding::Palette: {
      image.format = PNG_FORMAT_RGBA_COLORMAP;
      std::map<std::tuple<int, int, int, int>, uint8_t> index;
      for (const RGBA& p : c.px) {
        // The map's size before insertion is the next free index: the first colour gets 0, the
        // next new one 1, and a repeated colour keeps its old number. Colour map entries are
        // appended only for new colours, so both stay in step.
        auto [it, added] = index.try_emplace({p.R, p.G, p.B, p.A}, static_cast<uint8_t>(index.size()));
        if (added) colormap.insert(colormap.end(), {p.R, p.G, p.B, p.A});
        data.push_back(it->second);
      }
      // An index is one byte, so a 257th colour would wrap to 0 and silently alias the first.
      EXPECT_LE(index.size(), 256u);
      image.colormap_entries = static_cast<png_uint_32>(index.size());
      break;
    }
  }
  png_alloc_size_t n = 0;
  // The first call only measures, the second writes into a buffer of that size. A row stride of 0
  // tells libpng that rows are packed without padding.
  EXPECT_TRUE(png_image_write_get_memory_size(image, n, 0, data.data(), 0, colormap.data()));
  std::string out(n, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &n, 0, data.data(), 0, colormap.data())) << image.message;
  // The write stores the number of bytes it really produced in n, so the string is trimmed to
  // exactly the PNG.
  out.resize(n);
  return out;
}

// The pixels of a PNG, read independently of the code under test.
Canvas DecodePNG(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  // The format is set after the header is read and before the buffer is sized: it asks libpng to
  // convert whatever the file holds to RGBA, and PNG_IMAGE_SIZE depends on it.
  image.format = PNG_FORMAT_RGBA;
  Canvas c(static_cast<int>(image.width), static_cast<int>(image.height), {});
  std::vector<uint8_t> data(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, data.data(), 0, nullptr)) << image.message;
  for (size_t i = 0; i < c.px.size(); ++i) c.px[i] = {data[4 * i], data[4 * i + 1], data[4 * i + 2], data[4 * i + 3]};
  return c;
}

// Fills the pixels of a scaled block that must never be sampled. It is opaque, so in the hat layer
// it would also cover the face.
constexpr RGBA kOpaqueJunk{250, 1, 1, 255};
constexpr RGBA kBackground{1, 2, 3, 255};
constexpr RGBA kNoHat{255, 0, 255, 0};  // colour that must not show through its zero alpha

// Gives each of the 64 face pixels its own colour, so a shifted or swapped coordinate is noticed.
// Blue alone is unique, being 100 + x + 8y; pixel (3, 2) is (100, 70, 119). The largest component
// is 220, so nothing overflows a byte.
RGBA FaceColour(int x, int y) {
  return {static_cast<uint8_t>(10 + 30 * x), static_cast<uint8_t>(10 + 30 * y), static_cast<uint8_t>(100 + x + 8 * y),
          255};
}

// A skin whose face and hat are drawn at scale s: each s-by-s block holds its colour in the
// top-left pixel only and opaque junk elsewhere, so anything but top-left sampling shows.
struct Skin {
  Canvas canvas;
  int s;
  // The canvas must be at least 48 blocks wide and 16 high at the given scale, because the hat
  // ends at block column 47 and row 15.
  Skin(int w, int h, int scale) : canvas(w, h, kBackground), s(scale) {
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        Face(x, y, FaceColour(x, y));
        Hat(x, y, kNoHat);
      }
  }
  // Face and hat coordinates run from 0 to 7. The face starts at block (8, 8) and the hat at block
  // (40, 8) of the skin layout.
  void Face(int x, int y, RGBA c) { block(8 + x, 8 + y, c); }
  void Hat(int x, int y, RGBA c) { block(40 + x, 8 + y, c); }
  std::string PNG(Encoding enc = Encoding::RGBA) const { return EncodePNG(canvas, enc); }

 private:
  // Junk goes in first and the colour second, or the junk would overwrite it. At scale 2, block
  // (8, 8) covers pixels 16 and 17 both ways and only (16, 16) keeps the colour; at scale 1 no
  // junk remains.
  void block(int bx, int by, RGBA c) {
    canvas.Fill(bx * s, by * s, s, kOpaqueJunk);
    canvas.Set(bx * s, by * s, c);
  }
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// After a failure the caller goes on with an empty picture, which is why some tests assert the
// size before reading pixels.
Picture MustHead(const std::string& png, int size) {
  auto r = Head(png, size);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : Picture{};
}

// Blended channels may differ by one to allow for rounding, but alpha must be exactly 255 since a
// head is opaque.
void ExpectNear(RGBA got, double r, double g, double b, const std::string& what) {
  EXPECT_NEAR(got.R, r, 1) << what;
  EXPECT_NEAR(got.G, g, 1) << what;
  EXPECT_NEAR(got.B, b, 1) << what;
  EXPECT_EQ(got.A, 255) << what;
}

// The expected scale is the width divided by 64 in whole numbers; the height plays no part in it.
TEST(Head, TakesTheTopLeftPixelOfEveryBlockAtTheWidthsScale) {
  struct Case {
    int w, h, scale;
  };
  const Case cases[] = {
      {64, 32, 1},    // old layout
      {64, 64, 1},    // current layout
      {128, 128, 2},  // high resolution: top-left of each 2 by 2 block
      {96, 64, 1},    // 96 / 64 rounds down
      {256, 128, 4},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
    Skin skin(c.w, c.h, c.scale);
    // One opaque hat pixel shows that the hat is read at the same scale and position as the face.
    // The other hat pixels are transparent, so the face colour is expected there.
    skin.Hat(3, 2, {9, 8, 7, 255});
    Picture head = MustHead(skin.PNG(), 8);
    ASSERT_EQ(head.Width, 8) << what;
    ASSERT_EQ(head.Height, 8) << what;
    ASSERT_EQ(head.Pix.size(), 8u * 8 * 4) << what;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        RGBA want = (x == 3 && y == 2) ? RGBA{9, 8, 7, 255} : FaceColour(x, y);
        EXPECT_EQ(head.At(x, y), want) << what << " at " << x << "," << y;
      }
  }
}

TEST(Head, ReadsPalettedAndAlphaLessPictures) {
  Skin skin(64, 64, 1);
  skin.Hat(0, 0, {40, 50, 60, 255});
  // The same skin read through a palette must give byte for byte the head of the direct encoding,
  // including the hat's zero alpha.
  Picture paletted = MustHead(skin.PNG(Encoding::Palette), 8);
  Picture direct = MustHead(skin.PNG(), 8);
  EXPECT_EQ(paletted.Pix, direct.Pix);

  // Without an alpha channel every hat pixel is opaque and hides the face.
  Picture rgb = MustHead(skin.PNG(Encoding::RGB), 8);
  EXPECT_EQ(rgb.At(0, 0), (RGBA{40, 50, 60, 255}));
  // This hat pixel was kNoHat; with its alpha dropped on encoding, the magenta becomes opaque.
  EXPECT_EQ(rgb.At(5, 5), (RGBA{255, 0, 255, 255}));
}

TEST(Head, FaceIsDrawnOverBlackAndMadeOpaque) {
  Skin skin(64, 64, 1);
  skin.Face(2, 5, {200, 100, 50, 0});
  skin.Face(4, 4, {200, 100, 50, 128});
  skin.Face(6, 1, {200, 100, 50, 0});
  skin.Hat(6, 1, {10, 20, 30, 255});
  Picture head = MustHead(skin.PNG(), 8);
  EXPECT_EQ(head.At(2, 5), (RGBA{0, 0, 0, 255}));
  // At alpha 128 the face keeps 128/255 of its colour over black, about (100, 50, 25).
  ExpectNear(head.At(4, 4), 200 * 128 / 255.0, 100 * 128 / 255.0, 50 * 128 / 255.0, "half-transparent face");
  EXPECT_EQ(head.At(6, 1), (RGBA{10, 20, 30, 255}));  // the hat covers the hole
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(head.At(x, y).A, 255) << x << "," << y;
}

TEST(Head, HatIsComposedOverTheFace) {
  Skin skin(64, 64, 1);
  skin.Face(1, 1, {200, 100, 50, 255});
  skin.Hat(1, 1, {0, 0, 255, 128});
  skin.Face(2, 1, {200, 100, 50, 255});
  skin.Hat(2, 1, {255, 255, 255, 64});
  skin.Face(3, 1, {200, 100, 50, 128});  // a see-through face is first made opaque over black
  skin.Hat(3, 1, {0, 0, 255, 128});
  Picture head = MustHead(skin.PNG(), 8);
  // Each expected channel is hat * alpha + face * (1 - alpha). For the half hat over (200, 100,
  // 50) that gives about (100, 50, 153).
  const double a = 128 / 255.0, q = 64 / 255.0;
  ExpectNear(head.At(1, 1), 200 * (1 - a), 100 * (1 - a), 255 * a + 50 * (1 - a), "half hat");
  ExpectNear(head.At(2, 1), 255 * q + 200 * (1 - q), 255 * q + 100 * (1 - q), 255 * q + 50 * (1 - q), "quarter hat");
  // The face has already become about (100, 50, 25) over black, so the hat blends with that and
  // not with the original colour.
  ExpectNear(head.At(3, 1), 100 * (1 - a), 50 * (1 - a), 255 * a + 25 * (1 - a), "half hat over half face");
}

TEST(Head, EnlargesWithHardEdges) {
  Skin skin(64, 64, 1);
  skin.Hat(7, 7, {0, 255, 0, 255});
  const std::string png = skin.PNG();
  Picture head = MustHead(png, 8);
  // Includes sizes below 8, where head pixels are skipped: at 5 the columns taken are 0, 1, 3, 4
  // and 6. The formula x * 8 / size rounds down, so no blended colour can appear.
  for (int size : {1, 5, 12, 16, 128}) {
    Picture big = MustHead(png, size);
    ASSERT_EQ(big.Width, size);
    ASSERT_EQ(big.Height, size);
    ASSERT_EQ(big.Pix.size(), static_cast<size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        ASSERT_EQ(big.At(x, y), head.At(x * 8 / size, y * 8 / size)) << size << " at " << x << "," << y;
  }
  // At 12 the head's columns alternate between two and one output pixels.
  Picture twelve = MustHead(png, 12);
  const int want[12] = {0, 0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7};
  for (int x = 0; x < 12; ++x) EXPECT_EQ(twelve.At(x, 0), FaceColour(want[x], 0)) << x;
  // At 128 every head pixel is a 16 by 16 square.
  Picture full = MustHead(png, 128);
  // The last head column begins at 7 * 16 = 112, so 111 still belongs to column 6 and 112 is the
  // first green pixel.
  EXPECT_EQ(full.At(111, 111), FaceColour(6, 6));
  EXPECT_EQ(full.At(112, 112), (RGBA{0, 255, 0, 255}));
  EXPECT_EQ(full.At(127, 127), (RGBA{0, 255, 0, 255}));
}

TEST(Head, WideButLowPictureReadsTransparentBelowItsEdge) {
  // Scale 16 puts the face's rows past the bottom of a 32-pixel-high picture.
  Canvas c(1024, 32, {90, 90, 90, 255});
  // The face would begin at row 8 * 16 = 128. Both layers therefore read as transparent, and the
  // face step turns that into opaque black.
  Picture head = MustHead(EncodePNG(c), 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(head.At(x, y), (RGBA{0, 0, 0, 255})) << x << "," << y;
}

// Bad pictures are paired with a good head size and bad sizes with a good picture, so each message
// has a single possible cause.
TEST(Head, RefusesWrongPicturesAndSizes) {
  const std::string good = Skin(64, 64, 1).PNG();
  struct Case {
    std::string name;
    std::string png;
    int size;
    std::string message;
  };
  const Case cases[] = {
      {"63 wide", EncodePNG(Canvas(63, 64, kBackground)), 128, "skin: unexpected size 63x64"},
      {"31 high", EncodePNG(Canvas(64, 31, kBackground)), 128, "skin: unexpected size 64x31"},
      {"too wide", EncodePNG(Canvas(4097, 32, kBackground)), 128, "skin: unexpected size 4097x32"},
      {"too high", EncodePNG(Canvas(64, 4097, kBackground)), 128, "skin: unexpected size 64x4097"},
      {"size 0", good, 0, "skin: head size 0 out of range"},
      {"size -8", good, -8, "skin: head size -8 out of range"},
      {"size 1025", good, 1025, "skin: head size 1025 out of range"},
  };
  for (const Case& c : cases) {
    auto r = Head(c.png, c.size);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  EXPECT_TRUE(Head(good, 1024)) << "the largest size is allowed";
}

TEST(Head, RefusesWhatIsNotAWholePNG) {
  const std::string good = Skin(64, 64, 1).PNG();
  std::string badCRC = good;
  // Four bytes of chunk type and two of zlib header are skipped, so the flipped bits land in the
  // compressed data itself.
  badCRC[badCRC.find("IDAT") + 6] ^= 0x55;
  // The cuts follow the PNG layout: 8 bytes of signature, then 25 for the header chunk, which
  // makes 33. At the end, 12 bytes are the closing chunk, and 5 more remove the data chunk's
  // checksum and its last data byte.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"not a PNG", "<html><body>404 page not found</body></html>"},
      {"signature only", good.substr(0, 8)},
      {"cut after the header", good.substr(0, 33)},
      {"cut in the data", good.substr(0, good.size() / 2)},
      {"last data byte missing", good.substr(0, good.size() - 12 - 5)},
      {"damaged data", badCRC},
  };
  for (const auto& [name, png] : cases) {
    auto r = Head(png, 128);
    ASSERT_FALSE(r) << name;
    const std::string msg = r.error().Message();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The next check requires some decoder text after the prefix.
    EXPECT_EQ(msg.rfind("skin: png: ", 0), 0u) << name << ": " << msg;
    EXPECT_GT(msg.size(), std::string("skin: png: ").size()) << name;
    EXPECT_EQ(r.error().Unwrap().size(), 1u) << name << ": the decoder's error stays reachable";
  }
}

TEST(DataURL, EncodesThePictureAsBase64PNG) {
  Skin skin(64, 64, 1);
  skin.Hat(0, 7, {0, 0, 255, 128});
  Picture head = MustHead(skin.PNG(), 128);
  auto url = DataURL(head);
  ASSERT_TRUE(url) << url.error().Message();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  auto png = Base64Decode(url->substr(prefix.size()));
  ASSERT_TRUE(png) << png.error().Message();
  // PNG is lossless, so the decoded pixels must equal the head exactly, with no tolerance.
  Canvas back = DecodePNG(*png);
  ASSERT_EQ(back.W, 128);
  ASSERT_EQ(back.H, 128);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) ASSERT_EQ(back.px[y * 128 + x], head.At(x, y)) << x << "," << y;
}

TEST(DataURL, KeepsTransparencyOfAnyPicture) {
  Picture p{3, 2, {}};
  // Low alphas with distinct colours, such as (1, 2, 3, 4), would lose precision if the encoder
  // multiplied colour by alpha on the way.
  const RGBA px[] = {{1, 2, 3, 4}, {255, 255, 255, 0}, {0, 0, 0, 255}, {10, 200, 30, 128}, {0, 0, 0, 0}, {7, 7, 7, 7}};
  for (const RGBA& c : px) p.Pix.insert(p.Pix.end(), {c.R, c.G, c.B, c.A});
  auto url = DataURL(p);
  ASSERT_TRUE(url) << url.error().Message();
  // 22 is the length of "data:image/png;base64,".
  Canvas back = DecodePNG(Base64Decode(url->substr(22)).value());
  ASSERT_EQ(back.W, 3);
  ASSERT_EQ(back.H, 2);
  for (size_t i = 0; i < 6; ++i) {
    // A fully transparent pixel has no visible colour, so only its alpha is compared.
    if (px[i].A == 0) {
      EXPECT_EQ(back.px[i].A, 0) << i;
    } else {
      EXPECT_EQ(back.px[i], px[i]) << i;
    }
  }
}

TEST(DataURL, EncodesPicturesThatDoNotCompress) {
  Picture noise{96, 96, {}};
  // The fixed seed makes the noise the same on every run. Alpha is 1 + rng() % 255, from 1 to 255,
  // so no pixel is fully transparent and all of them can be compared exactly.
  std::mt19937 rng(7);
  for (int i = 0; i < 96 * 96; ++i)
    noise.Pix.insert(noise.Pix.end(), {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                       static_cast<uint8_t>(rng()), static_cast<uint8_t>(1 + rng() % 255)});
  auto url = DataURL(noise);
  ASSERT_TRUE(url) << url.error().Message();
  auto png = Base64Decode(url->substr(22));
  ASSERT_TRUE(png);
  // Output larger than the 96 * 96 * 4 = 36864 raw bytes proves that the noise did not compress,
  // which is the case this test is about.
  EXPECT_GT(png->size(), noise.Pix.size());
  Canvas back = DecodePNG(*png);
  ASSERT_EQ(back.W, 96);
  ASSERT_EQ(back.H, 96);
  for (int i = 0; i < 96 * 96; ++i) ASSERT_EQ(back.px[i], noise.At(i % 96, i / 96)) << i;
}

TEST(DataURL, RefusesPicturesThatCannotBeEncoded) {
  // The 0x0 picture has a matching pixel count of zero, so its dimensions alone cause the refusal.
  // A 2x2 picture needs 16 bytes and is given 15.
  const std::pair<Picture, std::string> cases[] = {
      {Picture{0, 0, {}}, "png: invalid format: invalid image size: 0x0"},
      {Picture{-1, 4, {}}, "png: invalid format: invalid image size: -1x4"},
      {Picture{2, 2, std::vector<uint8_t>(15)}, "png: a 2x2 picture holds 15 bytes"},
  };
  for (const auto& [picture, message] : cases) {
    auto r = DataURL(picture);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().Message(), message);
  }
}

}  // namespace
}  // namespace ovl::skin
