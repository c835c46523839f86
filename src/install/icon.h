// The launcher's picture for menus and desktops that take icons from files rather than from the
// executable: drawn in code, so that the single executable carries it without a resource step.
#pragma once

#include <string>

#include "base/error.h"

namespace ovl::install {

inline constexpr int kIconSide = 128;

// The icon as a PNG file's bytes (kIconSide square, RGBA).
Result<std::string> IconPNG();

}  // namespace ovl::install
