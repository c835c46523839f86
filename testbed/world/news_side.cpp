/*
 * Serves a news feed in two JSON shapes, an object with items and a plain list, together with the
 * pages and images they link to. Both documents are built once with the State; the list stays
 * fixed, while ServeFeed can replace the object feed at run time and Restore brings the built one
 * back. A mutex guards that replacement, because requests are answered on the server's threads.
 * The feed handler holds only a weak reference, so once the NewsSide is gone its route answers
 * 503.
 */
#include "world/news_side.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "world/disk.h"

namespace ovl::testbed {
namespace {

using ojson = nlohmann::ordered_json;

// One green pixel: enough for the page to show an image where the feed names one.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGPQqzUCAAG6AN7Eir+IAAAAAElFTkSuQmCC";

// The title goes into the HTML unescaped, so pass only plain names.
std::string page(const std::string& title) {
  return "<!doctype html><title>" + title + "</title><h1>" + title + "</h1>\n";
}

// The object shape with the first-choice key names; links relative to "/news/".
std::string feedDocument() {
  // Each entry covers a different case: padded text, alternative key names, a missing title, a
  // line that is no object, and links that are not web addresses. Dates come as text and as a
  // number. Taken from /news/, ../news/img/maintenance.png resolves to /news/img/maintenance.png,
  // which Add serves.
  return ojson{{"title", "Orvessa OV"},
               {"items",
                {{{"title", "Season three is open"},
                  {"summary", "  A new map, new quests and a fresh economy.  "},
                  {"link", "season-three.html"},
                  {"image", "img/season-three.png"},
                  {"date", "2025-03-01"},
                  {"tag", "update"}},
                 {{"headline", "Maintenance on Sunday"},
                  {"excerpt", "The server is down from 06:00 to 08:00 UTC."},
                  {"url", "/news/maintenance.html?day=sunday#when"},
                  {"thumbnail", "../news/img/maintenance.png"},
                  {"published_at", 1700000000},
                  {"category", "notice"}},
                 {{"summary", "An entry without a title is not shown."}, {"link", "hidden.html"}},
                 "a line of text that is no entry",
                 {{"title", "Write to the staff"},
                  {"href", "mailto:staff@orvessa.test"},
                  {"cover", "javascript:alert(1)"},
                  {"type", "community"}}}}}
      .dump(2);
}

// The plain list shape with the other key names.
std::string listDocument() {
  std::string notes;
  // Whole sentences are added until 450 characters are reached. Nine of 33 and five of 34
  // characters make 467, so the text ends after Fix 14.
  for (int i = 1; notes.size() < 450; ++i) notes += "Fix " + std::to_string(i) + ": portals keep their links. ";
  // The second entry has an empty title beside a filled name, so a reader that stops at the first
  // key present finds no text.
  return ojson::array({{{"name", "Patch 1.4 notes"},
                        {"description", notes},
                        {"href", "patch-1.4.html"},
                        {"image_url", "/news/img/patch.png"},
                        {"createdAt", "2025-02-14T18:00:00Z"},
                        {"kind", "patch"}},
                       {{"title", ""},
                        {"name", "Builders wanted"},
                        {"body", "Help us build the spawn town."},
                        {"link", "./builders.html"},
                        {"imageUrl", "data:image/png;base64,AAAA"},
                        {"published", 20250101},
                        {"category", "community"}}})
      .dump(2);
}

}  // namespace

struct NewsSide::State {
  std::string feed = feedDocument();
  std::string list = listDocument();
  std::mutex mu;
  // Being optional, it tells no replacement from an empty one: ServeFeed("") really serves an
  // empty body.
  std::optional<std::string> custom;
};

std::unique_ptr<NewsSide> NewsSide::Add(Server& https) {
  auto s = std::make_shared<State>();
  auto pixel = Base64Decode(kPixel);
  if (!pixel) Die("news side", pixel.error().Message());
  // The same pixel answers for all three image names; add a name here when a document links to a
  // new image.
  for (const char* img : {"season-three", "maintenance", "patch"})
    https.Serve(std::string("/news/img/") + img + ".png", *pixel, "image/png");
  // Each page shows its file name as the title, not the headline from the feed.
  for (const char* name : {"season-three", "maintenance", "patch-1.4", "builders"})
    https.Serve(std::string("/news/") + name + ".html", page(name), "text/html; charset=utf-8");
  https.Serve(kListRoute, s->list, "application/json");

  // A shared reference in the handler would keep the State alive for as long as the server has the
  // route.
  std::weak_ptr<State> weak = s;
  https.Handle("GET", kFeedRoute, [weak](const httplib::Request&, httplib::Response& res) {
    auto st = weak.lock();
    if (!st) {
      res.status = 503;
      return;
    }
    // Declared after st, so the mutex is released before the State can be destroyed with it.
    std::lock_guard lk(st->mu);
    res.set_content(st->custom ? *st->custom : st->feed, "application/json");
  });
  return std::unique_ptr<NewsSide>(new NewsSide(std::move(s), https.BaseURL()));
}

std::string NewsSide::FeedURL() const { return base_ + kFeedRoute; }
std::string NewsSide::ListURL() const { return base_ + kListRoute; }
const std::string& NewsSide::Feed() const { return s_->feed; }
const std::string& NewsSide::List() const { return s_->list; }

// Takes effect from the next request and lasts until Restore. Feed() goes on returning the built
// document.
void NewsSide::ServeFeed(std::string body) {
  std::lock_guard lk(s_->mu);
  s_->custom = std::move(body);
}

void NewsSide::Restore() {
  std::lock_guard lk(s_->mu);
  s_->custom.reset();
}

}  // namespace ovl::testbed
