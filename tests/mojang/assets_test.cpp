#include "mojang/assets.h"

#include <gtest/gtest.h>

#include "base/endpoints.h"
#include "mojang/library.h"

namespace ovl::mojang {
namespace {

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
  EXPECT_EQ(index->Objects.size(), 7u);

  const std::string dir = "/g/assets";
  auto files = index->Files(dir);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Hash, "00aa000000000000000000000000000000000011");
  EXPECT_EQ(files[1].Hash, "7a0000000000000000000000000000000000beef");
  EXPECT_EQ(files[2].Hash, "ffee0000000000000000000000000000000000aa");
  EXPECT_EQ(files[1].Size, 30);
  EXPECT_EQ(files[0].Path, JoinPath(dir, "objects/00/00aa000000000000000000000000000000000011"));
  EXPECT_EQ(index->Files(dir), files);  // same list on every call
}

TEST(AssetIndex, ObjectPathAndURL) {
  AssetObject o{"7a0000000000000000000000000000000000beef", 1};
  EXPECT_EQ(o.ObjectPath(), "7a/7a0000000000000000000000000000000000beef");
  std::string root = GetEndpoints().mojangResources;
  if (root.back() != '/') root += '/';
  EXPECT_EQ(o.URL(), root + "7a/7a0000000000000000000000000000000000beef");
  AssetFile f{o, "/x"};
  EXPECT_EQ(f.URL(), o.URL());
}

TEST(AssetIndex, RoundTripAndErrors) {
  auto index = ParseAssetIndex(kIndex);
  ASSERT_TRUE(index);
  auto again = ParseAssetIndex(EncodeAssetIndex(*index));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *index);
  EXPECT_EQ(EncodeAssetIndex(AssetIndex{}), "{\n  \"objects\": {}\n}");

  EXPECT_FALSE(ParseAssetIndex(R"({"objects": []})"));
  EXPECT_FALSE(ParseAssetIndex(R"({"objects": {"a": {"hash": 5}}})"));
  EXPECT_FALSE(ParseAssetIndex(R"({"virtual": "yes"})"));
}

}  // namespace
}  // namespace ovl::mojang
