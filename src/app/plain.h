// Failures told to the player in plain words: which server or file, what to check, what to try.
// The full error still goes to the console; only the page's text is shortened.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl::app {

// One sentence for a failure of the network, of starting a program or of a full disk, naming the
// server's host or the program's path; empty for any other error.
std::string plainCause(const Error& err);

// plainCause when there is one, else the error's own message.
std::string forPlayer(const Error& err);

// prefix, ": " and forPlayer of err, the plain sentence going on in lower case after the prefix.
std::string forPlayer(std::string_view prefix, const Error& err);

// An error that reads as shown and unwraps to its cause, so that cancellations and kinds are still
// found behind the player's words.
Error Worded(std::string shown, Error cause);

}  // namespace ovl::app
