// Standard Base64 (RFC 4648, with padding), for data URLs and the login server's textures.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl {

std::string Base64Encode(std::string_view data);
// Line breaks are skipped; anything else outside the alphabet, or wrong padding, fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace ovl
