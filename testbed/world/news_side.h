// The news server of the test world on its HTTPS server: a feed object holding "items" and a plain
// list under another set of key names, both with relative links and images. The feed route can be
// made to answer any other body.
#pragma once

#include <memory>
#include <string>

#include "loopback/server.h"

namespace ovl::testbed {

class NewsSide {
 public:
  static constexpr const char* kFeedRoute = "/news/feed.json";
  static constexpr const char* kListRoute = "/news/list.json";

  static std::unique_ptr<NewsSide> Add(Server& https);
  NewsSide(const NewsSide&) = delete;
  NewsSide& operator=(const NewsSide&) = delete;

  std::string FeedURL() const;
  std::string ListURL() const;
  // The documents served by default, as served.
  const std::string& Feed() const;
  const std::string& List() const;

  // The feed route answers these bytes instead, until Restore.
  void ServeFeed(std::string body);
  void Restore();

 private:
  struct State;  // shared with the server's handler, which may outlive this object briefly
  NewsSide(std::shared_ptr<State> s, std::string base) : s_(std::move(s)), base_(std::move(base)) {}
  std::shared_ptr<State> s_;
  std::string base_;
};

}  // namespace ovl::testbed
