// Conditions that switch a library or an argument of a version document on or off, and the
// environment (operating system, architecture, launcher features) they are evaluated against.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace ovl::mojang {

struct OSRule {
  std::string Name;
  std::string Arch;
  std::string Version;  // a regular expression over the OS version
  friend bool operator==(const OSRule&, const OSRule&) = default;
};

struct Rule {
  std::string Action;  // "allow"; anything else disallows
  std::optional<OSRule> OS;
  std::map<std::string, bool> Features;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Env {
  std::string OS;
  std::string Arch;
  std::string OSVersion;
  std::map<std::string, bool, std::less<>> Features;  // a missing feature reads as false

  // The last matching rule decides; an empty list allows, a list where nothing matches does not.
  bool Allowed(std::span<const Rule> rules) const;
  // False when any condition of the rule fails; an unusable OS version pattern fails.
  bool matches(const Rule& rule) const;
};

}  // namespace ovl::mojang
