// Process entry. Until the window exists, it loads the settings and saved accounts and prints
// what the launcher would start with.
#include <cstdio>

#include "base/endpoints.h"
#include "config/config.h"

int main() {
  using namespace ovl;
  auto dir = config::DefaultDir();
  if (!dir) {
    std::fprintf(stderr, "orvessa-launcher: %s\n", dir.error().Message().c_str());
    return 1;
  }
  config::Store store{*dir};
  auto [settings, serr] = store.LoadSettings();
  if (serr) std::fprintf(stderr, "settings: %s (using defaults)\n", serr.Message().c_str());
  auto [accounts, aerr] = store.LoadAccounts();
  if (aerr) std::fprintf(stderr, "accounts: %s\n", aerr.Message().c_str());
  if (accounts.Damaged) std::fprintf(stderr, "%s\n", accounts.Damaged->Message().c_str());
  std::printf("Orvessa launcher %s\n", kLauncherVersion);
  std::printf("configuration: %s\n", dir->c_str());
  std::printf("game directory: %s\n", settings.GameDir.c_str());
  std::printf("pack manifest: %s\n", settings.ManifestURL.c_str());
  std::printf("memory: %d MiB\n", settings.MemoryMB);
  std::printf("saved accounts: %zu\n", accounts.Accounts.size());
  if (auto cur = accounts.Current()) std::printf("current account: %s\n", cur->ProfileName.c_str());
  std::printf("The window and the Play road are not built yet.\n");
  return 0;
}
