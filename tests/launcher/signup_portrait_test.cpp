// The sign-up link and the portrait service against the test world: which page is linked and why
// not, and the portrait protocol through the world's login server, with its refusals and limits.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/endpoints.h"
#include "base/format.h"
#include "launcher/auth.h"
#include "launcher/launcher.h"
#include "launcher/secure.h"
#include "support/tempdir.h"
#include "support/world.h"

namespace ovl::launcher {
namespace {

using testbed::LoginSide;
using testbed::PortraitSide;
using testbed::World;
using testing::SharedWorld;
using testing::TempDir;

// Runs during static initialisation, so the environment is registered before any test starts.
// gtest takes ownership of the object, so nothing here deletes it.
const auto* const worldEnv =
    ::testing::AddGlobalTestEnvironment(new testing::WorldEnvironment({"SignupTest", "PortraitTest"}));

// The world is shared between tests, so the fixture resets it before and after each one.
// Launchers, their log lines and the temporary directory belong to a single test.
class SideServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { world().Reset(); }
  void TearDown() override {
    world().Reset();
    world().Portrait().ClearPortraits();
  }
  // Static so that lambdas without a captured this, such as the "server down" row below, can still
  // reach the world.
  static World& world() { return SharedWorld(); }
  // With an empty authURL the tests expect the world's own login server to be asked. The log
  // callback keeps a pointer to the fixture, so a launcher must not outlive the test that made it.
  // All launchers of one test append to the same lines.
  std::unique_ptr<Launcher> launcher(const std::string& authURL = "") {
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.AuthURL = authURL;
    return New(s, [this](const std::string& line) {
      std::lock_guard lk(mu);
      lines.push_back(line);
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while a launcher may still be
  // logging.
  std::vector<std::string> logged() {
    std::lock_guard lk(mu);
    return lines;
  }

  Context bg;
  TempDir tmp;
  std::mutex mu;
  std::vector<std::string> lines;
};

class SignupTest : public SideServiceTest {};
class PortraitTest : public SideServiceTest {
 protected:
  // Signs in through the real Auth path, so session holds a token the world's login server issued.
  // If the login fails, the fatal assertion makes gtest skip the test body, which would otherwise
  // run with an empty session.
  void SetUp() override {
    SideServiceTest::SetUp();
    world().Login().AddAccount("pic@x.test", "pic-pw", {{"c1c10000000000000000000000000001", "Picasso", false}});
    auto s = Auth{config::Store{tmp / "cfg"}, world().Login().RootURL()}.Login(bg, world().Login().RootURL(),
                                                                               "pic@x.test", "pic-pw");
    ASSERT_TRUE(s) << s.error().Message();
    session = s->Session;
    // The address ends in a slash, yet Failures expects the challenge address to read RootURL() +
    // "/challenge", so the slash must not be doubled.
    manifest.PortraitURL = world().Portrait().RootURL() + "/";
    manifest.Auth.AuthlibInjectorURL = world().Login().RootURL();
    // Clears the requests made by the login, since the tests count hits from zero. The account and
    // its token survive a reset, which is why session stays usable here and in the loops below.
    world().Reset();
  }
  config::Session session;
  pack::Manifest manifest;
};

TEST_F(SignupTest, ThePacksPageElseTheLoginServersLink) {
  const std::string registerURL = world().Login().RegisterURL();
  // rootHits shows where the link came from: 0 when the manifest's own link is used, 1 when the
  // login server's root had to be read. With withManifest false, a null manifest is passed.
  struct Case {
    std::string name, signup;
    bool withManifest;
    std::string want;
    std::vector<std::string> log;
    int rootHits;
  };
  // An absent link falls back silently, while a refused one falls back and leaves one log line.
  // The wording depends on the reason: "/join" and the script are not absolute http or https
  // addresses, whereas the public http address is one but fails the secure address check.
  const Case cases[] = {
      {"the pack's own", "https://orvessa.example/join", true, "https://orvessa.example/join", {}, 0},
      {"no manifest", "", false, registerURL, {}, 1},
      {"none in the manifest", "", true, registerURL, {}, 1},
      {"relative",
       "/join",
       true,
       registerURL,
       {"Not linking the manifest's signup_url \"/join\": it is not an absolute http or https URL"},
       1},
      {"plain http to a public host",
       "http://orvessa.example/join",
       true,
       registerURL,
       {"Not linking the sign-up page: insecure URL: the manifest's signup_url http://orvessa.example/join uses plain "
        "http; servers outside this machine and the local network must use https"},
       1},
      {"script",
       "javascript:alert(1)",
       true,
       registerURL,
       {"Not linking the manifest's signup_url \"javascript:alert(1)\": it is not an absolute http or https URL"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    lines.clear();
    pack::Manifest m;
    m.SignupURL = c.signup;
    // Each row gets its own launcher, so nothing remembered from an earlier row can stand in for
    // the root request counted below.
    EXPECT_EQ(launcher()->SignupURL(bg, c.withManifest ? &m : nullptr), c.want);
    EXPECT_EQ(logged(), c.log);
    EXPECT_EQ(world().HTTPS().Hits(LoginSide::kRoot), c.rootHits);
  }
}

// With no manifest the login server is the only source, and each problem must give an empty link
// rather than an error. A server that fails or offers no link is passed over without a log line; a
// link or server address that is refused is logged.
TEST_F(SignupTest, NothingWhenTheLoginServerHasNoUsableLink) {
  struct Case {
    std::string name, authURL;
    std::function<void()> arrange;
    std::vector<std::string> log;
  };
  const std::string root = LoginSide::kRoot;
  const Case cases[] = {
      {"server down", "", [] { world().Login().SetUnreachable(true); }, {}},
      {"root answers 500", "", [&] { world().HTTPS().SetFault(root, testbed::Fault{.Status = 500}); }, {}},
      {"no link", "", [&] { world().HTTPS().SetFault(root, testbed::Fault{.Body = R"({"meta":{}})"}); }, {}},
      {"a script link",
       "",
       [&] {
         // The raw string needs the delimiter j because its text contains a closing parenthesis
         // followed by a quote, which would end a plain raw string early.
         world().HTTPS().SetFault(root,
                                  testbed::Fault{.Body = R"j({"meta":{"links":{"register":"javascript:x()"}}})j"});
       },
       {"Not linking the login server's registration link \"javascript:x()\": it is not an absolute http or https "
        "URL"}},
      {"insecure login server",
       "http://auth.example.test/authlib-injector",
       nullptr,
       {"Not asking the login server for its sign-up page: insecure URL: the login server URL "
        "http://auth.example.test/authlib-injector uses plain http; servers outside this machine and the local "
        "network must use https"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    lines.clear();
    // Must follow Reset, which would undo the row's fault. The insecure server row has no arrange
    // function, and calling an empty std::function would throw.
    if (c.arrange) c.arrange();
    EXPECT_EQ(launcher(c.authURL)->SignupURL(bg, nullptr), "");
    EXPECT_EQ(logged(), c.log);
  }
}

TEST_F(PortraitTest, ThePictureComesOnlyAfterTheJoin) {
  auto l = launcher();
  // A player without a picture is a success with empty bytes, and the full exchange still happens:
  // one challenge and one join.
  auto none = l->Portrait(bg, &manifest, session);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Bytes.empty());
  EXPECT_EQ(none->ContentType, "");
  EXPECT_EQ(world().HTTPS().Hits(PortraitSide::ChallengePath()), 1);
  EXPECT_EQ(world().HTTPS().Hits(LoginSide::Path("/sessionserver/session/minecraft/join")), 1);
  EXPECT_EQ(world().Portrait().Refused(), 0);

  // The bytes are not a real PNG, so the test also shows that the launcher hands them on
  // unchanged, with the content type the server gave.
  world().Portrait().SetPortrait("Picasso", "\x89PNG picture", "image/png");
  auto pic = l->Portrait(bg, &manifest, session);
  ASSERT_TRUE(pic) << pic.error().Message();
  EXPECT_EQ(pic->Bytes, "\x89PNG picture");
  EXPECT_EQ(pic->ContentType, "image/png");
  for (const auto& r : world().HTTPS().Requests(PortraitSide::kRoot))
    EXPECT_EQ(r.header("User-Agent"), std::string("orvessa-launcher/") + kLauncherVersion);
  EXPECT_EQ(world().Portrait().Refused(), 0);
}

// A portrait service could hand out the hash that a game server computed for its own connection and,
// once the player joined with it, enter that server as the player: such ids are never joined.
TEST_F(PortraitTest, NoJoinWithAnIDThatCouldBeAHandshakeHash) {
  const std::string join = LoginSide::Path("/sessionserver/session/minecraft/join");
  // Minecraft writes its handshake hash as a signed hexadecimal number, so it can start with a
  // minus and lose leading zeros. Neither length nor letter case can therefore rule an id out, and
  // even "0" and a lone "-" are refused.
  const std::string hashes[] = {"4ed1f46bbe04bc756bcb17c0c7ce3e4632f06a48", "-7c9d5b0044c130109a5d7b5fb5c317c02b4e28",
                                "ABCDEF0123456789", "0", "-"};
  for (const std::string& id : hashes) {
    SCOPED_TRACE(id);
    world().Reset();
    world().HTTPS().SetFault(PortraitSide::ChallengePath(),
                             testbed::Fault{.Body = nlohmann::json{{"server_id", id}}.dump()});
    auto r = launcher()->Portrait(bg, &manifest, session);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "portrait challenge: server id " + Quote(id) + " could be a game server's; not joining with it");
    // The refusal comes after the challenge but before the join, so neither the login server nor
    // the picture route sees a request.
    EXPECT_EQ(world().HTTPS().Hits(join), 0);
    EXPECT_EQ(world().HTTPS().Hits(PortraitSide::kRoot), 0);
  }

  // Anything else is joined: the world's own prefixed ids (empty here), and other words.
  for (const std::string& id : {std::string(), std::string("ovl-portrait-4ed1f46bbe04"), std::string("-g00d")}) {
    SCOPED_TRACE(id);
    world().Reset();
    // An empty id leaves the world's own challenge in place. The other two contain characters that
    // are not hexadecimal digits, such as the g in "-g00d", so they cannot be a hash.
    if (!id.empty())
      world().HTTPS().SetFault(PortraitSide::ChallengePath(),
                               testbed::Fault{.Body = nlohmann::json{{"server_id", id}}.dump()});
    auto r = launcher()->Portrait(bg, &manifest, session);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(world().HTTPS().Hits(join), 1);
    // The world's own id is not known here, so for that row only the counts around this line
    // apply.
    EXPECT_TRUE(id.empty() || world().Login().HasJoined("Picasso", id));
    EXPECT_EQ(world().HTTPS().Hits(PortraitSide::kRoot), 1);
    EXPECT_EQ(world().Portrait().Refused(), 0);
  }
}

TEST_F(PortraitTest, NoRequestUnlessTheSessionAndThePackAllowIt) {
  pack::Manifest noPortrait = manifest;
  noPortrait.PortraitURL = "";
  config::Session elsewhere = session;
  // The session now names a different login server from the manifest's, so its token must not be
  // used for this pack.
  elsewhere.AuthURL = "https://other.example/authlib-injector";
  config::Session signedOut = session;
  signedOut.AccessToken = "";
  auto l = launcher();
  // The first pair fixes the element type from which the braced rows after it are built. Each row
  // is a quiet success with no picture, not an error.
  for (const auto& [m, s] : {std::pair{&manifest, elsewhere},
                             {&noPortrait, session},
                             {&manifest, signedOut},
                             {static_cast<pack::Manifest*>(nullptr), session}}) {
    auto r = l->Portrait(bg, m, s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Bytes.empty());
  }
  // Covers all four rows at once, and counts every request to the world, so not even a challenge
  // may be sent.
  EXPECT_EQ(world().TotalHits(), 0);

  // Unlike a missing address, an insecure one is reported as an error. The count is still zero
  // from the rows above, which shows the check comes before the first request.
  pack::Manifest insecure = manifest;
  insecure.PortraitURL = "http://portraits.example/p";
  auto r = l->Portrait(bg, &insecure, session);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrInsecureURL)) << r.error().Message();
  EXPECT_EQ(world().TotalHits(), 0);
}

TEST_F(PortraitTest, Failures) {
  const std::string challenge = PortraitSide::ChallengePath(), picture = PortraitSide::kRoot;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;  // whole, or the start when it ends in ": "
  };
  // The oversized answers exceed their limits by one byte: 4097 against 4096 for the challenge,
  // and (8 << 20) + 1 = 8388609 against 8388608 for the picture. A challenge without a usable id
  // is reported with status 200, because the HTTP answer itself succeeded.
  const Case cases[] = {
      {"challenge without an ID", [&] { world().HTTPS().SetFault(challenge, testbed::Fault{.Body = "{}"}); },
       "portrait challenge: 200"},
      {"challenge not JSON", [&] { world().HTTPS().SetFault(challenge, testbed::Fault{.Body = "<html>"}); },
       "portrait challenge: 200"},
      {"challenge refused", [&] { world().HTTPS().SetFault(challenge, testbed::Fault{.Status = 503}); },
       "portrait challenge: 503"},
      {"challenge too large",
       [&] { world().HTTPS().SetFault(challenge, testbed::Fault{.Body = std::string(4097, ' ')}); },
       world().Portrait().RootURL() + "/challenge: answer larger than 4096 bytes"},
      {"not a picture", [&] { world().Portrait().SetPortrait("Picasso", "<html></html>", "text/html; charset=utf-8"); },
       "portrait: not an image (text/html; charset=utf-8)"},
      {"server error", [&] { world().HTTPS().SetFault(picture, testbed::Fault{.Status = 500}); },
       "portrait: 500 Internal Server Error"},
      {"picture too large", [&] { world().Portrait().SetPortrait("Picasso", std::string((8 << 20) + 1, 'x')); },
       "answer larger than 8388608 bytes"},
      // Last: it ends the session for good.
      {"join refused", [&] { world().Login().RevokeAll(); }, "portrait: auth server: Invalid token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the faults and pictures of the previous row before arranging the next. Without it,
    // the 500 on the picture route would hide the oversized picture in the row after it.
    world().Reset();
    world().Portrait().ClearPortraits();
    c.arrange();
    auto r = launcher()->Portrait(bg, &manifest, session);
    ASSERT_FALSE(r);
    // A message that begins with "answer" is compared with the end of the error, leaving out the
    // address before it; the others must match in full.
    if (c.message.starts_with("answer"))
      EXPECT_TRUE(r.error().Message().ends_with(c.message)) << r.error().Message();
    else
      EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace ovl::launcher
