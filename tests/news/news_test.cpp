// The news feed reader: the accepted shapes and key names, numbers as text, the summary cut, links
// resolved against the feed and limited to http and https, and fetching from the test world.
#include "news/news.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "download/retry.h"
#include "loopback/server.h"
#include "net/http.h"
#include "world/news_side.h"

namespace ovl::news {
namespace {

using json::Json;

constexpr const char* kFeed = "https://news.example.test/feeds/main.json";

std::vector<Item> mustParse(const std::string& body, std::string_view feedURL = kFeed) {
  auto r = Parse(body, feedURL);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::vector<Item>{};
}

std::vector<std::string> titles(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& i : items) out.push_back(i.Title);
  return out;
}

struct shapeCase {
  const char* name;
  const char* body;
  std::vector<std::string> want;
};

TEST(ParseTest, AcceptsAListOrAnObjectHoldingOneUnderTheFirstListKey) {
  const shapeCase cases[] = {
      {"top-level list in order", R"([{"title": "one"}, {"title": "two"}])", {"one", "two"}},
      {"items", R"({"items": [{"title": "a"}]})", {"a"}},
      {"news", R"({"news": [{"title": "b"}]})", {"b"}},
      {"posts", R"({"posts": [{"title": "c"}]})", {"c"}},
      {"entries", R"({"entries": [{"title": "d"}]})", {"d"}},
      {"items before news", R"({"news": [{"title": "n"}], "items": [{"title": "i"}]})", {"i"}},
      {"news before posts", R"({"posts": [{"title": "p"}], "news": [{"title": "n"}]})", {"n"}},
      {"posts before entries", R"({"entries": [{"title": "e"}], "posts": [{"title": "p"}]})", {"p"}},
      {"items not a list", R"({"items": "soon", "news": [{"title": "n"}]})", {"n"}},
      {"items an object", R"({"items": {"title": "x"}, "entries": [{"title": "e"}]})", {"e"}},
      {"items null", R"({"items": null, "posts": [{"title": "p"}]})", {"p"}},
      {"empty items list wins", R"({"items": [], "news": [{"title": "n"}]})", {}},
      {"no list key", R"({"data": [{"title": "x"}], "Items": [{"title": "y"}]})", {}},
      {"no list at all", R"({"items": "none", "news": 3})", {}},
      {"empty object", "{}", {}},
      {"number", "42", {}},
      {"text", R"("news")", {}},
      {"null", "null", {}},
      {"bool", "true", {}},
      {"entries of other kinds skipped",
       R"([1, "two", null, true, [{"title": "nested"}], {"title": "kept"}, {"title": "also"}])",
       {"kept", "also"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.body, kFeed);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(titles(*r), c.want);
  }
}

struct fieldCase {
  const char* name;
  std::string Item::*field;
  std::vector<std::string> keys;
  bool link;
};

// Each key of a field is taken when every key before it holds something unusable, and wins over
// every key after it.
TEST(ParseTest, EachFieldTakesTheFirstUsableKeyInOrder) {
  const fieldCase fields[] = {
      {"title", &Item::Title, {"title", "headline", "name"}, false},
      {"summary", &Item::Summary, {"summary", "excerpt", "description", "body", "content", "text"}, false},
      {"url", &Item::URL, {"url", "link", "href"}, true},
      {"image", &Item::Image, {"image", "image_url", "imageUrl", "thumbnail", "cover"}, true},
      {"date", &Item::Date, {"date", "published_at", "publishedAt", "created_at", "createdAt", "published"}, false},
      {"tag", &Item::Tag, {"tag", "category", "kind", "type"}, false},
  };
  const Json unusable[] = {"", false, nullptr, Json::object({{"title", "x"}}), Json::array({"x"}), true};
  for (const auto& f : fields) {
    auto value = [&](size_t i) { return f.link ? "https://cdn.example.test/" + f.keys[i] : "value of " + f.keys[i]; };
    for (size_t i = 0; i < f.keys.size(); ++i) {
      SCOPED_TRACE(std::string(f.name) + " from " + f.keys[i]);
      Json entry = Json::object();
      if (f.field != &Item::Title) entry["title"] = "T";
      for (size_t j = 0; j < i; ++j) entry[f.keys[j]] = unusable[j % std::size(unusable)];
      for (size_t j = i; j < f.keys.size(); ++j) entry[f.keys[j]] = value(j);
      auto items = mustParse(Json::array({entry}).dump());
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].*f.field, value(i));
    }
    SCOPED_TRACE(std::string(f.name) + " from nothing usable");
    Json entry = Json::object();
    if (f.field != &Item::Title) entry["title"] = "T";
    for (size_t j = 0; j < f.keys.size(); ++j) entry[f.keys[j]] = unusable[j % std::size(unusable)];
    auto items = mustParse(Json::array({entry}).dump());
    if (f.field == &Item::Title) {
      EXPECT_TRUE(items.empty());
    } else {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].*f.field, "");
    }
  }
}

TEST(ParseTest, KeysAreMatchedExactly) {
  auto items = mustParse(R"([{"Title": "upper", "name": "lower", "URL": "https://a.test/", "Tag": "t"}])");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (Item{.Title = "lower"}));
}

TEST(ParseTest, TitleFallsBackToHeadlineAndOverAnEmptyTitleToName) {
  auto items = mustParse(R"([{"headline": "From headline"}, {"title": "", "name": "From name"}])");
  EXPECT_EQ(titles(items), (std::vector<std::string>{"From headline", "From name"}));
}

TEST(ParseTest, EntriesWithoutTitleAreDropped) {
  auto items = mustParse(R"({"items": [
      {"summary": "no title key", "url": "https://a.test/"},
      {"title": "", "headline": "", "name": ""},
      {"title": null, "headline": false, "name": {"text": "x"}},
      {"title": ["x"]},
      {"title": "  "},
      {"title": 7}
  ]})");
  // White space and numbers are titles: nothing but emptiness drops an entry.
  EXPECT_EQ(titles(items), (std::vector<std::string>{"  ", "7"}));

  auto none = Parse(R"([{"summary": "a"}, {"tag": "b"}, {}])", kFeed);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(ParseTest, TitleAndOtherFieldsAreNotTrimmed) {
  auto items = mustParse(R"([{"title": " T ", "date": " 2025 ", "tag": "\tnews\n", "summary": " s "}])");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (Item{.Title = " T ", .Summary = "s", .Date = " 2025 ", .Tag = "\tnews\n"}));
}

struct numberCase {
  const char* json;
  const char* want;
};

TEST(PickTest, WritesNumbersInTheirShortestFormWithAnExponentOutsideOneTenThousandthToAMillion) {
  const numberCase cases[] = {
      {"42", "42"},
      {"0.5", "0.5"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"1700000000", "1.7e+09"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"0.000123", "0.000123"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"100", "100"},
      {"123456.7", "123456.7"},
      {"0.1", "0.1"},
      {"-2.5", "-2.5"},
      {"-1234567", "-1.234567e+06"},
      {"0", "0"},
      {"0.0", "0"},
      {"-0.0", "-0"},
      {"2.50", "2.5"},
      {"1e2", "100"},
      {"1.5e300", "1.5e+300"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"9007199254740993", "9.007199254740992e+15"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      {"-9223372036854775808", "-9.223372036854776e+18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::Parse(std::string(R"({"date": )") + c.json + "}");
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(pick(*v, {"date"}), c.want);
  }
}

TEST(PickTest, PassesOverUnusableValuesAndGivesEmptyTextWhenNoneQualifies) {
  Json entry = {{"a", ""}, {"b", true},  {"c", nullptr}, {"d", Json::object()}, {"e", Json::array({1})},
                {"f", 0},  {"g", "text"}};
  EXPECT_EQ(pick(entry, {"missing", "a", "b", "c", "d", "e", "f", "g"}), "0");
  EXPECT_EQ(pick(entry, {"a", "b", "g", "f"}), "text");
  EXPECT_EQ(pick(entry, {"missing", "a", "b", "c", "d", "e"}), "");
  EXPECT_EQ(pick(entry, {}), "");
  EXPECT_EQ(pick(Json::array({"x"}), {"0"}), "");
}

TEST(ParseTest, NumbersBecomeTheirShortestTextAndNumericDatesADate) {
  auto items = mustParse(R"([{"title": 1.5, "date": 1700000000, "tag": 3, "summary": 0.00001}])");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (Item{.Title = "1.5", .Summary = "1e-05", .Date = "2023-11-14T22:13:20Z", .Tag = "3"}));

  const std::pair<std::string, std::string> dates[] = {
      {R"("date": 1700000000.75)", "2023-11-14T22:13:20Z"},
      {R"("date": 1700000000123)", "2023-11-14T22:13:20Z"},  // milliseconds
      {R"("published_at": 951782400)", "2000-02-29T00:00:00Z"},
      {R"("date": 20250229)", "2.0250229e+07"},  // no such day
      {R"("date": 20240229)", "2024-02-29"},
      {R"("date": 2025)", "2025"},  // too early for a time
      {R"("date": 99999999.5)", "9.99999995e+07"},
      {R"("date": "", "createdAt": 1704067199)", "2023-12-31T23:59:59Z"},
      {R"("date": "1 May 2025")", "1 May 2025"},
  };
  for (const auto& [field, want] : dates) {
    auto got = mustParse(R"([{"title": "t", )" + field + "}]");
    ASSERT_EQ(got.size(), 1u) << field;
    EXPECT_EQ(got[0].Date, want) << field;
  }
}

// n code points cycling through one-, two-, three- and four-byte characters.
std::string mixed(size_t n) {
  const char* chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  std::string s;
  for (size_t i = 0; i < n; ++i) s += chars[i % 4];
  return s;
}

std::string summaryOf(const std::string& summary) {
  auto items = mustParse(Json::array({{{"title", "T"}, {"summary", summary}}}).dump());
  return items.size() == 1 ? items[0].Summary : "<no item>";
}

TEST(ParseTest, SummaryIsCutAtFourHundredCodePointsThenTrimmed) {
  struct summaryCase {
    const char* name;
    std::string in, want;
  };
  const std::string x396(396, 'x');
  const summaryCase cases[] = {
      {"401 multi-byte", mixed(401), mixed(397) + "..."},
      {"400 multi-byte kept whole", mixed(400), mixed(400)},
      {"399 kept whole", mixed(399), mixed(399)},
      {"long ASCII", std::string(1000, 'y'), std::string(397, 'y') + "..."},
      {"short trimmed", "  short news \t\n", "short news"},
      {"Unicode white space trimmed", "\xc2\xa0\xe3\x80\x80 news \xe2\x80\x83\xe2\x80\xa8", "news"},
      {"leading space counts towards the cut", " " + x396 + "zzzz", x396 + "..."},
      {"spaces before the cut stay inside", x396 + "        ", x396 + " ..."},
      {"400 with trailing spaces trimmed after", x396 + "    ", x396},
      {"only white space", " \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summaryOf(c.in), c.want);
  }
  EXPECT_EQ(summaryOf(mixed(401)).size(), mixed(397).size() + 3);
}

struct linkCase {
  const char* link;
  const char* want;
};

TEST(ParseTest, LinksAndImagesAreResolvedAgainstTheFeedAndOnlyWebURLsKept) {
  const linkCase cases[] = {
      {"post/1.html", "https://news.example.test/feeds/post/1.html"},
      {"./post/2.html", "https://news.example.test/feeds/post/2.html"},
      {"/p/3", "https://news.example.test/p/3"},
      {"../img/a.png", "https://news.example.test/img/a.png"},
      {"../../../../b.png", "https://news.example.test/b.png"},
      {"?page=2", "https://news.example.test/feeds/main.json?page=2"},
      {"#top", "https://news.example.test/feeds/main.json#top"},
      {"//cdn.example.test/x.png", "https://cdn.example.test/x.png"},
      {"http://other.test/a/../b", "http://other.test/b"},
      {"HTTPS://Other.test/c", "https://Other.test/c"},
      {"mailto:staff@example.test", ""},
      {"javascript:alert(1)", ""},
      {"data:image/png;base64,AAAA", ""},
      {"ftp://files.example.test/f", ""},
      {"http:relative", ""},
      {"https://bad host/x", ""},
      {"https://example.test/%zz", ""},
  };
  Json entries = Json::array();
  for (const auto& c : cases) entries.push_back({{"title", c.link}, {"link", c.link}, {"thumbnail", c.link}});
  auto items = mustParse(Json{{"posts", entries}}.dump());
  ASSERT_EQ(items.size(), std::size(cases));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(cases[i].link);
    EXPECT_EQ(items[i].URL, cases[i].want);
    EXPECT_EQ(items[i].Image, cases[i].want);
  }
}

TEST(ParseTest, WithoutAnAbsoluteFeedURLOnlyAbsoluteLinksSurvive) {
  const std::string body = R"([{"title": "rel", "url": "a.html", "image": "/b.png"},
                              {"title": "abs", "url": "https://a.test/x", "image": "http://b.test/y.png"}])";
  for (const char* feed : {"", "https://bad host/feed.json", "feeds/main.json", "%zz"}) {
    SCOPED_TRACE(feed);
    auto items = mustParse(body, feed);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], (Item{.Title = "rel"}));
    EXPECT_EQ(items[1], (Item{.Title = "abs", .URL = "https://a.test/x", .Image = "http://b.test/y.png"}));
  }
}

TEST(WebURLTest, KeepsOnlyAbsoluteHttpAndHttpsURLsWithAHost) {
  const linkCase cases[] = {
      {"https://example.test/a?b=c#d", "https://example.test/a?b=c#d"},
      {"http://example.test", "http://example.test"},
      {"HTTPS://Example.test/X", "HTTPS://Example.test/X"},
      {"hTtP://example.test:8080/", "hTtP://example.test:8080/"},
      {"https://[::1]:8443/news", "https://[::1]:8443/news"},
      {"https://user@example.test/", "https://user@example.test/"},
      {"javascript:alert(1)", ""},
      {"JAVASCRIPT:alert(document.cookie)", ""},
      {"javascript://example.test/%0aalert(1)", ""},
      {"data:text/html,<script>alert(1)</script>", ""},
      {"data:image/png;base64,iVBORw0KGgo=", ""},
      {"vbscript:msgbox(1)", ""},
      {"file:///etc/passwd", ""},
      {"mailto:staff@example.test", ""},
      {"ftp://example.test/", ""},
      {"https:///path", ""},
      {"http://:80/", ""},
      {"https:example.test", ""},
      {"//example.test/a", ""},
      {"/news/a.html", ""},
      {"a.html", ""},
      {"", ""},
      {" https://example.test/", ""},
      {"https://example.test/\n", ""},
      {"https://exa mple.test/", ""},
      {"https://example.test/%zz", ""},
      {"https://[::1/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(WebURL(c.link), c.want);
  }
}

TEST(ParseTest, BytesThatAreNotJSONFailWithTheDecodingError) {
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      R"({"items": [})",
      "<!doctype html><title>News</title>",
      R"([{"title": "a"}] trailing)",
      "\xff\xfe[]",
      R"(["\ud800"])",
      "[1e400]",
      "[\"a\xc3\"]",
      deep,
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body.substr(0, 40));
    auto r = Parse(body, kFeed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("news: invalid JSON: ")) << r.error().Message();
    EXPECT_EQ(r.error().Unwrap().size(), 1u);
  }
}

TEST(ParseTest, NestingUpToTheLimitIsStillRead) {
  const std::string deep = "[" + std::string(9999, '[') + std::string(9999, ']') + R"(, {"title": "[{\"]"}])";
  auto items = mustParse(deep);
  EXPECT_EQ(titles(items), (std::vector<std::string>{"[{\"]"}));
}

TEST(ItemTest, PageFormHasEveryKeyInOrder) {
  EXPECT_EQ(json::Dump(ToJSON(Item{.Title = "T"}), -1),
            R"({"title":"T","summary":"","url":"","image":"","date":"","tag":""})");
  Item full{
      .Title = "t", .Summary = "s", .URL = "https://u.test/", .Image = "https://i.test/", .Date = "d", .Tag = "g"};
  EXPECT_EQ(json::Dump(ToJSON(std::vector<Item>{full, full}), -1),
            R"([{"title":"t","summary":"s","url":"https://u.test/","image":"https://i.test/","date":"d","tag":"g"},)"
            R"({"title":"t","summary":"s","url":"https://u.test/","image":"https://i.test/","date":"d","tag":"g"}])");
  EXPECT_EQ(json::Dump(ToJSON(std::vector<Item>{}), -1), "[]");
}

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() : side_(testbed::NewsSide::Add(https_)) {
    net::Options o = net::LauncherOptions();
    o.CABundle = https_.CAFile();
    dl_ = std::make_unique<download::Downloader>(
        download::Options{.Client = std::make_shared<net::Client>(o), .Retry = {.Attempts = 2}});
  }
  std::string at(const std::string& path) const { return https_.URL(path); }

  testbed::Server https_{testbed::Server::Options{.TLS = true}};
  std::unique_ptr<testbed::NewsSide> side_;
  std::unique_ptr<download::Downloader> dl_;
};

TEST_F(FetchTest, ReadsTheObjectFeedWithLinksOnTheFeedsHost) {
  auto items = Fetch(Context(), *dl_, side_->FeedURL());
  ASSERT_TRUE(items) << items.error().Message();
  const std::vector<Item> want = {
      {.Title = "Season three is open",
       .Summary = "A new map, new quests and a fresh economy.",
       .URL = at("/news/season-three.html"),
       .Image = at("/news/img/season-three.png"),
       .Date = "2025-03-01",
       .Tag = "update"},
      {.Title = "Maintenance on Sunday",
       .Summary = "The server is down from 06:00 to 08:00 UTC.",
       .URL = at("/news/maintenance.html?day=sunday#when"),
       .Image = at("/news/img/maintenance.png"),
       .Date = "2023-11-14T22:13:20Z",
       .Tag = "notice"},
      {.Title = "Write to the staff", .Tag = "community"},
  };
  EXPECT_EQ(*items, want);
  // The links lead somewhere on the world's server.
  for (const auto& item : want) {
    for (const auto& link : {item.URL, item.Image}) {
      if (link.empty()) continue;
      auto body = dl_->GetBytes(Context(), link);
      EXPECT_TRUE(body) << link << ": " << body.error().Message();
    }
  }
}

TEST_F(FetchTest, ReadsThePlainListWithTheOtherKeyNames) {
  auto items = Fetch(Context(), *dl_, side_->ListURL());
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  const Item& patch = (*items)[0];
  EXPECT_EQ(patch.Title, "Patch 1.4 notes");
  auto list = json::Parse(side_->List());
  ASSERT_TRUE(list);
  const std::string notes = (*list)[0]["description"];
  ASSERT_GT(notes.size(), kMaxSummary);
  EXPECT_EQ(patch.Summary, notes.substr(0, 397) + "...");
  EXPECT_EQ(patch.URL, at("/news/patch-1.4.html"));
  EXPECT_EQ(patch.Image, at("/news/img/patch.png"));
  EXPECT_EQ(patch.Date, "2025-02-14T18:00:00Z");
  EXPECT_EQ(patch.Tag, "patch");
  EXPECT_EQ((*items)[1], (Item{.Title = "Builders wanted",
                               .Summary = "Help us build the spawn town.",
                               .URL = at("/news/builders.html"),
                               .Date = "2025-01-01",
                               .Tag = "community"}));
}

TEST_F(FetchTest, ReturnsAFailedFetchAsItIs) {
  https_.SetFault(testbed::NewsSide::kFeedRoute, testbed::Fault{.Status = 404});
  auto items = Fetch(Context(), *dl_, side_->FeedURL());
  ASSERT_FALSE(items);
  auto* status = as<download::StatusError>(items.error());
  ASSERT_NE(status, nullptr) << items.error().Message();
  EXPECT_EQ(status->Code, 404);
  EXPECT_EQ(items.error().Message(), "GET " + side_->FeedURL() + ": 404 Not Found");

  Context ctx;
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  https_.ClearFaults(testbed::NewsSide::kFeedRoute);
  items = Fetch(cancelled, *dl_, side_->FeedURL());
  ASSERT_FALSE(items);
  EXPECT_TRUE(is(items.error(), ErrCanceled)) << items.error().Message();
}

TEST_F(FetchTest, ParsesWhateverTheFeedServes) {
  side_->ServeFeed("<html>Maintenance</html>");
  auto items = Fetch(Context(), *dl_, side_->FeedURL());
  ASSERT_FALSE(items);
  EXPECT_TRUE(items.error().Message().starts_with("news: invalid JSON: ")) << items.error().Message();

  side_->ServeFeed(R"({"entries": [{"name": "Custom", "href": "../elsewhere/x.html"}]})");
  items = Fetch(Context(), *dl_, side_->FeedURL());
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_EQ(*items, (std::vector<Item>{{.Title = "Custom", .URL = at("/elsewhere/x.html")}}));

  side_->Restore();
  items = Fetch(Context(), *dl_, side_->FeedURL());
  ASSERT_TRUE(items) << items.error().Message();
  EXPECT_EQ(items->size(), 3u);
}

}  // namespace
}  // namespace ovl::news
