/*
 * Checks what Fetch makes of a manifest URL, against a local test server that each test fills
 * first. Good content must come back both parsed and as raw bytes. Failures must stay
 * distinguishable by type: a download that fails carries the downloader's error, while content
 * that arrives but is refused carries InvalidError.
 */
#include <gtest/gtest.h>

#include "download/download.h"
#include "pack/manifest.h"
#include "packserver.h"

namespace ovl::pack {
namespace {

class FetchTest : public ::testing::Test {
 protected:
  testing::PackServer server;
  // A single attempt means no retries, so the request count at the end of a test equals the number
  // of downloads tried.
  download::Downloader dl{download::Options{.Retry = {.Attempts = 1}}};
};

TEST_F(FetchTest, ReturnsManifestAndRawBytes) {
  // The text ends in a space after the closing brace, which rebuilding the JSON from parsed values
  // would lose.
  std::string raw = R"({"format":1,"pack_version":"3.1","files":[{"path":"mods/a.jar","sha512":")" +
                    std::string(128, 'a') + R"(","size":1,"url":"a.jar"}]} )";
  server.Put("manifest.json", raw);
  auto r = Fetch(Context(), dl, server.URL("manifest.json"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Raw, raw);
  EXPECT_EQ(r->Manifest.PackVersion, "3.1");
  ASSERT_EQ(r->Manifest.Files.size(), 1u);
}

TEST_F(FetchTest, TellsUnreachableFromInvalid) {
  server.Put("broken.json", "{\"format\": 1, ");
  server.Put("newer.json", R"({"format": 2})");
  server.Put("missing.json", "{}");
  // Were the status ignored, the body {} would be refused as InvalidError for lack of a format.
  server.FailWith("missing.json", 404);

  auto missing = Fetch(Context(), dl, server.URL("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_NE(as<download::StatusError>(missing.error()), nullptr) << missing.error().Message();
  EXPECT_EQ(as<InvalidError>(missing.error()), nullptr);

  auto broken = Fetch(Context(), dl, server.URL("broken.json"));
  ASSERT_FALSE(broken);
  auto* inv = as<InvalidError>(broken.error());
  ASSERT_NE(inv, nullptr);
  EXPECT_TRUE(broken.error().Message().starts_with("manifest: invalid JSON: ")) << broken.error().Message();
  EXPECT_EQ(inv->Err.Message(), broken.error().Message());

  auto newer = Fetch(Context(), dl, server.URL("newer.json"));
  ASSERT_FALSE(newer);
  ASSERT_NE(as<InvalidError>(newer.error()), nullptr);
  EXPECT_EQ(newer.error().Message(),
            "manifest: format 2 needs a newer launcher (this one reads format 1); please update the launcher");

  auto none = Fetch(Context(), dl, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no manifest URL configured");
  // One request each for missing, broken and newer; the empty URL fails before any is sent.
  EXPECT_EQ(server.AllRequests(), 3);
}

}  // namespace
}  // namespace ovl::pack
