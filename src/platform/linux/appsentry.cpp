#include "platform/appsentry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "platform/linux/xdg.h"

namespace ovl::platform {

namespace {

// Entries are "<key>.json" files in one folder of the user's data, outside any program's own
// folder so that removing a program's files leaves its entry to be deleted on its own.
Result<std::filesystem::path> entriesDir() {
  auto data = xdg::DataHome();
  if (!data) return Fail(data.error());
  return *data / "orvessa-installed-apps";
}

Result<std::filesystem::path> entryFile(std::string_view key) {
  if (!LocalPath(key) || key.find('/') != std::string_view::npos)
    return Fail(Errorf("installed apps entry key %q is not a plain name", key));
  auto dir = entriesDir();
  if (!dir) return Fail(dir.error());
  return *dir / (std::string(key) + ".json");
}

Result<std::vector<EntryValue>> readEntryFile(const std::filesystem::path& file) {
  auto text = ReadFile(file);
  if (!text) return Fail(text.error());
  // Read in file order: the entry lists its values in the order they were first set.
  auto doc = json::Ordered::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Errorf("%s: not a JSON object", file));
  std::vector<EntryValue> values;
  for (const auto& [name, v] : doc.items()) {
    if (v.is_string())
      values.push_back({name, v.get<std::string>()});
    else if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX)
      values.push_back({name, static_cast<uint32_t>(v.get<uint64_t>())});
    else
      return Fail(Errorf("%s: value %q is neither text nor a 32-bit number", file, name));
  }
  return values;
}

}  // namespace

Result<AppsEntry> AppsEntry::Create(std::string_view key) {
  auto file = entryFile(key);
  if (!file) return Fail(file.error());
  std::vector<EntryValue> values;
  auto old = readEntryFile(*file);
  if (old)
    values = std::move(*old);
  else if (as<PathError>(old.error()) && !is(old.error(), ErrNotExist))
    return Fail(old.error());
  // Otherwise the entry starts empty: a damaged document is rewritten whole, as a broken key would be.
  if (auto r = MkdirAll(file->parent_path(), 0700); !r) return Fail(r.error());
  AppsEntry e(std::move(*file), std::move(values));
  if (auto r = e.store(); !r) return Fail(r.error());
  return e;
}

Result<void> AppsEntry::SetString(std::string_view name, std::string_view value) {
  return set(name, std::string(value));
}

Result<void> AppsEntry::SetNumber(std::string_view name, uint32_t value) { return set(name, value); }

Result<void> AppsEntry::set(std::string_view name, std::variant<std::string, uint32_t> value) {
  auto it = std::find_if(values_.begin(), values_.end(), [&](const EntryValue& v) { return v.Name == name; });
  if (it != values_.end())
    it->Value = std::move(value);
  else
    values_.push_back({std::string(name), std::move(value)});
  return store();
}

Result<void> AppsEntry::store() const {
  json::Ordered doc = json::Ordered::object();
  for (const auto& v : values_) {
    if (const auto* s = std::get_if<std::string>(&v.Value))
      doc[v.Name] = *s;
    else
      doc[v.Name] = std::get<uint32_t>(v.Value);
  }
  return WriteFileAtomic(file_, json::Dump(doc) + "\n", 0600);
}

bool AppsEntryExists(std::string_view key) {
  auto file = entryFile(key);
  return file && readEntryFile(*file).has_value();
}

Result<std::vector<EntryValue>> ReadAppsEntry(std::string_view key) {
  auto file = entryFile(key);
  if (!file) return Fail(file.error());
  return readEntryFile(*file);
}

Result<void> DeleteAppsEntry(std::string_view key) {
  auto file = entryFile(key);
  if (!file) return Fail(file.error());
  if (auto r = Remove(*file); !r) return r;
  // The folder goes with its last entry; another entry keeps it.
  (void)::rmdir(file->parent_path().c_str());
  return {};
}

}  // namespace ovl::platform
