// Handing a folder or a link to the desktop's own opener.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace ovl::platform {

// Starts the desktop's opener ("xdg-open" here) with target as its only argument, never through a
// shell, and does not wait for it; the error is a failure to start it.
Result<void> OpenWithDesktop(const std::string& target);

// OpenWithDesktop that waits up to settle for the opener's answer: an opener that ends unsuccessfully
// within it is an error naming target; one still running then is taken to be showing it.
Result<void> OpenWithDesktopChecked(const std::string& target, std::chrono::milliseconds settle);

}  // namespace ovl::platform
