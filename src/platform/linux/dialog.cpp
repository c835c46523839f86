#include "platform/dialog.h"

#include <unistd.h>

#include <string>

namespace ovl::platform {

bool MessageOnStreams(std::FILE* in, std::FILE* out, bool answerable, std::string_view title, std::string_view text,
                      bool question) {
  std::fprintf(out, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
               text.data());
  if (!question) {
    std::fflush(out);
    return true;
  }
  if (!answerable) {
    std::fputs("(no one to answer here: taken as No)\n", out);
    std::fflush(out);
    return false;
  }
  std::fputs("[y/N] ", out);
  std::fflush(out);
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  size_t start = line.find_first_not_of(" \t");
  line.erase(0, start == std::string::npos ? line.size() : start);
  for (char& c : line)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return line == "y" || line == "yes";
}

// This build has no toolkit linked in for dialogs, so the message always takes the text form on
// standard error, and only a terminal on standard input can answer a question.
bool MessagesOnStderr() { return true; }

bool ShowMessage(std::string_view title, std::string_view text, bool question) {
  return MessageOnStreams(stdin, stderr, ::isatty(STDIN_FILENO) == 1, title, text, question);
}

}  // namespace ovl::platform
