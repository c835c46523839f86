// settings.json and session.json over arbitrary bytes: the readers never crash, and what they
// read is saved as bytes that read back to the same settings and accounts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/config.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "config_fuzz: %s\n%s\n", what, text.c_str());
  std::abort();
}

// As Store::LoadSettings reads the bytes of settings.json.
ovl::config::Settings loadSettings(std::string_view text) {
  ovl::config::Settings s = ovl::config::DefaultSettings();
  if (auto doc = ovl::json::Parse(text)) (void)ovl::config::DecodeSettings(*doc, s);
  s.Normalize();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovl::config;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Settings s = loadSettings(in);
  if (s.MemoryMB < kMinMemoryMB || s.MemoryMB > kMaxMemoryMB) fail("memory outside its bounds", EncodeSettings(s));
  std::string saved = EncodeSettings(s);
  if (!(loadSettings(saved) == s)) fail("saved settings read back differently", saved);

  auto a = DecodeAccounts(in);
  if (!a) return 0;
  Accounts accounts = a->Value;
  accounts.Format = 2;  // as the store saves
  std::string text = EncodeAccounts(accounts);
  auto again = DecodeAccounts(text);
  if (!again) fail("saved accounts do not read back", text);
  if (again->Migrated || again->Value.Format != 2 || again->Value.Active != accounts.Active ||
      again->Value.Accounts != accounts.Accounts)
    fail("saved accounts read back differently", text);
  return 0;
}
