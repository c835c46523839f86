/*
 * Checks CheckSecureURL from both sides, with one table of addresses it must let through and one
 * of addresses it must refuse with an exact message and error kind.
 */
#include "launcher/secure.h"

#include <gtest/gtest.h>

namespace ovl::launcher {
namespace {

TEST(CheckSecureURL, AcceptsHttpsAndLocalHttp) {
  const char* ok[] = {
      "https://pack.example.com/manifest.json",
      "HTTPS://pack.example.com/",
      "http://localhost/x",
      "http://LocalHost:8080/x",
      "http://127.0.0.1:8080/manifest.json",
      "http://[::1]:9000/",
      "http://192.168.1.20/",
      "http://10.1.2.3/",
      "http://172.16.0.1/",
      "http://172.31.255.254/",
      "http://169.254.10.1/",
      "http://[::ffff:192.168.0.7]/",
      "http://[fd12:3456::1]/",
      "http://[fe80::1%25eth0]:25565/",
  };
  for (const char* u : ok) EXPECT_TRUE(CheckSecureURL("pack manifest URL", u)) << u;
}

TEST(CheckSecureURL, RefusesWithMessages) {
  // insecure tells whether the error must match ErrInsecureURL. An address without a host, or one
  // that does not parse, is refused too but must not match it.
  struct {
    const char* url;
    const char* msg;
    bool insecure;
  } cases[] = {
      {"http://example.com/m.json",
       "insecure URL: the pack manifest URL http://example.com/m.json uses plain http; servers outside this machine "
       "and the local network must use https",
       true},
      {"http://8.8.8.8/",
       "insecure URL: the pack manifest URL http://8.8.8.8/ uses plain http; servers outside this machine and the "
       "local network must use https",
       true},
      {"http://172.32.0.1/",
       "insecure URL: the pack manifest URL http://172.32.0.1/ uses plain http; servers outside this machine and the "
       "local network must use https",
       true},
      {"http://evil.localhost/",
       "insecure URL: the pack manifest URL http://evil.localhost/ uses plain http; servers outside this machine and "
       "the local network must use https",
       true},
      {"http://[::ffff:8.8.8.8]/",
       "insecure URL: the pack manifest URL http://[::ffff:8.8.8.8]/ uses plain http; servers outside this machine "
       "and the local network must use https",
       true},
      {"ftp://example.com/", "insecure URL: the pack manifest URL \"ftp://example.com/\" must be an https URL", true},
      {"example.com/manifest.json",
       "insecure URL: the pack manifest URL \"example.com/manifest.json\" must be an https URL", true},
      {"https:///manifest.json", "pack manifest URL \"https:///manifest.json\" has no host", false},
      {"https://a b/",
       "pack manifest URL \"https://a b/\": parse \"https://a b/\": invalid character \" \" in host name", false},
  };
  for (const auto& c : cases) {
    auto r = CheckSecureURL("pack manifest URL", c.url);
    // The assertion ends the test at the first accepted address, because r.error() below needs a
    // failed result.
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.msg);
    EXPECT_EQ(is(r.error(), ErrInsecureURL), c.insecure) << c.url;
  }
}

}  // namespace
}  // namespace ovl::launcher
