#include "base/url.h"

#include <gtest/gtest.h>

namespace ovl::url {
namespace {

struct resolveCase {
  const char* ref;
  const char* want;
};

// RFC 3986 section 5.4: every normal and abnormal example against its base.
const resolveCase kRFCExamples[] = {
    // 5.4.1 normal examples
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    // 5.4.2 abnormal examples
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(URL, ResolvesEveryRFCExample) {
  auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base) << base.error().Message();
  for (const auto& c : kRFCExamples) {
    auto ref = Parse(c.ref);
    ASSERT_TRUE(ref) << c.ref << ": " << ref.error().Message();
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << "reference " << c.ref;
  }
}

TEST(URL, ParsesComponents) {
  auto u = Parse("HTTPS://user:pw@Example.com:8443/p/a%20b;x?q=1&r#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_TRUE(u->HasAuthority);
  EXPECT_EQ(u->UserInfo, "user:pw");
  EXPECT_EQ(u->Host, "Example.com");
  EXPECT_EQ(u->Port, "8443");
  EXPECT_EQ(u->Path, "/p/a%20b;x");
  EXPECT_EQ(u->Query, "q=1&r");
  EXPECT_EQ(u->Fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:pw@Example.com:8443/p/a%20b;x?q=1&r#frag");
}

TEST(URL, HostForms) {
  struct {
    const char* in;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"http://[::1]:8080/x", "::1", "8080"}, {"http://[fe80::1%25eth0]/", "fe80::1%eth0", ""},
      {"http://127.0.0.1/", "127.0.0.1", ""}, {"http://localhost:/", "localhost", ""},
      {"https:///only/path", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port, c.port) << c.in;
    EXPECT_EQ(u->String(), c.in);
  }
  auto opaque = Parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->HasAuthority);
  EXPECT_EQ(opaque->Path, "someone@example.com");
}

TEST(URL, RefusesMalformedText) {
  struct {
    const char* in;
    const char* msg;
  } cases[] = {
      {"http://a/b\tc", "parse \"http://a/b\\tc\": net/url: invalid control character in URL"},
      {"http://a/%zz", "parse \"http://a/%zz\": invalid URL escape \"%zz\""},
      {"http://a/x%4", "parse \"http://a/x%4\": invalid URL escape \"%4\""},
      {"http://a:80x/", "parse \"http://a:80x/\": invalid port \":80x\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[zz::1]/", "parse \"http://[zz::1]/\": invalid IP-literal \"[zz::1]\" in host"},
      {":nothing", "parse \":nothing\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().Message(), c.msg);
  }
}

TEST(URL, RemoveDotSegments) {
  EXPECT_EQ(RemoveDotSegments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(RemoveDotSegments("mid/content=5/../6"), "mid/6");
  EXPECT_EQ(RemoveDotSegments("/.."), "/");
  EXPECT_EQ(RemoveDotSegments("../a"), "a");
}

TEST(URL, ResolvesAgainstOtherBases) {
  struct {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://a", "g", "http://a/g"},
      // A base path with dot segments comes back cleaned, as from any other reference, so the
      // result is a fixed point of resolution against that base.
      {"https:ht/./tps:", "", "https:ht/tps:"},
      {"http://a/b/../c?q", "#f", "http://a/c?q#f"},
      {"http://a/b/./c/..", "?y", "http://a/b/?y"},
  };
  for (const auto& c : cases) {
    auto base = Parse(c.base);
    auto ref = Parse(c.ref);
    ASSERT_TRUE(base && ref) << c.base << " " << c.ref;
    auto got = base->ResolveReference(*ref);
    EXPECT_EQ(got.String(), c.want) << c.base << " + " << c.ref;
    auto again = Parse(got.String());
    ASSERT_TRUE(again);
    EXPECT_EQ(base->ResolveReference(*again).String(), c.want) << c.base << " + " << c.ref;
  }
}

TEST(RedactedTest, HidesOnlyThePassword) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {
      {"https://user:secret@host/x", "https://user:xxxxx@host/x"},
      {"https://user:secret@host:8443/x?a=b#f", "https://user:xxxxx@host:8443/x?a=b#f"},
      {"https://user:secret@host", "https://user:xxxxx@host"},
      {"http://user:@host/", "http://user:xxxxx@host/"},          // an empty password is still one
      {"https://user:p@ss:w@rd@host/x", "https://user:xxxxx@host/x"},  // the last "@" ends it
      {"https://user:s%40cret@[::1]:80/", "https://user:xxxxx@[::1]:80/"},
      {"//user:secret@host/x", "//user:xxxxx@host/x"},
      {"https://user@host/x", "https://user@host/x"},  // no password
      {"https://host/x?next=a:b@c", "https://host/x?next=a:b@c"},  // not in the authority
      {"https://host/p:q@r", "https://host/p:q@r"},
      {"not a url", "not a url"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(Redacted(r.in), r.want) << r.in;
}

TEST(RedactedTest, ParseErrorsDoNotShowThePassword) {
  auto u = Parse("https://user:secret@host:bad/x");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message().find("secret"), std::string::npos) << u.error().Message();
  EXPECT_NE(u.error().Message().find("user:xxxxx@"), std::string::npos) << u.error().Message();
}

}  // namespace
}  // namespace ovl::url

namespace ovl::url {
namespace {

TEST(QueryEscape, FormEncodesOneValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Alice_9-.~", "Alice_9-.~"},
      {"a b&c=d", "a+b%26c%3Dd"},
      {"ö/?#%+", "%C3%B6%2F%3F%23%25%2B"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

TEST(PathEscape, KeepsOneSegmentOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"0a1b-2c", "0a1b-2c"},
      {"a b", "a%20b"},
      {"$&+:=@", "$&+:=@"},
      {"../x/y?z#", "..%2Fx%2Fy%3Fz%23"},
      {"ö%", "%C3%B6%25"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathEscape(in), want) << in;
}

TEST(LocalHost, AddressTable) {
  struct {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", false},
      {"my.localhost", false},
      {"127.255.0.1", true},
      {"126.0.0.1", false},
      {"10.0.0.0", true},
      {"11.0.0.1", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.0.1", true},
      {"192.168.255.1", true},
      {"192.169.0.1", false},
      {"169.254.0.1", true},
      {"169.253.0.1", false},
      {"127.0.0.01", false},  // leading zeros are not a literal address
      {"127.0.0", false},
      {"127.0.0.1.1", false},
      {"256.0.0.1", false},
      {"127.0.0.1%eth0", false},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::", false},
      {"::2", false},
      {"fc00::1", true},
      {"fdff:ffff::", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fe80::1%eth0", true},
      {"fe80::1%", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:1.1.1.1", false},
      {"2001:db8::1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"12345::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalHost(c.host), c.local) << c.host;
}

}  // namespace
}  // namespace ovl::url
