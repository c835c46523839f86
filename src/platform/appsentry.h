// The current user's list of installed programs, which the system's settings show and uninstall
// from: one entry per key holding named text and number values (the registry's Uninstall key on
// Windows, a small file per entry here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ovl::platform {

struct EntryValue {
  std::string Name;
  std::variant<std::string, uint32_t> Value;
  friend bool operator==(const EntryValue&, const EntryValue&) = default;
};

// An entry opened for setting values; every value set is stored at once.
class AppsEntry {
 public:
  // Opens the entry of key, creating it (with no values) when missing.
  static Result<AppsEntry> Create(std::string_view key);

  Result<void> SetString(std::string_view name, std::string_view value);
  Result<void> SetNumber(std::string_view name, uint32_t value);

 private:
  AppsEntry(std::filesystem::path file, std::vector<EntryValue> values)
      : file_(std::move(file)), values_(std::move(values)) {}
  Result<void> set(std::string_view name, std::variant<std::string, uint32_t> value);
  Result<void> store() const;

  std::filesystem::path file_;
  std::vector<EntryValue> values_;
};

// The entry exists and its values can be read.
bool AppsEntryExists(std::string_view key);
// The entry's values in the order they were first set.
Result<std::vector<EntryValue>> ReadAppsEntry(std::string_view key);
// Deletes the entry; a missing one gives an error that unwraps to ErrNotExist.
Result<void> DeleteAppsEntry(std::string_view key);

}  // namespace ovl::platform
