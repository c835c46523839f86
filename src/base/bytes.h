// Sizes of data as a player reads them, by the page's rule: decimal units (1 KB = 1000 bytes), one
// decimal below 10, whole numbers from 10 on: "87 KB", "2.5 MB", "734 MB".
#pragma once

#include <cstdint>
#include <string>

namespace ovl {

std::string FormatBytes(int64_t n);

}  // namespace ovl
