// Reading the manifest's launcher entry: the version rules, the build's refusals, and which entry
// counts as an update.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "selfupdate/selfupdate.h"

namespace ovl::selfupdate {
namespace {

// A SHA-512 digest is 64 bytes, hence 128 hex digits. This one has the right form, which is what
// the rules here look at.
const std::string kSum = std::string(128, 'a');

TEST(Version, CompareRules) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.3", "1.3.0", 0},
      {"1.3.0.0", "1.3", 0},
      {"v1.10.0", "1.9.9", 1},
      {"1.9.9", "v1.10.0", -1},
      {"1.4.0-beta", "1.3.1", 1},
      {"1.4.0-beta", "1.4.0", -1},
      {"1.4.0", "1.4.0-rc1", 1},
      {"1.3.1+build7", "1.3.1", 0},
      {"1.3.1+build7", "1.3.1+build9", 0},
      {"1.4.0-rc10", "1.4.0-rc9", -1},  // pre-releases compare as text
      {"1.4.0-rc1", "1.4.0-rc1", 0},
      {"1.4.0-rc1+a", "1.4.0-rc1+b", -1},  // "+" after "-" is part of the pre-release text
      {"  1.3.2\n", "1.3.1", 1},
      {"2", "1.99.99", 1},
      {"0.0.1", "0", 1},
      {"1.3.1", "1.3.1", 0},
      {"01.3", "1.3", 0},
  };
  // Missing number parts count as zero, so "1.3" equals "1.3.0", and parts compare as numbers, so
  // 1.10 is above 1.9. With equal numbers a pre-release ranks below the plain version. Two
  // pre-releases compare as text: "rc10" is below "rc9" because "1" sorts before "9".
  for (const auto& c : cases) {
    auto got = Compare(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " vs " << c.b << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
}

// The steps run in a fixed order: trim spaces, drop one lower-case "v", cut at the first "-", then
// cut the number part at "+". "1.2+meta-x" thus becomes "1.2+meta" and "x", then 1.2 with
// pre-release "x", while "1.2-rc.1+meta" keeps "+meta" in the pre-release.
TEST(Version, ParseRules) {
  struct Case {
    const char* text;
    std::vector<int64_t> numbers;
    const char* pre;
    const char* err;  // "" when it parses
  } cases[] = {
      {"1.3.1", {1, 3, 1}, "", ""},
      {"v2.0", {2, 0}, "", ""},
      {" v1.2-rc.1+meta ", {1, 2}, "rc.1+meta", ""},
      {"1.2+meta-x", {1, 2}, "x", ""},  // split at "-" first
      {"3+only", {3}, "", ""},
      {"V1.3", {}, "", "version \"V1.3\" is not dotted numbers"},
      {"vv1.3", {}, "", "version \"v1.3\" is not dotted numbers"},
      {"", {}, "", "version \"\" is empty"},
      {"   ", {}, "", "version \"\" is empty"},
      {"v", {}, "", "version \"\" is empty"},
      {"-rc1", {}, "", "version \"-rc1\" is empty"},
      {"+7", {}, "", "version \"+7\" is empty"},
      {"1..2", {}, "", "version \"1..2\" is not dotted numbers"},
      {"1.2.", {}, "", "version \"1.2.\" is not dotted numbers"},
      {"1.x", {}, "", "version \"1.x\" is not dotted numbers"},
      {"1.-2", {}, "", "version \"1.-2\" is not dotted numbers"},
      {"+1.2", {}, "", "version \"+1.2\" is empty"},
      {"1.+2", {}, "", "version \"1.+2\" is not dotted numbers"},
      {"99999999999999999999", {}, "", "version \"99999999999999999999\" is not dotted numbers"},
  };
  // Errors quote the text after trimming and after one "v" is dropped, so "vv1.3" is reported as
  // "v1.3" and "v" as "". An empty number part is called empty even when a suffix follows, as in
  // "-rc1". Twenty nines exceed int64_t, whose largest value has 19 digits, and are refused, not
  // wrapped.
  for (const auto& c : cases) {
    auto got = parseVersion(c.text);
    if (*c.err) {
      EXPECT_EQ(got ? std::string("no error") : got.error().Message(), c.err) << Quote(c.text);
      continue;
    }
    ASSERT_TRUE(got) << Quote(c.text) << ": " << got.error().Message();
    EXPECT_EQ(got->Numbers, c.numbers) << Quote(c.text);
    EXPECT_EQ(got->Pre, c.pre) << Quote(c.text);
  }
  // Either side unreadable is an error of Compare.
  EXPECT_EQ(Compare("1.0", "V2").error().Message(), "version \"V2\" is not dotted numbers");
  // The left side is checked as well; the call above had the unreadable version on the right.
  EXPECT_EQ(Compare("x", "1").error().Message(), "version \"x\" is not dotted numbers");
}

TEST(Validate, FirstFailingRuleDecides) {
  struct Case {
    const char* name;
    Build b;
    const char* want;  // "" for none
  } cases[] = {
      {"good", {"1.4.0", "https://x/l", kSum, 10}, ""},
      {"upper-case digest", {"1.4.0", "https://x/l", std::string(128, 'F'), 1}, ""},
      {"relative url", {"1.4.0", "builds/l", kSum, 1}, ""},
      {"bad version first", {"V1", "", "", 0}, "version \"V1\" is not dotted numbers"},
      {"no url", {"1.4.0", "", "", 0}, "launcher build has no url"},
      {"127 digits",
       {"1.4.0", "https://x/l", std::string(127, 'a'), 0},
       "launcher build sha512 must be 128 hex characters"},
      {"129 digits",
       {"1.4.0", "https://x/l", std::string(129, 'a'), 1},
       "launcher build sha512 must be 128 hex characters"},
      {"not hex", {"1.4.0", "https://x/l", std::string(127, 'a') + "g", 0}, "launcher build sha512 is not hex"},
      {"zero size", {"1.4.0", "https://x/l", kSum, 0}, "launcher build size must be positive"},
      {"negative size", {"1.4.0", "https://x/l", kSum, -5}, "launcher build size must be positive"},
  };
  // The rules run in the order version, url, digest length, digest characters, size. The "V1" row
  // breaks several at once and reports only the version, and the 127-digit row has size 0 but
  // reports the length. A relative url passes here because a plain Build may still be unresolved.
  for (const auto& c : cases) {
    auto got = Validate(c.b);
    EXPECT_EQ(got ? std::string() : got.error().Message(), c.want) << c.name;
  }

  Update u;
  // Assigning through the base reference fills only the Build part of the Update; Current is set
  // separately.
  static_cast<Build&>(u) = Build{"1.4.0", "https://x/l", kSum, 10};
  u.Current = "1.3.1";
  // For an Update the rules are stricter: the url must be an absolute http or https address and
  // Current must be a readable version.
  EXPECT_TRUE(Validate(u));
  u.URL = "builds/l";
  EXPECT_EQ(Validate(u).error().Message(), "launcher build url \"builds/l\" is not an absolute http or https address");
  // An absolute address is not enough, since the scheme must be http or https.
  u.URL = "file:///etc/passwd";
  EXPECT_FALSE(Validate(u));
  // The url is made valid again so that the empty Current is the only rule left to fail.
  u.URL = "https://x/l";
  u.Current = "";
  EXPECT_EQ(Validate(u).error().Message(), "version \"\" is empty");
}

// Builds a manifest with a single platform and a fixed size of 1234. The arguments are pasted in
// without escaping, so they must not contain quotes or backslashes.
std::string entry(const std::string& platform, const std::string& version, const std::string& url = "builds/l-1",
                  const std::string& sha = kSum) {
  return R"({"format":1,"launcher":{")" + platform + R"(":{"version":")" + version + R"(","url":")" + url +
         R"(","sha512":")" + sha + R"(","size":1234}}})";
}

TEST(Entry, ReadsPlatformMap) {
  // Keys match whatever their case, fields left out keep their defaults, and a null platform still
  // gets an entry holding a default Build. Entry only reads: "b" would fail Validate as a digest
  // but is accepted here.
  auto got = Entry(R"({"files":[],"Launcher":{"linux-amd64":{"Version":"1.4","URL":"a","SHA512":"b","SIZE":7},)"
                   R"("windows-amd64":{"version":"1.5"},"other":null}})");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("linux-amd64"), (Build{"1.4", "a", "b", 7}));
  EXPECT_EQ(got->at("windows-amd64").Version, "1.5");
  EXPECT_EQ(got->at("other"), Build{});

  // A manifest without a launcher key and one where it is null both give an empty map, not an
  // error.
  auto none = Entry(R"({"format":1})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto null = Entry(R"({"launcher":null})");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  struct Case {
    const char* doc;
    const char* want;
  } bad[] = {
      {R"({"launcher":"x"})",
       "manifest launcher entry: json: cannot unmarshal string into field Manifest.launcher of type map[string]Build"},
      {R"({"launcher":{"linux-amd64":[1]}})",
       "manifest launcher entry: json: cannot unmarshal array into field Manifest.launcher of type Build"},
      {R"({"launcher":{"linux-amd64":{"size":"12"}}})",
       "manifest launcher entry: json: cannot unmarshal string into field Build.size of type int64"},
      {R"([1])", "manifest launcher entry: json: cannot unmarshal array into a value of type Manifest"},
  };
  // A value of the wrong JSON type fails the whole read, and the message names the field and the
  // type it expected.
  for (const auto& c : bad) {
    auto r = Entry(c.doc);
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.want) << c.doc;
  }
  auto broken = Entry("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("manifest launcher entry: invalid JSON"))
      << broken.error().Message();
}

TEST(CheckForUpdate, WhichEntryIsAnUpdate) {
  const std::string base = "https://packs.example/ov/manifest.json";
  // The result has two layers: the outer one tells whether the check worked, and the inner
  // optional is empty when there is nothing to update to.
  auto newer = Check(base, entry("linux-amd64", "1.4.0"), "1.3.1", "linux-amd64");
  ASSERT_TRUE(newer) << newer.error().Message();
  ASSERT_TRUE(newer->has_value());
  const Update& u = **newer;
  EXPECT_EQ(u.Current, "1.3.1");
  EXPECT_EQ(u.Version, "1.4.0");
  // The relative url replaces the last segment of the manifest's address, "manifest.json", and
  // keeps "/ov/".
  EXPECT_EQ(u.URL, "https://packs.example/ov/builds/l-1");
  EXPECT_EQ(u.SHA512, kSum);
  EXPECT_EQ(u.Size, 1234);
  EXPECT_TRUE(Validate(u));

  auto absolute = Check(base, entry("linux-amd64", "v2", "https://cdn.example/l?x=1"), "1.3.1", "linux-amd64");
  ASSERT_TRUE(absolute && absolute->has_value());
  EXPECT_EQ((*absolute)->URL, "https://cdn.example/l?x=1");
  // From "/ov/" the first ".." reaches the root and the second has nowhere further to go, which
  // gives "/l".
  auto upward = Check(base, entry("linux-amd64", "1.4", "../../l"), "1.3.1", "linux-amd64");
  ASSERT_TRUE(upward && upward->has_value());
  EXPECT_EQ((*upward)->URL, "https://packs.example/l");

  struct NoUpdate {
    const char* name;
    std::string doc;
  } none[] = {
      {"same version", entry("linux-amd64", "1.3.1")},
      {"same version, other spelling", entry("linux-amd64", "v1.3.1.0+b5")},
      {"older", entry("linux-amd64", "1.3.0")},
      {"pre-release of this version", entry("linux-amd64", "1.3.1-rc2")},
      {"other platform only", entry("windows-amd64", "9.0")},
      {"no entry", R"({"format":1})"},
  };
  for (const auto& c : none) {
    auto r = Check(base, c.doc, "1.3.1", "linux-amd64");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_FALSE(r->has_value()) << c.name;
  }

  struct Failing {
    const char* name;
    std::string doc;
    std::string base;
    const char* want;
  } failing[] = {
      {"not hex", entry("linux-amd64", "1.4", "l", std::string(127, 'a') + "z"), base,
       "manifest launcher entry linux-amd64: launcher build sha512 is not hex"},
      {"short digest", entry("linux-amd64", "1.4", "l", std::string(127, 'a')), base,
       "manifest launcher entry linux-amd64: launcher build sha512 must be 128 hex characters"},
      {"upper-case V", entry("linux-amd64", "V1.4"), base,
       "manifest launcher entry linux-amd64: version \"V1.4\" is not dotted numbers"},
      {"bad url", entry("linux-amd64", "1.4", "http://[::1"), base, "manifest launcher entry linux-amd64: parse "},
      {"bad manifest address", entry("linux-amd64", "1.4"), "http://[::1", "parse "},
  };
  // Faults in the entry are prefixed with its platform, while an unreadable manifest address is
  // not. Only the start of the message is compared, because the url parser's own wording follows
  // "parse ".
  for (const auto& c : failing) {
    auto r = Check(c.base, c.doc, "1.3.1", "linux-amd64");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
  }
  // An invalid entry of another platform is not this launcher's business.
  auto other = Check(base, entry("windows-amd64", "V1"), "1.3.1", "linux-amd64");
  // "V1" would be refused if it were read as a version, so success shows that only the requested
  // platform's entry is judged.
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  // The running version unreadable: the comparison's error.
  auto cur = Check(base, entry("linux-amd64", "1.4"), "dev", "linux-amd64");
  // This error carries no manifest prefix, because the fault lies in the running version and not
  // in the entry.
  ASSERT_FALSE(cur);
  EXPECT_EQ(cur.error().Message(), "version \"dev\" is not dotted numbers");
}

}  // namespace
}  // namespace ovl::selfupdate
