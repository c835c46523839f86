// Handing a folder or a link to the desktop's own opener.
#pragma once

#include <string>

#include "base/error.h"

namespace ovl::platform {

// Starts the desktop's opener ("xdg-open" here) with target as its only argument, never through a
// shell, and does not wait for it; the error is a failure to start it.
Result<void> OpenWithDesktop(const std::string& target);

}  // namespace ovl::platform
