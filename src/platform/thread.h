// What the build's platform offers for the calling thread.
#pragma once

namespace ovl::platform {

// Names the calling thread for debuggers and process lists (cut to what the system keeps).
void NameThisThread(const char* name);

// Lowers the calling thread's scheduling priority a little: for bulk work (hashing, writing
// files) that must not hold up the threads feeding it or the window.
void LowerThisThreadsPriority();

}  // namespace ovl::platform
