// The test world's portrait service on its HTTPS server, under "/portrait": it hands out a server
// ID ("ovl-portrait-" and hex) at "/portrait/challenge" and answers
// "/portrait?server_id=…&username=…" with the player's picture only when the world's login server
// says that player joined with that ID.
#pragma once

#include <memory>
#include <string>

#include "loopback/server.h"
#include "world/login_side.h"

namespace ovl::testbed {

class PortraitSide {
 public:
  static constexpr const char* kRoot = "/portrait";
  // Every server ID handed out starts with it.
  static constexpr const char* kIDPrefix = "ovl-portrait-";

  static std::unique_ptr<PortraitSide> Add(Server& https, LoginSide& login);
  PortraitSide(const PortraitSide&) = delete;
  PortraitSide& operator=(const PortraitSide&) = delete;

  // "https://127.0.0.1:PORT/portrait", what a pack manifest names as its portrait_url.
  std::string RootURL() const;
  static std::string ChallengePath() { return std::string(kRoot) + "/challenge"; }

  // The picture served for the player of that name, with its content type; players without one
  // get 404.
  void SetPortrait(const std::string& playerName, std::string bytes, std::string contentType = "image/png");
  void ClearPortraits();
  // Picture requests that came without a matching join and were refused with 403.
  int Refused() const;

 private:
  struct State;
  PortraitSide(Server& https, std::shared_ptr<State> s) : https_(https), s_(std::move(s)) {}
  Server& https_;
  std::shared_ptr<State> s_;
};

}  // namespace ovl::testbed
