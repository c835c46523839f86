/*
 * Checks how an Env's OS name, architecture, OS version and features decide whether a rule list
 * lets something through. An empty list allows. Otherwise the answer starts as no, and the last
 * rule that matches decides by its action. The helpers build rules for the tables, which pass them
 * to Allowed, and the version patterns are also tried on a single rule through matches.
 */
#include "mojang/rules.h"

#include <gtest/gtest.h>

namespace ovl::mojang {
namespace {

Rule allow(std::optional<OSRule> os = std::nullopt, std::map<std::string, bool> features = {}) {
  return Rule{"allow", std::move(os), std::move(features)};
}
Rule disallow(std::optional<OSRule> os = std::nullopt, std::map<std::string, bool> features = {}) {
  return Rule{"disallow", std::move(os), std::move(features)};
}
// Leaves architecture and version empty, and an empty field places no limit on the match.
OSRule osName(std::string n) { return OSRule{std::move(n), "", ""}; }

struct ruleCase {
  const char* name;
  std::vector<Rule> rules;
  bool windows;  // on windows/x86_64
  bool linux;    // on linux/x86_64
};

TEST(Rules, AllowedTable) {
  // "only disallow osx" refuses Windows too: no rule matches there, and a list that is not empty
  // starts from no. An action other than "allow" refuses when it matches last, so "permit"
  // overrides the plain allow before it.
  const ruleCase cases[] = {
      {"no rules", {}, true, true},
      {"allow osx only", {allow(osName("osx"))}, false, false},
      {"allow then disallow windows", {allow(), disallow(osName("windows"))}, false, true},
      {"only disallow osx", {disallow(osName("osx"))}, false, false},
      {"allow all but osx", {allow(), disallow(osName("osx"))}, true, true},
      {"allow linux", {allow(osName("linux"))}, false, true},
      {"last match decides", {disallow(osName("windows")), allow()}, true, true},
      {"name is case-sensitive", {allow(osName("Windows"))}, false, false},
      {"arch x86 does not match x86_64", {allow(OSRule{"", "x86", ""})}, false, false},
      {"arch x86_64", {allow(OSRule{"", "x86_64", ""})}, true, true},
      {"unknown action disallows", {allow(), Rule{"permit", std::nullopt, {}}}, false, false},
      {"empty os record matches", {allow(OSRule{})}, true, true},
      {"name and arch both needed", {allow(OSRule{"windows", "x86", ""})}, false, false},
  };
  Env win{"windows", "x86_64", "", {}};
  Env lin{"linux", "x86_64", "", {}};
  for (const auto& c : cases) {
    EXPECT_EQ(win.Allowed(c.rules), c.windows) << c.name;
    EXPECT_EQ(lin.Allowed(c.rules), c.linux) << c.name;
  }
}

TEST(Rules, Features) {
  struct fcase {
    const char* name;
    // want is what the rule requires and have is what the Env has switched on.
    std::map<std::string, bool> want;
    std::map<std::string, bool, std::less<>> have;
    bool allowed;
  };
  // A feature missing from the Env counts as false, so a rule requiring false matches without it.
  // All required features must agree, and extra ones in the Env are ignored.
  const fcase cases[] = {
      {"required true, missing", {{"is_demo_user", true}}, {}, false},
      {"required true, set false", {{"is_demo_user", true}}, {{"is_demo_user", false}}, false},
      {"required true, set true", {{"is_demo_user", true}}, {{"is_demo_user", true}}, true},
      {"required false, missing", {{"is_demo_user", false}}, {}, true},
      {"required false, set true", {{"is_demo_user", false}}, {{"is_demo_user", true}}, false},
      {"two required, one missing", {{"a", true}, {"b", true}}, {{"a", true}}, false},
      {"two required, both set", {{"a", true}, {"b", true}}, {{"a", true}, {"b", true}}, true},
      {"other features do not matter", {{"a", true}}, {{"a", true}, {"z", true}}, true},
  };
  for (const auto& c : cases) {
    Env env{"windows", "x86_64", "", c.have};
    std::vector<Rule> rules{allow(std::nullopt, c.want)};
    EXPECT_EQ(env.Allowed(rules), c.allowed) << c.name;
  }
}

TEST(Rules, OSVersionPattern) {
  struct vcase {
    const char* pattern;
    const char* osVersion;
    bool matches;
  };
  // The pattern is searched for anywhere in the version unless it anchors itself. An unknown
  // version is tried as empty text, which "^10\." cannot match but ".*" can. An invalid pattern
  // counts as no match and raises no error.
  const vcase cases[] = {
      {"^10\\.", "", false},  // the launcher has no OS version
      {"^10\\.", "10.0.19045", true},
      {"^10\\.", "6.1", false},
      {".*", "", true},                    // a pattern that needs nothing matches even without a version
      {"5\\.1", "Windows 5.1 SP3", true},  // found anywhere in the text
      {"(unclosed", "(unclosed", false},   // invalid pattern: the rule does not match
      {"[z-a]", "anything", false},
  };
  for (const auto& c : cases) {
    Env env{"windows", "x86_64", c.osVersion, {}};
    Rule r = allow(OSRule{"windows", "", c.pattern});
    // For a list with just one allow rule both calls must agree, because without a match the
    // starting answer of no remains.
    EXPECT_EQ(env.matches(r), c.matches) << c.pattern << " on " << c.osVersion;
    std::vector<Rule> rules{r};
    EXPECT_EQ(env.Allowed(rules), c.matches) << c.pattern;
  }
}

}  // namespace
}  // namespace ovl::mojang
