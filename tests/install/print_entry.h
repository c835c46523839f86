// Readable failure output for installed-programs entry values.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>

#include "platform/appsentry.h"

namespace ovl::platform {
inline void PrintTo(const EntryValue& v, std::ostream* os) {
  *os << v.Name << "=";
  if (const auto* s = std::get_if<std::string>(&v.Value))
    *os << ::testing::PrintToString(*s);
  else
    *os << std::get<uint32_t>(v.Value);
}
}  // namespace ovl::platform
