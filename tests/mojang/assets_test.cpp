/*
 * Checks how an asset index is parsed, encoded and turned into a list of files to fetch. An index
 * keeps its objects by name; Files reduces them to one entry per usable hash, and the hash
 * determines both the local path and the URL. The last test compares two ways of parsing the same
 * document.
 */
#include "mojang/assets.h"

#include <gtest/gtest.h>

#include "base/endpoints.h"
#include "mojang/library.h"

namespace ovl::mojang {
namespace {

// Two names share one hash, and three hashes are unusable: one too short, one empty and one that
// would climb out of the assets directory. That leaves 7 - 1 - 3 = 3 files.
const char* kIndex = R"({
  "objects": {
    "minecraft/sounds/a.ogg": {"hash": "ffee0000000000000000000000000000000000aa", "size": 10},
    "minecraft/lang/en_us.json": {"hash": "00aa000000000000000000000000000000000011", "size": 20},
    "icons/icon_16x16.png": {"hash": "7a0000000000000000000000000000000000beef", "size": 30},
    "copy/of/icon.png": {"hash": "7a0000000000000000000000000000000000beef", "size": 30},
    "short": {"hash": "a", "size": 1},
    "empty": {"hash": "", "size": 1},
    "climbing": {"hash": "../../../../etc/passwd", "size": 1}
  },
  "map_to_resources": true
})";

TEST(AssetIndex, FilesOnePerHashSorted) {
  auto index = ParseAssetIndex(kIndex);
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_TRUE(index->MapToResources);
  EXPECT_FALSE(index->Virtual);
  // Parsing keeps the entries with unusable hashes; they are dropped only when Files builds its
  // list.
  EXPECT_EQ(index->Objects.size(), 7u);

  const std::string dir = "/g/assets";
  auto files = index->Files(dir);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Hash, "00aa000000000000000000000000000000000011");
  EXPECT_EQ(files[1].Hash, "7a0000000000000000000000000000000000beef");
  EXPECT_EQ(files[2].Hash, "ffee0000000000000000000000000000000000aa");
  EXPECT_EQ(files[1].Size, 30);
  // The first two characters of the hash name the subdirectory, here "00".
  EXPECT_EQ(files[0].Path, JoinPath(dir, "objects/00/00aa000000000000000000000000000000000011"));
  EXPECT_EQ(index->Files(dir), files);  // same list on every call
}

TEST(AssetIndex, ObjectPathAndURL) {
  AssetObject o{"7a0000000000000000000000000000000000beef", 1};
  EXPECT_EQ(o.ObjectPath(), "7a/7a0000000000000000000000000000000000beef");
  std::string root = GetEndpoints().mojangResources;
  // The configured address may or may not end in a slash, and the expected URL needs exactly one.
  if (root.back() != '/') root += '/';
  EXPECT_EQ(o.URL(), root + "7a/7a0000000000000000000000000000000000beef");
  // The local path has no influence on the URL, which comes from the hash alone.
  AssetFile f{o, "/x"};
  EXPECT_EQ(f.URL(), o.URL());
}

TEST(AssetIndex, RoundTripAndErrors) {
  auto index = ParseAssetIndex(kIndex);
  ASSERT_TRUE(index);
  auto again = ParseAssetIndex(EncodeAssetIndex(*index));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *index);
  // Flags that are false are left out, while an empty object list is still written.
  EXPECT_EQ(EncodeAssetIndex(AssetIndex{}), "{\n  \"objects\": {}\n}");

  EXPECT_FALSE(ParseAssetIndex(R"({"objects": []})"));
  EXPECT_FALSE(ParseAssetIndex(R"({"objects": {"a": {"hash": 5}}})"));
  EXPECT_FALSE(ParseAssetIndex(R"({"virtual": "yes"})"));
}

TEST(ParseAssetIndex, QuickAndFullDecodersAgree) {
  const std::string o = R"({"hash": "ffee0000000000000000000000000000000000aa", "size": 10})";
  // The cases cover what a short cut could easily treat differently: nulls, repeated and escaped
  // keys, other letter case, a trailing comma, and numbers too large or too small for a double in
  // members that are skipped.
  const std::string cases[] = {
      kIndex,
      R"({"objects": {"a": )" + o + R"(, "b": {"hash": null, "size": null, "other": [1e5]}}, "virtual": true})",
      R"({"objects": null, "map_to_resources": null})",
      R"({"objects": {"a": )" + o + R"(, "a": {"hash": "00", "size": 1}}})",
      R"({"objects": {"\u0061": )" + o + "}}",
      R"({"objects": {"a": null}})",
      R"({"objects": {"a": {"hash": "00", "size": 1.0}}})",
      R"({"objects": {"a": {"hash": "00", "size": "1"}}})",
      R"({"Objects": {"a": )" + o + "}}",
      R"({"objects": {"a": )" + o + "}, }",
      // A number past a double's range, where it is only skipped: refused by both.
      R"({"gbjects": {"a": )" + o +
          R"(, "b": {"ha": null, "hashother": [5e5000000000000000000000000]}}, "virtual": true})",
      R"({"objects": {"a": {"hash": "00", "size": 1, "x": -1.5e309}}})",
      R"({"objects": {"a": {"hash": "00", "size": 1, "x": 1)" + std::string(400, '0') + "}}}",
      R"({"objects": {"a": {"hash": "00", "size": 1, "x": 1e-400}}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string full = text;
    // Puts an escaped key, which reads as "z", in front of the first member. The test counts on it
    // to send this copy through the full decoder, and since the index has no such member the
    // result must not change.
    full.insert(full.find('{') + 1, R"("\u007a": 0, )");
    auto quick = ParseAssetIndex(text);
    auto slow = ParseAssetIndex(full);
    ASSERT_EQ(quick.has_value(), slow.has_value());
    // Both must accept or both refuse. Messages are compared only for errors other than invalid
    // JSON, as the added key shifts the position of everything after it.
    if (quick) {
      EXPECT_TRUE(*quick == *slow);
    } else if (quick.error().Message().find("invalid JSON") == std::string::npos) {
      EXPECT_EQ(quick.error().Message(), slow.error().Message());
    }
  }
  // Depends on the order of the table: the second case is the one that sets "virtual" and has an
  // object with null members beside "a".
  auto index = ParseAssetIndex(cases[1]);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->Virtual);
  EXPECT_EQ(index->Objects.at("a").Size, 10);
}

}  // namespace
}  // namespace ovl::mojang
