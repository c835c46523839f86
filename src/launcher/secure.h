// The rule for every configured server URL: https only, plain http only for this machine and
// the local network. A pure check of the text; it never contacts anything or resolves a name.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ovl::launcher {

inline const Sentinel ErrInsecureURL{"insecure URL"};

// what names the URL's role in messages ("pack manifest URL", "login server URL", ...).
Result<void> CheckSecureURL(std::string_view what, std::string_view url);

}  // namespace ovl::launcher
