// A player's head as the game's player list shows it: the face of a skin picture with the hat layer
// over it, enlarged with hard pixel edges, handed to the page as a PNG data URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovl::skin {

// What the caller reads of a skin download at most, and the head size it asks for.
inline constexpr size_t kMaxSkinBytes = 1 << 20;
inline constexpr int kHeadSize = 128;

// Skins larger than this either way are refused before their pixels are decoded: a small
// compressed stream can declare a picture of gigabytes. Real high-resolution skins are far below.
inline constexpr int kMaxSkinSide = 4096;
// Bounds of Head's size argument.
inline constexpr int kMaxHeadSize = 1024;

struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

// 8 bits per channel, non-premultiplied alpha, rows top to bottom without padding.
struct Picture {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;  // 4 × Width × Height bytes: R, G, B, A

  RGBA At(int x, int y) const;
};

// The head of the skin in png (a PNG picture) as a size by size picture. Fails with "skin: %w" when
// png cannot be decoded, "skin: unexpected size WxH" for a picture narrower than 64 or lower than
// 32 pixels (or beyond kMaxSkinSide), and "skin: head size N out of range" outside 1..kMaxHeadSize.
Result<Picture> Head(std::string_view png, int size);

// "data:image/png;base64," and the Base64 of the picture's PNG encoding.
Result<std::string> DataURL(const Picture& picture);

}  // namespace ovl::skin
