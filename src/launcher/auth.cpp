#include "launcher/auth.h"

namespace ovl::launcher {

// Checking a session needs the login server client, which is not built yet.
Restored Auth::Restore(const Context&, const std::string&) const {
  return Restored{{}, false, Error::New("the login check is not built yet")};
}

}  // namespace ovl::launcher
