// The launcher without a window: the application runs in the terminal, its console and events are
// written to standard output, and operations are read from standard input, one per line.
#pragma once

#include <memory>

#include "app/app.h"
#include "platform/stopsignal.h"

namespace ovl::app {

// Runs until the application asks to quit or a stop signal arrives; the exit status.
int RunInTerminal(std::shared_ptr<App> app, platform::StopWaiter& stop);

}  // namespace ovl::app
