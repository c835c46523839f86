// The account flows against the test world's login servers (its home server over HTTPS and a second
// one over plain HTTP on loopback): what each flow sends, and when and how it rewrites session.json.
#include "launcher/auth.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "launcher/secure.h"
#include "platform/fs.h"
#include "support/tempdir.h"
#include "support/world.h"
#include "yggdrasil/yggdrasil.h"

namespace ovl::launcher {
namespace {

using testbed::LoginProfile;
using testbed::LoginSide;
using testbed::World;
using testing::SharedWorld;
using testing::TempDir;

// Drives Auth through sign-in, character choice, restore, resume, switch, removal and logout, and
// compares the results with the tokens still alive at the servers and with session.json on disk.
// The world and its second login server are shared by the tests, while each test gets its own
// store in a temporary directory. Reset clears request counts and faults but leaves accounts and
// tokens, so a test can sign in, reset, and then count only the requests of the step it looks at.
// The environment behind the world is registered during static initialization, before a test can
// run.
const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new testing::WorldEnvironment({"AuthTest"}));

// Reads raw bytes, so comparing two reads shows a change of even one byte. A file that cannot be
// opened gives an empty string and no failure, which is why tests that expect no file ask the file
// system instead.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// auth() builds a new Auth for each call, so what one step leaves for the next lies in
// session.json, at the servers, or in the Session values a test passes on itself.
class AuthTest : public ::testing::Test {
 protected:
  // The static local adds the second server once, in the first test to get here, and owns it from
  // then on; otherSide only borrows the pointer.
  void SetUp() override {
    // A second login server: the world's plain HTTP server on loopback.
    static std::unique_ptr<LoginSide> second = LoginSide::Add(world().HTTP());
    otherSide = second.get();
    homeURL = home().RootURL();
    otherURL = otherSide->RootURL();
    world().Reset();
  }
  // A failed ASSERT leaves a test early, perhaps with a server still set unreachable, so the world
  // is reset here as well as in SetUp.
  void TearDown() override { world().Reset(); }

  static World& world() { return SharedWorld(); }
  static LoginSide& home() { return world().Login(); }
  LoginSide& other() { return *otherSide; }
  Auth auth() const { return Auth{store, homeURL}; }

  // An account of its own for each test, so that tests share no tokens.
  std::string account(LoginSide& side, const std::string& name, const std::string& id) {
    std::string user = name + "@" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".test";
    side.AddAccount(user, name + "-pw", {LoginProfile{id, name, false}});
    return user;
  }
  // For accounts with a single character, where Login binds and saves at once and so offers no
  // list to choose from. On failure it records the error and returns an empty Session, and the
  // test carries on.
  config::Session signIn(const std::string& url, const std::string& user, const std::string& pw) {
    auto s = auth().Login(bg, url, user, pw);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return {};
    EXPECT_TRUE(s->Characters.empty());
    return s->Session;
  }
  // Loads from disk on each call, so the checks see what was really written and not a value kept
  // in memory.
  config::Accounts accounts() {
    auto loaded = store.LoadAccounts();
    EXPECT_FALSE(loaded.Err) << loaded.Err.Message();
    return loaded.Value;
  }
  // Names come in saved order, and the tests compare that order too: it shows whether an entry was
  // replaced in place or appended.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& s : accounts().Accounts) out.push_back(s.ProfileName);
    return out;
  }
  std::string file() { return readFile(store.Dir / "session.json"); }
  // 0600 is read and write for the owner alone. The ASSERT returns only from this helper, so the
  // calling test goes on after a failure.
  void expectPrivate() {
    auto mode = platform::FileMode(store.Dir / "session.json");
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, 0600u);
  }
  // Counts requests to the home server since the last Reset; traffic to the second server is not
  // included.
  int homeHits(const std::string& route) { return world().HTTPS().Hits(LoginSide::Path(route)); }
  // Saves a session as if an earlier sign-in had done it.
  void save(const std::vector<config::Session>& list, const std::string& active) {
    // List and active ID are stored as given, without matching one to the other, so a test can
    // also save an active ID that names no entry.
    config::Accounts a;
    a.Accounts = list;
    a.Active = active;
    ASSERT_TRUE(store.SaveAccounts(a));
  }

  Context bg;
  TempDir tmp;
  // Members are initialized in declaration order, so tmp has to stay above store, whose
  // initializer uses it.
  config::Store store{tmp / "cfg"};
  std::string homeURL, otherURL;
  LoginSide* otherSide = nullptr;
};

TEST_F(AuthTest, LoginSavesTheActiveSessionPrivatelyAndKeepsItsClientToken) {
  const std::string user = account(home(), "Ann", "a0000000000000000000000000000001");
  auto first = signIn(homeURL, user, "Ann-pw");
  EXPECT_EQ(first.ProfileID, "a0000000000000000000000000000001");
  EXPECT_EQ(first.ProfileName, "Ann");
  EXPECT_EQ(first.Username, user);
  EXPECT_EQ(first.AuthURL, homeURL);
  EXPECT_EQ(first.ClientToken.size(), 32u);
  auto a = accounts();
  EXPECT_EQ(a.Active, first.ProfileID);
  EXPECT_EQ(a.Accounts, std::vector<config::Session>{first});
  expectPrivate();

  // Again, typed in capitals: the client token stays, the old session is replaced and ended.
  std::string upper = user;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto second = signIn(homeURL, upper, "Ann-pw");
  // The saved entry is matched without regard to case, so its client token is used again, although
  // Username below keeps the capitals as typed.
  EXPECT_EQ(second.ClientToken, first.ClientToken);
  EXPECT_NE(second.AccessToken, first.AccessToken);
  EXPECT_EQ(second.Username, upper);
  EXPECT_EQ(accounts().Accounts, std::vector<config::Session>{second});
  // Only the new token is alive: the single invalidate request counted below ended the first one.
  // SetUp reset the counter, so both sign-ins fall within that count.
  EXPECT_EQ(home().LiveTokens(user), std::vector<std::string>{second.AccessToken});
  EXPECT_EQ(homeHits("/authserver/invalidate"), 1);
  expectPrivate();
}

TEST_F(AuthTest, FailedSignInsWriteNothing) {
  const std::string user = account(home(), "Ben", "b0000000000000000000000000000002");
  // This sign-in puts a real account into session.json first, so the comparison with before can
  // catch a failed attempt that overwrites or empties the file.
  signIn(homeURL, account(home(), "Kept", "b0000000000000000000000000000001"), "Kept-pw");
  const std::string before = file();
  // The password is right but there is no profile, so this row must fail with the no-player
  // message and not as a login server error.
  home().AddAccount("none@x.test", "pw", {});

  const std::string authPath = LoginSide::Path("/authserver/authenticate");
  // One failing sign-in per row. arrange sets up a fault and is null where the servers can answer
  // normally.
  struct Case {
    std::string name, url, user, password;
    std::function<void()> arrange;
    std::string message;  // the whole message; empty: checked by kind below
    bool serverError = false, insecure = false;
  };
  const std::string noPlayer = "this account has no player yet; create one on the website first";
  const Case cases[] = {
      {"wrong password", homeURL, user, "nope", nullptr,
       "auth server: Invalid credentials. Invalid username or password.", true},
      {"no profile", homeURL, "none@x.test", "pw", nullptr, noPlayer},
      {"server down", homeURL, user, "Ben-pw", [] { home().SetUnreachable(true); }, "", true},
      {"not JSON", homeURL, user, "Ben-pw",
       [&] { world().HTTPS().SetFault(authPath, testbed::Fault{.Body = "<html>oops</html>"}); }, "", true},
      {"no access token", homeURL, user, "Ben-pw",
       [&] { world().HTTPS().SetFault(authPath, testbed::Fault{.Body = R"({"clientToken":"c"})"}); },
       "auth server: no access token in response", true},
      {"cut off", homeURL, user, "Ben-pw",
       [&] { world().HTTPS().SetFault(authPath, testbed::Fault{.ResetAfter = 20}); }, "", true},
      {"plain http elsewhere", "http://auth.example.test/authlib-injector", user, "Ben-pw", nullptr, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset has to come before arrange, since it would otherwise wipe the fault just set. It also
    // zeroes the hit count that the insecure row checks.
    world().Reset();
    if (c.arrange) c.arrange();
    auto s = auth().Login(bg, c.url, c.user, c.password);
    ASSERT_FALSE(s);
    const Error& e = s.error();
    if (!c.message.empty()) {
      EXPECT_EQ(e.Message(), c.message);
    }
    const auto* lse = as<LoginServerError>(e);
    // Checked in both directions: rows that expect a server error must have one, and the
    // no-profile and plain-HTTP rows must not.
    EXPECT_EQ(lse != nullptr, c.serverError) << e.Message();
    if (lse) {
      EXPECT_EQ(lse->URL, c.url);
    }
    EXPECT_EQ(is(e, ErrInsecureURL), c.insecure) << e.Message();
    // Zero hits show that the address is refused before a request goes out, so neither login
    // server sees the password.
    if (c.insecure) {
      EXPECT_EQ(world().TotalHits(), 0);
    }
    EXPECT_EQ(file(), before);
    // The message may be shown to the user, so it must not repeat the password that was typed.
    EXPECT_EQ(e.Message().find(c.password), std::string::npos) << e.Message();
  }
  world().Reset();
  // The wrong password is told apart from the rest by the credential check.
  auto wrong = auth().Login(bg, homeURL, user, "nope");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(yggdrasil::InvalidCredentials(wrong.error()));
  home().SetUnreachable(true);
  auto down = auth().Login(bg, homeURL, user, "Ben-pw");
  ASSERT_FALSE(down);
  EXPECT_FALSE(yggdrasil::InvalidCredentials(down.error()));
  world().HTTPS().SetFault(authPath, testbed::Fault{.Body = "<html>oops</html>"});
  // This lifts only the outage. The fault set just before stays, so the next sign-in reaches the
  // server and gets HTML where it needs JSON.
  home().SetUnreachable(false);
  auto bad = auth().Login(bg, homeURL, user, "Ben-pw");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("auth server: bad response: ")) << bad.error().Message();
}

// An account with several characters: the sign-in writes nothing and waits for a choice; the choice
// binds the token to that character at the server and is saved as any sign-in is.
TEST_F(AuthTest, SeveralCharactersAreOfferedAndTheChosenOneIsBound) {
  const std::string user = "several@" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  const yggdrasil::Profile one{"e0000000000000000000000000000001", "One"},
      two{"e0000000000000000000000000000002", "Two"};
  // account() adds a single profile; with two, the server cannot pick one itself and Login has to
  // return the choice.
  home().AddAccount(user, "pw", {{one.ID, one.Name, false}, {two.ID, two.Name, false}});
  const std::string kept = account(home(), "Kept", "e0000000000000000000000000000009");
  signIn(homeURL, kept, "Kept-pw");
  const std::string before = file();

  auto offer = auth().Login(bg, homeURL, user, "pw");
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->Characters, (std::vector<yggdrasil::Profile>{one, two}));
  const config::Session unbound = offer->Session;
  // An empty profile ID marks a session that belongs to no character yet. Its token is already
  // alive at the server, as checked below, though nothing is on disk.
  EXPECT_EQ(unbound.ProfileID, "");
  EXPECT_EQ(unbound.Username, user);
  EXPECT_EQ(unbound.AuthURL, homeURL);
  EXPECT_EQ(home().LiveTokens(user), std::vector<std::string>{unbound.AccessToken});
  EXPECT_EQ(file(), before) << "an unbound token is never saved";

  auto chosen = auth().Choose(bg, unbound, two);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(chosen->ProfileID, two.ID);
  EXPECT_EQ(chosen->ProfileName, two.Name);
  EXPECT_EQ(chosen->Username, user);
  EXPECT_EQ(chosen->ClientToken, unbound.ClientToken);
  // The choice trades the token for a new one: the client token stays, the access token changes,
  // and the old one no longer counts as live.
  EXPECT_NE(chosen->AccessToken, unbound.AccessToken);
  EXPECT_EQ(home().LiveTokens(user), std::vector<std::string>{chosen->AccessToken});
  // The server now knows the token as Two's: it may join as Two.
  EXPECT_TRUE(yggdrasil::New(homeURL).Join(bg, chosen->AccessToken, two.ID, "srv-two"));
  auto a = accounts();
  EXPECT_EQ(a.Active, two.ID);
  // The existing entry keeps its place and the newly chosen character is appended behind it.
  EXPECT_EQ(names(), (std::vector<std::string>{"Kept", "Two"}));
  EXPECT_EQ(*a.Find(two.ID), *chosen);
  expectPrivate();

  // The unbound token was spent by the choice.
  auto again = auth().Choose(bg, unbound, one);
  ASSERT_FALSE(again);
  EXPECT_TRUE(yggdrasil::InvalidCredentials(again.error())) << again.error().Message();

  // Choosing a saved character again replaces its entry and ends its old token; the other
  // character of the same account is a saved account of its own.
  auto next = auth().Login(bg, homeURL, user, "pw");
  ASSERT_TRUE(next);
  auto one1 = auth().Choose(bg, next->Session, one);
  ASSERT_TRUE(one1) << one1.error().Message();
  // Each choice spends the token it was offered with, so a second character needs a fresh sign-in.
  next = auth().Login(bg, homeURL, user, "pw");
  ASSERT_TRUE(next);
  auto two2 = auth().Choose(bg, next->Session, two);
  ASSERT_TRUE(two2) << two2.error().Message();
  // Two was already saved and is replaced where it stood; One is new and goes to the end.
  EXPECT_EQ(names(), (std::vector<std::string>{"Kept", "Two", "One"}));
  EXPECT_EQ(accounts().Active, two.ID);
  EXPECT_EQ(*accounts().Find(two.ID), *two2);
  // Of the three bound tokens, the first one for Two was ended when Two was chosen again. One's
  // token survives, so characters of the same account do not end each other's sessions.
  EXPECT_EQ(home().LiveTokens(user), (std::vector<std::string>{one1->AccessToken, two2->AccessToken}));
}

TEST_F(AuthTest, ACharacterOfAnotherAccountIsRefused) {
  const std::string user = "several@" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  const yggdrasil::Profile one{"f0000000000000000000000000000001", "One"},
      two{"f0000000000000000000000000000002", "Two"};
  home().AddAccount(user, "pw", {{one.ID, one.Name, false}, {two.ID, two.Name, false}});
  // The stranger exists at the same server, so the refusal below is about who owns the character,
  // not about an unknown ID.
  const std::string stranger = account(home(), "Stranger", "f0000000000000000000000000000009");
  auto offer = auth().Login(bg, homeURL, user, "pw");
  ASSERT_TRUE(offer) << offer.error().Message();
  ASSERT_EQ(offer->Characters.size(), 2u);

  auto refused = auth().Choose(bg, offer->Session, {"f0000000000000000000000000000009", "Stranger"});
  ASSERT_FALSE(refused);
  const auto* lse = as<LoginServerError>(refused.error());
  ASSERT_NE(lse, nullptr) << refused.error().Message();
  EXPECT_EQ(lse->URL, homeURL);
  // The same error answers to both types: LoginServerError tells which server it was, and the
  // yggdrasil error carries what that server answered.
  EXPECT_NE(as<yggdrasil::Error>(refused.error()), nullptr);
  // A refused character must not look like refused credentials, because the sign-in itself is
  // still good, as the second choice shows.
  EXPECT_FALSE(yggdrasil::InvalidCredentials(refused.error()));
  EXPECT_FALSE(std::filesystem::exists(store.Dir / "session.json"));

  // The refusal leaves the sign-in usable for a character of its own.
  auto chosen = auth().Choose(bg, offer->Session, one);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(accounts().Active, one.ID);
}

// A server that answers a choice with another character, or with none, is not believed.
TEST_F(AuthTest, AChoiceTheServerDidNotMakeIsNotSaved) {
  const std::string user = "several@" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  const yggdrasil::Profile one{"f1000000000000000000000000000001", "One"},
      two{"f1000000000000000000000000000002", "Two"};
  home().AddAccount(user, "pw", {{one.ID, one.Name, false}, {two.ID, two.Name, false}});
  const std::string refreshPath = LoginSide::Path("/authserver/refresh");
  // Both answers carry a token, so only the missing or wrong character gives them away: the first
  // binds One although Two was asked for, the second names none.
  for (const std::string& body : {R"({"accessToken":"x","selectedProfile":{"id":")" + one.ID + R"(","name":"One"}})",
                                 std::string(R"({"accessToken":"x"})")}) {
    SCOPED_TRACE(body);
    auto offer = auth().Login(bg, homeURL, user, "pw");
    ASSERT_TRUE(offer) << offer.error().Message();
    world().HTTPS().SetFault(refreshPath, testbed::Fault{.Body = body});
    auto chosen = auth().Choose(bg, offer->Session, two);
    world().Reset();
    ASSERT_FALSE(chosen);
    // The message names the character that was asked for, not the one the server answered with.
    EXPECT_EQ(chosen.error().Message(), "the login server did not bind Two to this sign-in");
    EXPECT_FALSE(std::filesystem::exists(store.Dir / "session.json"));
  }
}

// Signing in to the home server retires the same player's entries from another server (same login
// name or same player name, any case) and ends their tokens there; signing in elsewhere only
// replaces the entry of the same profile.
TEST_F(AuthTest, SignInSupersedesAcrossLoginServers) {
  const std::string carolOther = account(other(), "Carol", "c0000000000000000000000000000001");
  // Another login and another profile ID, but the same player name apart from case, so only the
  // name can match it to the home sign-in.
  other().AddAccount("second@carol.test", "pw", {{"c0000000000000000000000000000002", "CAROL", false}});
  const std::string dave = account(other(), "Dave", "d0000000000000000000000000000001");
  signIn(otherURL, carolOther, "Carol-pw");
  signIn(otherURL, "second@carol.test", "pw");
  signIn(otherURL, dave, "Dave-pw");
  // All three entries live side by side: on the second server an equal name replaces nothing while
  // the profile IDs differ.
  ASSERT_EQ(names(), (std::vector<std::string>{"Carol", "CAROL", "Dave"}));

  // At home the same login name has another profile ID.
  home().AddAccount(carolOther, "home-pw", {{"c00000000000000000000000000000aa", "Carol", false}});
  auto s = signIn(homeURL, carolOther, "home-pw");
  // Carol matches by login name and player name, CAROL by player name alone. Both go, the home
  // session takes the first place, and Dave, who matches in neither, stays.
  EXPECT_EQ(names(), (std::vector<std::string>{"Carol", "Dave"}));
  auto a = accounts();
  EXPECT_EQ(a.Accounts.front(), s);
  EXPECT_EQ(a.Active, s.ProfileID);
  EXPECT_TRUE(other().LiveTokens(carolOther).empty());
  EXPECT_TRUE(other().LiveTokens("second@carol.test").empty());
  EXPECT_EQ(other().LiveTokens(dave).size(), 1u);

  // Back on the other server, the home entry of the same name stays: only the profile ID counts.
  signIn(otherURL, carolOther, "Carol-pw");
  // The last Carol is the second server's. Its earlier entry was retired above, so the new one is
  // appended, and the home entry with the same login and name is left alone.
  EXPECT_EQ(names(), (std::vector<std::string>{"Carol", "Dave", "Carol"}));
  EXPECT_EQ(home().LiveTokens(carolOther).size(), 1u);
}

// Each row of when the file is written by a check of the current account.
TEST_F(AuthTest, RestoreChecksTheCurrentAccount) {
  const std::string user = account(home(), "Eve", "e0000000000000000000000000000001");

  {
    SCOPED_TRACE("no current account");
    auto r = auth().Restore(bg, homeURL);
    EXPECT_FALSE(r.Valid);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Session, config::Session{});
    EXPECT_FALSE(std::filesystem::exists(store.Dir / "session.json"));
  }
  // The blocks below share s and build on each other: the one that refreshes stores the new
  // session in it, and later blocks expire or revoke that token.
  auto s = signIn(homeURL, user, "Eve-pw");
  {
    SCOPED_TRACE("valid: not refreshed, saved unchanged");
    world().Reset();
    std::filesystem::remove(store.Dir / "session.json");
    save({s}, s.ProfileID);
    const std::string before = file();
    // Mode 0640 is wider than what a save leaves behind. Finding 0600 afterwards proves that the
    // file was written again, even though its bytes are the same.
    std::filesystem::permissions(store.Dir / "session.json", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write |
                                                                 std::filesystem::perms::group_read);
    auto r = auth().Restore(bg, homeURL);
    EXPECT_TRUE(r.Valid);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Session, s);
    EXPECT_EQ(homeHits("/authserver/validate"), 1);
    EXPECT_EQ(homeHits("/authserver/refresh"), 0);
    EXPECT_EQ(file(), before);
    expectPrivate();  // written again
  }
  {
    SCOPED_TRACE("server down: kept as it was");
    world().Reset();
    home().SetUnreachable(true);
    const std::string before = file();
    auto r = auth().Restore(bg, homeURL);
    EXPECT_FALSE(r.Valid);
    EXPECT_TRUE(r.Err.Message().starts_with("auth server unreachable: ")) << r.Err.Message();
    // An unreachable server says nothing about the token, so the session is still returned with
    // the error and its entry stays saved.
    EXPECT_EQ(r.Session, s);
    EXPECT_EQ(file(), before);
    home().SetUnreachable(false);
  }
  {
    SCOPED_TRACE("expired: refreshed and saved");
    world().Reset();
    // An expired token fails validation but can still be traded for a new one; a revoked one,
    // further down, can not.
    home().Expire(s.AccessToken);
    auto r = auth().Restore(bg, homeURL);
    EXPECT_TRUE(r.Valid);
    EXPECT_FALSE(r.Err);
    EXPECT_NE(r.Session.AccessToken, s.AccessToken);
    EXPECT_EQ(r.Session.ClientToken, s.ClientToken);
    EXPECT_EQ(homeHits("/authserver/refresh"), 1);
    EXPECT_EQ(accounts().Accounts, std::vector<config::Session>{r.Session});
    EXPECT_EQ(home().LiveTokens(user), std::vector<std::string>{r.Session.AccessToken});
    s = r.Session;
  }
  {
    SCOPED_TRACE("refresh fails otherwise: kept");
    world().Reset();
    home().Expire(s.AccessToken);
    // A 502 is no verdict on the token, so the account is kept and the status text becomes the
    // message.
    world().HTTPS().SetFault(LoginSide::Path("/authserver/refresh"), testbed::Fault{.Status = 502});
    const std::string before = file();
    auto r = auth().Restore(bg, homeURL);
    EXPECT_FALSE(r.Valid);
    EXPECT_EQ(r.Err.Message(), "auth server: Bad Gateway");
    EXPECT_EQ(file(), before);
  }
  {
    SCOPED_TRACE("revoked: forgotten");
    world().Reset();
    home().Revoke(s.AccessToken);
    auto r = auth().Restore(bg, homeURL);
    EXPECT_FALSE(r.Valid);
    // Not valid and yet no error: the server gave a definite refusal, which removes the entry,
    // while the failures above set Err and keep it.
    EXPECT_FALSE(r.Err) << r.Err.Message();
    auto a = accounts();
    EXPECT_TRUE(a.Accounts.empty());
    EXPECT_EQ(a.Active, "");
    expectPrivate();
  }
  {
    SCOPED_TRACE("another login server: nothing sent");
    auto o = signIn(otherURL, account(other(), "Eve", "e0000000000000000000000000000002"), "Eve-pw");
    // Clears the requests of the sign-in just made, so the zero below covers Restore alone.
    world().Reset();
    const std::string before = file();
    auto r = auth().Restore(bg, homeURL);
    EXPECT_FALSE(r.Valid);
    EXPECT_TRUE(is(r.Err, ErrSignedInElsewhere));
    EXPECT_EQ(r.Err.Message(), "signed in to another login server " + otherURL);
    EXPECT_EQ(r.Session, o);
    EXPECT_EQ(world().TotalHits(), 0);
    EXPECT_EQ(file(), before);
  }
}

TEST_F(AuthTest, ResumeRemovesEndedAccountsAndSkipsOtherServers) {
  auto f1 = signIn(homeURL, account(home(), "Fay", "f0000000000000000000000000000001"), "Fay-pw");
  auto g1 = signIn(homeURL, account(home(), "Gus", "f0000000000000000000000000000002"), "Gus-pw");
  auto h1 = signIn(homeURL, account(home(), "Hal", "f0000000000000000000000000000003"), "Hal-pw");
  auto o1 = signIn(otherURL, account(other(), "Oda", "f0000000000000000000000000000004"), "Oda-pw");
  // f1 is current and revoked, so Resume moves on through the list: o1 belongs to another server
  // and is skipped, g1 is revoked too, and h1 is valid and becomes current. Ended therefore holds
  // f1 and g1, in the order they were tried.
  save({o1, f1, g1, h1}, f1.ProfileID);
  home().Revoke(f1.AccessToken);
  home().Revoke(g1.AccessToken);

  auto r = auth().Resume(bg, homeURL);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Valid);
  EXPECT_EQ(r.Session, h1);
  EXPECT_EQ(r.Ended, (std::vector<config::Session>{f1, g1}));
  EXPECT_EQ(r.Elsewhere, std::vector<config::Session>{o1});
  EXPECT_EQ(r.Damaged, nullptr);
  auto a = accounts();
  EXPECT_EQ(a.Accounts, (std::vector<config::Session>{o1, h1}));
  EXPECT_EQ(a.Active, h1.ProfileID);
  expectPrivate();

  // Only accounts of another server left: none becomes current, the first is shown.
  auto o2 = signIn(otherURL, account(other(), "Ola", "f0000000000000000000000000000005"), "Ola-pw");
  save({o2, o1}, o1.ProfileID);
  world().Reset();
  r = auth().Resume(bg, homeURL);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.Session, o1);
  // The saved order is o2, o1, but the account that was active is listed first.
  EXPECT_EQ(r.Elsewhere, (std::vector<config::Session>{o1, o2}));
  EXPECT_TRUE(r.Ended.empty());
  // Only the active mark is cleared; both entries stay saved for their own server, which is not
  // contacted.
  EXPECT_EQ(accounts().Active, "");
  EXPECT_EQ(accounts().Accounts.size(), 2u);
  EXPECT_EQ(world().TotalHits(), 0);

  // A damaged file is set aside and reported; nothing is current.
  { std::ofstream(store.Dir / "session.json", std::ios::trunc) << "{\"format\": 2, \"accounts\": ["; }
  r = auth().Resume(bg, homeURL);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(r.Damaged, nullptr);
  EXPECT_TRUE(std::filesystem::exists(r.Damaged->Backup));
  EXPECT_EQ(r.Session, config::Session{});
}

TEST_F(AuthTest, SwitchWhileTheServerIsDownStillSwitches) {
  auto i1 = signIn(homeURL, account(home(), "Ida", "10000000000000000000000000000001"), "Ida-pw");
  auto j1 = signIn(homeURL, account(home(), "Jon", "10000000000000000000000000000002"), "Jon-pw");
  auto o1 = signIn(otherURL, account(other(), "Ole", "10000000000000000000000000000003"), "Ole-pw");
  save({i1, j1, o1}, j1.ProfileID);

  home().SetUnreachable(true);
  auto r = auth().Switch(bg, homeURL, i1.ProfileID);
  EXPECT_FALSE(r.Valid);
  EXPECT_TRUE(r.Err.Message().starts_with("auth server unreachable: ")) << r.Err.Message();
  EXPECT_EQ(r.Session, i1);
  // The switch is saved although the token could not be checked: an outage leaves validity open
  // but does not undo the user's choice.
  EXPECT_EQ(accounts().Active, i1.ProfileID);
  expectPrivate();
  home().SetUnreachable(false);

  // Back up: valid, saved and active.
  r = auth().Switch(bg, homeURL, j1.ProfileID);
  EXPECT_TRUE(r.Valid);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(accounts().Active, j1.ProfileID);

  // Another server's account: refused, file untouched; an unknown one: no such account.
  std::string before = file();
  r = auth().Switch(bg, homeURL, o1.ProfileID);
  EXPECT_TRUE(is(r.Err, ErrSignedInElsewhere));
  EXPECT_EQ(file(), before);
  r = auth().Switch(bg, homeURL, "ffffffffffffffffffffffffffffffff");
  EXPECT_TRUE(is(r.Err, ErrNoSuchAccount));
  EXPECT_EQ(r.Err.Message(), "no such account");
  EXPECT_EQ(file(), before);

  // A refused session is forgotten.
  home().Revoke(i1.AccessToken);
  r = auth().Switch(bg, homeURL, i1.ProfileID);
  EXPECT_FALSE(r.Valid);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(names(), (std::vector<std::string>{"Jon", "Ole"}));
  // Jon was active before this switch and remains so; the refused account is dropped without ever
  // becoming current.
  EXPECT_EQ(accounts().Active, j1.ProfileID);
}

TEST_F(AuthTest, RemoveAndLogoutEndSessionsAtTheirOwnServer) {
  const std::string kim = account(home(), "Kim", "20000000000000000000000000000001");
  auto k1 = signIn(homeURL, kim, "Kim-pw");
  const std::string lou = account(other(), "Lou", "20000000000000000000000000000002");
  auto l1 = signIn(otherURL, lou, "Lou-pw");
  config::Session old{"", "old-token", "mo@x.test", "20000000000000000000000000000003", "Mo", ""};
  // l1 is active, so the two Remove calls that succeed below take out entries that are not
  // current.
  save({k1, l1, old}, l1.ProfileID);

  // An old entry without a server: nothing is sent anywhere.
  world().Reset();
  auto gone = auth().Remove(bg, old.ProfileID);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(*gone, old);
  EXPECT_EQ(world().TotalHits(), 0);
  expectPrivate();

  // Unknown: no such account, nothing written.
  std::string before = file();
  // The same ID again: its entry went with the call above, so it now counts as unknown.
  gone = auth().Remove(bg, old.ProfileID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is(gone.error(), ErrNoSuchAccount));
  EXPECT_EQ(file(), before);

  // The home account, not active: its token ends at home.
  gone = auth().Remove(bg, k1.ProfileID);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(home().LiveTokens(kim).empty());
  EXPECT_EQ(accounts().Active, l1.ProfileID);

  // Logout ends the active one at its own server, even while home is down.
  home().SetUnreachable(true);
  // Logout takes no server address; it uses the one stored in the active entry, so an outage at
  // home does not matter here.
  auto out = auth().Logout(bg);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, l1);
  EXPECT_TRUE(other().LiveTokens(lou).empty());
  auto a = accounts();
  // k1 and the old entry were removed earlier, so l1 was the last one and the saved list is now
  // empty.
  EXPECT_TRUE(a.Accounts.empty());
  EXPECT_EQ(a.Active, "");
  home().SetUnreachable(false);

  // Nothing active: nothing to do, nothing written.
  before = file();
  out = auth().Logout(bg);
  ASSERT_TRUE(out);
  // Success with an empty Session means that nobody was signed in.
  EXPECT_EQ(*out, config::Session{});
  EXPECT_EQ(file(), before);

  // Active naming no saved entry: cleared.
  save({}, "30000000000000000000000000000009");
  out = auth().Logout(bg);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, config::Session{});
  // The result is the same empty Session as before, but here the file does change: the active ID
  // that matched no entry is gone.
  EXPECT_EQ(accounts().Active, "");
}

}  // namespace
}  // namespace ovl::launcher
