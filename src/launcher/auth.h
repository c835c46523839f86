// The account flows: saved accounts checked, switched and forgotten against the login servers.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace ovl::launcher {

inline const Sentinel ErrNoSuchAccount{"no such account"};
inline const Sentinel ErrSignedInElsewhere{"signed in to another login server"};

// The outcome of a check of the current account; Session is set with ErrSignedInElsewhere too.
struct Restored {
  config::Session Session;
  bool Valid = false;
  Error Err;
};

struct Auth {
  config::Store Store;
  std::string Home;  // the pack's own login server, without trailing "/"

  Restored Restore(const Context& ctx, const std::string& authURL) const;
};

}  // namespace ovl::launcher
