/*
 * Decides whether a list of rules allows something in a given environment, by testing each rule's
 * conditions in turn.
 */
#include "mojang/rules.h"

#include <regex>

namespace ovl::mojang {
namespace {

bool versionMatches(const std::string& pattern, const std::string& version) {
  try {
    // The search is unanchored: "10" matches "10.0" and also "6.10", while "^10" matches only the
    // first.
    return std::regex_search(version, std::regex(pattern));
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

bool Env::matches(const Rule& rule) const {
  if (rule.OS) {
    if (!rule.OS->Name.empty() && rule.OS->Name != OS) return false;
    if (!rule.OS->Arch.empty() && rule.OS->Arch != Arch) return false;
    if (!rule.OS->Version.empty() && !versionMatches(rule.OS->Version, OSVersion)) return false;
  }
  for (const auto& [name, want] : rule.Features) {
    auto it = Features.find(name);
    bool have = it != Features.end() && it->second;
    if (have != want) return false;
  }
  return true;
}

bool Env::Allowed(std::span<const Rule> rules) const {
  if (rules.empty()) return true;
  // With rules "allow" and then "disallow" for osx, Linux ends allowed and osx does not.
  bool allowed = false;
  for (const Rule& r : rules)
    if (matches(r)) allowed = r.Action == "allow";
  return allowed;
}

}  // namespace ovl::mojang
