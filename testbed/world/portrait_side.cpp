/*
 * Hands out random server IDs and gives a player's picture only to requests whose name and ID the
 * login server reports as joined. Both handlers share State with the object, so pictures, counter
 * and generator last as long as either needs them, with mu guarding all three. The server and the
 * login side are held by reference and must outlive their use here.
 */
#include "world/portrait_side.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

namespace ovl::testbed {

struct PortraitSide::State {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> pictures;  // player: bytes, content type
  int refused = 0;
  std::mt19937_64 rng{std::random_device{}()};
};

std::unique_ptr<PortraitSide> PortraitSide::Add(Server& https, LoginSide& login) {
  auto s = std::make_shared<State>();
  https.Handle("GET", ChallengePath(), [s](const httplib::Request&, httplib::Response& res) {
    // Prefixed: a launcher joins no id that could be a game server's handshake hash.
    char id[64];
    {
      // The generator changes with each draw, so requests must take turns. Prefix and digits make
      // 13 + 32 = 45 characters, which fit id.
      std::lock_guard lk(s->mu);
      std::snprintf(id, sizeof id, "%s%016llx%016llx", kIDPrefix, static_cast<unsigned long long>(s->rng()),
                    static_cast<unsigned long long>(s->rng()));
    }
    res.set_content(nlohmann::json{{"server_id", id}}.dump(), "application/json");
  });
  https.Handle("GET", kRoot, [s, &login](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.get_param_value("username");
    std::lock_guard lk(s->mu);
    // The join is checked before the lookup, so only a joined client learns by a 404 that a player
    // has no picture.
    if (!login.HasJoined(name, req.get_param_value("server_id"))) {
      ++s->refused;
      res.status = 403;
      res.set_content("not joined\n", "text/plain");
      return;
    }
    auto it = s->pictures.find(name);
    if (it == s->pictures.end()) {
      res.status = 404;
      res.set_content("no portrait\n", "text/plain");
      return;
    }
    res.set_content(it->second.first, it->second.second);
  });
  return std::unique_ptr<PortraitSide>(new PortraitSide(https, std::move(s)));
}

std::string PortraitSide::RootURL() const { return https_.URL(kRoot); }

void PortraitSide::SetPortrait(const std::string& playerName, std::string bytes, std::string contentType) {
  std::lock_guard lk(s_->mu);
  s_->pictures[playerName] = {std::move(bytes), std::move(contentType)};
}

void PortraitSide::ClearPortraits() {
  std::lock_guard lk(s_->mu);
  s_->pictures.clear();
}

int PortraitSide::Refused() const {
  std::lock_guard lk(s_->mu);
  return s_->refused;
}

}  // namespace ovl::testbed
