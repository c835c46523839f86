// The test world's login server, spoken to over HTTPS as a launcher and a game server would: the
// root document, sign-in, token states, joins, profiles with a skin, and its off switch.
#include "world/login_side.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/json.h"
#include "net/http.h"
#include "support/tempdir.h"
#include "world/world.h"
#include "yggdrasil/yggdrasil.h"

namespace ovl::testbed {
namespace {

using testing::TempDir;

// One world and one HTTP client serve the whole suite, because starting them for each test would
// be costly; TearDown resets the world between tests, so a test may change accounts or switch the
// server off.
class LoginSideTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    world = new World(WorldOptions{.Scratch = *dir / "world"});
    net::Options o = net::LauncherOptions();
    // The world's HTTPS certificate is checked against its own CA file, so the client must be
    // given that file.
    o.CABundle = world->HTTPS().CAFile();
    http = std::make_shared<net::Client>(o);
  }
  static void TearDownTestSuite() {
    // The order matters: the client goes before the server it talks to, and the world before the
    // folder that holds its scratch files.
    http.reset();
    delete world;
    delete dir;
  }
  void TearDown() override {
    world->Reset();
    EXPECT_EQ(Login().LiveTokens("nobody@example.test").size(), 0u);
  }

  static LoginSide& Login() { return world->Login(); }
  // A new client each time, but all of them share the suite's HTTP client and its CA setting.
  static yggdrasil::Client client() { return yggdrasil::New(Login().RootURL(), http); }
  // A GET through the same client: status and body.
  static std::pair<int, std::string> get(const std::string& url) {
    // When no response arrives the status is 0 and the second value is the error text, so a failed
    // comparison shows the cause. A body that fails to read keeps its real status.
    auto resp = http->Do(Context(), net::Request{.URL = url});
    if (!resp) return {0, resp.error().Message()};
    auto body = resp->ReadAll();
    return {resp->Code, body ? *body : body.error().Message()};
  }

  Context bg;
  // Plain pointers, filled in SetUpTestSuite, so nothing is started during static initialisation.
  static inline TempDir* dir = nullptr;
  static inline World* world = nullptr;
  static inline std::shared_ptr<const net::Client> http;
};

TEST_F(LoginSideTest, RootDocumentLinksToTheSignUpPage) {
  auto m = client().Metadata(bg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Meta.ServerName, LoginSide::kServerName);
  EXPECT_EQ(m->Meta.Links.Register, Login().RegisterURL());
  // Skins are served from the loopback address, so that is the domain the root document has to
  // allow.
  EXPECT_EQ(m->SkinDomains, std::vector<std::string>{"127.0.0.1"});
  auto [status, page] = get(Login().RegisterURL());
  EXPECT_EQ(status, 200);
  EXPECT_NE(page.find("sign-up"), std::string::npos);
  // The root with a trailing slash is the same document.
  EXPECT_EQ(get(Login().RootURL() + "/").first, 200);
}

// Accounts with one, two and no profiles: the server selects a profile by itself only when there
// is exactly one. The second case shows that the e-mail address is matched without regard to case.
TEST_F(LoginSideTest, SignInByAccountShape) {
  struct Case {
    std::string username, password;
    size_t available;
    std::string selected;  // empty: none chosen by the server
  };
  const Case cases[] = {
      {"alice@example.test", "alice-password", 1, "Alice"},
      {"ALICE@Example.Test", "alice-password", 1, "Alice"},
      {"multi@example.test", "multi-password", 2, ""},
      {"empty@example.test", "empty-password", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    auto s = client().Authenticate(bg, c.username, c.password, "client-1");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->ClientToken, "client-1");
    EXPECT_EQ(s->AvailableProfiles.size(), c.available);
    EXPECT_EQ(s->SelectedProfile ? s->SelectedProfile->Name : "", c.selected);
    ASSERT_TRUE(s->User.has_value());
    auto live = Login().LiveTokens(c.username);
    ASSERT_FALSE(live.empty());
    // Alice signs in twice in this loop, so her list may hold an older token as well; the newest
    // is last.
    EXPECT_EQ(live.back(), s->AccessToken);
  }

  // A wrong password and an unknown user must give the same message, so the answer does not reveal
  // which accounts exist.
  for (const auto& [user, pass] : {std::pair{"alice@example.test", "wrong"}, {"nobody@example.test", "x"}}) {
    auto s = client().Authenticate(bg, user, pass, "client-1");
    ASSERT_FALSE(s);
    EXPECT_TRUE(yggdrasil::InvalidCredentials(s.error())) << s.error().Message();
    EXPECT_EQ(s.error().Message(), "auth server: Invalid credentials. Invalid username or password.");
  }
}

TEST_F(LoginSideTest, TokensExpireAndAreRevoked) {
  // An account of the test's own, so the exact token lists and the issue count below are not
  // disturbed by other sign-ins.
  Login().AddAccount("tokens@example.test", "pw", {{"7000000000000000000000000000000a", "Tok", false}});
  auto c = client();
  auto s = c.Authenticate(bg, "tokens@example.test", "pw", "ct");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(c.Validate(bg, s->AccessToken, "ct").Valid);
  // Another client's token is not this one's.
  auto other = c.Validate(bg, s->AccessToken, "another");
  EXPECT_FALSE(other.Valid);
  EXPECT_FALSE(other.Err);

  // Expired: refused by validate, renewed by refresh, which retires the old token.
  Login().Expire(s->AccessToken);
  auto v = c.Validate(bg, s->AccessToken, "ct");
  EXPECT_FALSE(v.Valid);
  // No error along with Valid being false means the server answered and refused, as opposed to the
  // question not getting through.
  EXPECT_FALSE(v.Err) << v.Err.Message();
  auto r = c.Refresh(bg, s->AccessToken, "ct");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->AccessToken, s->AccessToken);
  ASSERT_TRUE(r->SelectedProfile.has_value());
  EXPECT_EQ(r->SelectedProfile->Name, "Tok");
  // Exactly one live token, the new one: the refresh added it and removed the one it replaced.
  EXPECT_EQ(Login().LiveTokens("tokens@example.test"), std::vector<std::string>{r->AccessToken});
  EXPECT_TRUE(c.Validate(bg, r->AccessToken, "ct").Valid);
  // One from the sign-in and one from the refresh.
  EXPECT_EQ(Login().Issued("tokens@example.test"), 2);

  // Revoked: gone for refresh too.
  Login().Revoke(r->AccessToken);
  auto again = c.Refresh(bg, r->AccessToken, "ct");
  ASSERT_FALSE(again);
  EXPECT_TRUE(yggdrasil::InvalidCredentials(again.error()));

  // Invalidate ends one token; sign-out ends all of them.
  auto a = c.Authenticate(bg, "tokens@example.test", "pw", "ct");
  auto b = c.Authenticate(bg, "tokens@example.test", "pw", "ct2");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(c.Invalidate(bg, a->AccessToken, "ct"));
  // Only b is left: a was invalidated, and the earlier token was revoked above.
  EXPECT_EQ(Login().LiveTokens("tokens@example.test"), std::vector<std::string>{b->AccessToken});
  auto out = http->Do(bg, net::Request{.Method = "POST",
                                       .URL = Login().RootURL() + "/authserver/signout",
                                       .Header = {{"Content-Type", "application/json"}},
                                       .Body = R"({"username":"tokens@example.test","password":"pw"})"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Code, 204);
  EXPECT_TRUE(Login().LiveTokens("tokens@example.test").empty());
}

// Follows a join from both ends: the game joins with its token, then a game server asks by user
// name and server id. The profile lookups after it cover a player with a skin, one without, and an
// unknown id.
TEST_F(LoginSideTest, JoinIsSeenByHasJoinedAndProfilesWearTheSkin) {
  auto c = client();
  auto s = c.Authenticate(bg, "alice@example.test", "alice-password", "ct");
  ASSERT_TRUE(s && s->SelectedProfile);
  const std::string id = s->SelectedProfile->ID;
  // Joining as a profile the token does not carry is refused.
  auto wrong = c.Join(bg, s->AccessToken, "b0b00000000000000000000000000002", "srv-1");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(yggdrasil::InvalidCredentials(wrong.error()));
  ASSERT_TRUE(c.Join(bg, s->AccessToken, id, "srv-1"));

  const std::string base = Login().RootURL() + "/sessionserver/session/minecraft/hasJoined?username=";
  auto [status, body] = get(base + "Alice&serverId=srv-1");
  ASSERT_EQ(status, 200) << body;
  auto doc = json::Parse(body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["id"], id);
  // Name and server id must both match the join: the right player on another server gets 204, and
  // so does another player on the right server.
  EXPECT_EQ(get(base + "Alice&serverId=srv-2").first, 204);
  EXPECT_EQ(get(base + "Bob&serverId=srv-1").first, 204);

  auto p = c.Profile(bg, id);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Name, "Alice");
  EXPECT_EQ(p->SkinURL(), Login().SkinURL());
  auto [skinStatus, png] = get(p->SkinURL());
  ASSERT_EQ(skinStatus, 200);
  EXPECT_EQ(png, Login().SkinPNG());
  // Fatal, because the substr(16, 8) below would throw on a body shorter than 16 bytes.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Width and height start at byte 16, after the 8-byte signature and the IHDR chunk's 4-byte
  // length and 4-byte type. They are big-endian, so 00 00 00 40 is 64. The explicit length 8 is
  // needed because the literal contains zero bytes.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));  // 64 by 64

  auto bob = c.Profile(bg, "b0b00000000000000000000000000002");
  ASSERT_TRUE(bob) << bob.error().Message();
  // A profile without a skin is still a success, with an empty URL.
  EXPECT_EQ(bob->SkinURL(), "");
  auto unknown = c.Profile(bg, "ffffffff-ffff-ffff-ffff-ffffffffffff");
  ASSERT_FALSE(unknown);
  // The server answers an unknown id with 204, which the client turns into an error naming the id
  // as it was passed.
  EXPECT_EQ(unknown.error().Message(), "profile ffffffff-ffff-ffff-ffff-ffffffffffff: 204 No Content");
}

TEST_F(LoginSideTest, UnreachableUntilSwitchedBackOrReset) {
  auto c = client();
  Login().SetUnreachable(true);
  auto s = c.Authenticate(bg, "alice@example.test", "alice-password", "ct");
  ASSERT_FALSE(s);
  // An outage must not look like a wrong password, or a launcher would ask the user to sign in
  // again for no reason.
  EXPECT_FALSE(yggdrasil::InvalidCredentials(s.error()));
  EXPECT_NE(as<net::TransportError>(s.error()), nullptr) << s.error().Message();
  EXPECT_FALSE(c.Metadata(bg));
  // The rest of the world still answers.
  EXPECT_EQ(get(Login().SkinURL()).first, 200);

  Login().SetUnreachable(false);
  EXPECT_TRUE(c.Authenticate(bg, "alice@example.test", "alice-password", "ct"));
  // Switched off once more so that the Reset alone has to bring the server back; TearDown depends
  // on that to keep later tests reachable.
  Login().SetUnreachable(true);
  world->Reset();
  EXPECT_TRUE(c.Metadata(bg));
}

}  // namespace
}  // namespace ovl::testbed
