// Message boxes for the command-line install and uninstall, which run without the launcher window.
#pragma once

#include <cstdio>
#include <string_view>

namespace ovl::platform {

// Shows title and text to the user. A question offers Yes and No, No being the default; otherwise
// there is only OK. True when the user chose Yes or OK.
bool ShowMessage(std::string_view title, std::string_view text, bool question);

// True when message boxes are text on standard error rather than windows.
bool MessagesOnStderr();

// The text form of a message box: the message goes to out; a question is answered by one line read
// from in when answerable ("y" or "yes" in any letter case for Yes), else it takes the default, No.
bool MessageOnStreams(std::FILE* in, std::FILE* out, bool answerable, std::string_view title, std::string_view text,
                      bool question);

}  // namespace ovl::platform
