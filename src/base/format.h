// Go-style formatting for messages: %s %d %v %q %w %x and %%, with Errorf keeping %w causes reachable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace ovl {

// One argument of Sprintf/Errorf.
struct FmtArg {
  enum class Kind { Str, Int, Uint, Float, Bool, Err };
  Kind kind = Kind::Str;
  std::string str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  Error err;

  FmtArg(std::string_view s) : str(s) {}                       // NOLINT
  FmtArg(const char* s) : str(s ? s : "") {}                   // NOLINT
  FmtArg(const std::string& s) : str(s) {}                     // NOLINT
  FmtArg(const std::filesystem::path& p) : str(p.string()) {}  // NOLINT
  FmtArg(bool b) : kind(Kind::Bool), i(b) {}                   // NOLINT
  FmtArg(const Error& e) : kind(Kind::Err), err(e) {}          // NOLINT
  FmtArg(const Sentinel& e) : kind(Kind::Err), err(e) {}       // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FmtArg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::Int;
      i = v;
    } else {
      kind = Kind::Uint;
      u = v;
    }
  }
  template <class T>
  requires std::is_floating_point_v<T> FmtArg(T v) : kind(Kind::Float), f(v) {}  // NOLINT
};

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// An error whose message is the formatted text; every %w argument stays reachable as a cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Double-quoted, escaped text as Go's %q prints it.
std::string Quote(std::string_view s);

}  // namespace ovl
