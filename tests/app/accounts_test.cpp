// The account operations the page calls, against the test world's login servers: the player's
// wording of every outcome, the console lines, the "account" events, and the refusals while busy.
#include <gtest/gtest.h>

#include <fstream>

#include "app/app.h"
#include "app/bind.h"
#include "launcher/auth.h"
#include "support/recording_shell.h"
#include "support/tempdir.h"
#include "support/world.h"

namespace ovl::app {
namespace {

using ovl::testing::SharedWorld;
using ovl::testing::TempDir;
using testbed::LoginProfile;
using testbed::LoginSide;

// The initializer registers the environment before the tests run. GoogleTest owns the object from
// then on, so nothing here may delete it.
const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new ovl::testing::WorldEnvironment({"AccountsTest"}));

// The whole warning expected when the server is off but the saved session can still be used; both
// restoring and switching give it.
constexpr const char* kUnreachable =
    "The login server is unreachable; your saved session will be checked again at launch.";

TEST(JoinNames, ListsAsASentence) {
  // Covers no name, one, two joined by "and" alone, and longer lists, where commas separate all
  // but the last two and no comma stands before "and".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"A"}, "A"},
      {{"A", "B"}, "A and B"},
      {{"A", "B", "C"}, "A, B and C"},
      {{"A", "B", "C", "D"}, "A, B, C and D"},
  };
  for (const auto& [names, want] : cases) EXPECT_EQ(joinNames(names), want);
  // namesOf takes the profile name, not the login name, and keeps the order of the list.
  std::vector<config::Session> sessions(2);
  sessions[0].ProfileName = "X";
  sessions[1].ProfileName = "Y";
  EXPECT_EQ(namesOf(sessions), (std::vector<std::string>{"X", "Y"}));
}

// Each test has its own folder, store and App, while the world and its login servers carry over
// from test to test. That is why SetUp and TearDown both reset the world and why accounts are
// named after the running test.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A function-local static, so the second login server is added to the plain HTTP server once
    // per process and later tests reuse it.
    static std::unique_ptr<LoginSide> second = LoginSide::Add(SharedWorld().HTTP());
    other = second.get();
    SharedWorld().Reset();
    start("");
  }
  void TearDown() override {
    SharedWorld().Reset();
    if (app) app->join();
    // Checked after join(), so that violations recorded up to that point are counted too.
    EXPECT_EQ(shell->lockViolations, 0);
  }

  // Replaces the shell and the App but keeps tmp and store. A test can call it again to go on with
  // another login server URL and the same saved accounts, while recorded events start from
  // nothing.
  void start(const std::string& authURL) {
    if (app) app->join();
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.AuthURL = authURL;
    shell = std::make_shared<RecordingShell>();
    shell->accountsLockAllowed = true;
    app = std::make_unique<App>(store, s, "");
    // A plain pointer that does not own the App, so it is set anew for every App, and before
    // startup can call the shell.
    shell->app = app.get();
    app->startup(Context(), shell);
  }

  static LoginSide& home() { return SharedWorld().Login(); }
  std::string homeURL() const { return home().RootURL(); }
  // An account of the test's own on side, with one profile.
  std::string account(LoginSide& side, const std::string& name, const std::string& id) {
    std::string user = name + "@" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".test";
    side.AddAccount(user, name + "-pw", {LoginProfile{id, name, false}});
    return user;
  }
  // Signs in through the App, then returns the session as the store holds it, since the App's
  // answer does not give the tests the tokens they need. On failure the test is marked failed and
  // goes on with whatever is current, or an empty session.
  config::Session signIn(const std::string& user, const std::string& password) {
    auto a = app->Login(user, password);
    EXPECT_TRUE(a) << a.error().Message();
    auto s = store.LoadAccounts().Value.Current();
    EXPECT_TRUE(s.has_value());
    return s ? *s : config::Session{};
  }
  // Signs in on the other login server through the account flows directly.
  config::Session signInElsewhere(const std::string& user, const std::string& password) {
    // The home URL is what this Auth is set up with, while the sign-in itself goes to the other
    // server; that mismatch is what the "another login server" cases need.
    auto s = launcher::Auth{store, homeURL()}.Login(Context(), other->RootURL(), user, password);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->Session : config::Session{};
  }
  // Overwrites the whole saved list, so a test can fix the order and the active account regardless
  // of the sign-ins that came before.
  void save(const std::vector<config::Session>& list, const std::string& active) {
    config::Accounts a;
    a.Accounts = list;
    a.Active = active;
    // A failed ASSERT leaves only this helper; the calling test continues.
    ASSERT_TRUE(store.SaveAccounts(a));
  }
  // The console texts of one source, in backlog order, so that back() is the latest line.
  std::vector<std::string> lines(const std::string& source) {
    std::vector<std::string> out;
    for (const auto& l : app->ConsoleBacklog())
      if (l.Source == source) out.push_back(l.Text);
    return out;
  }
  // Matches the complete line, not a part of it.
  bool hasLine(const std::string& source, const std::string& text) {
    auto l = lines(source);
    return std::find(l.begin(), l.end(), text) != l.end();
  }
  // Collects every "account" event since the last start(), so later checks in a test count the
  // earlier events as well.
  std::vector<json::Ordered> accountEvents() {
    std::vector<json::Ordered> out;
    for (const auto& e : shell->events("account")) out.push_back(e.payload);
    return out;
  }

  TempDir tmp;
  config::Store store{tmp / "cfg"};
  std::shared_ptr<RecordingShell> shell;
  std::unique_ptr<App> app;
  LoginSide* other = nullptr;
};

TEST_F(AccountsTest, SignInMessages) {
  const std::string user = account(home(), "Pia", "40000000000000000000000000000001");
  // An account without any profile: the password is right, but there is nobody to play as.
  home().AddAccount("none@x.test", "pw", {});
  struct Case {
    std::string name, user, password;
    bool down;
    std::string message;  // whole, or the start when it ends in "…"
  };
  const Case cases[] = {
      {"wrong password", user, "wrong", false, "Wrong username or password."},
      {"no player", "none@x.test", "pw", false,
       "Could not sign in: this account has no player yet; create one on the website first"},
      {"server down", user, "Pia-pw", true,
       "Could not reach the login server at " + homeURL() + ": the connection to " + hostOf(homeURL()) +
           " was cut off; check your internet connection and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case in both directions, so that no case inherits the state of the one before.
    home().SetUnreachable(c.down);
    auto a = app->Login(c.user, c.password);
    ASSERT_FALSE(a);
    const std::string msg = a.error().Message();
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut off before the prefix is compared.
    if (c.message.ends_with("…"))
      EXPECT_TRUE(msg.starts_with(c.message.substr(0, c.message.size() - 3))) << msg;
    else
      EXPECT_EQ(msg, c.message);
  }
  home().SetUnreachable(false);
  // The whole cause, with the address that failed, is in the console.
  EXPECT_EQ(lines("error").size(), 1u);
  // One line for three failures: the wrong password and the account without a player are answers
  // from the server and add nothing to the error source; only the lost connection does.
  for (const auto& l : lines("error"))
    EXPECT_TRUE(l.starts_with("Could not reach the login server at " + homeURL() + ": POST " + homeURL())) << l;
  // None of the failed sign-ins may leave a session file behind.
  EXPECT_FALSE(std::filesystem::exists(store.Dir / "session.json"));

  // The same App can sign in normally after the failures.
  auto a = app->Login(user, "Pia-pw");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->LoggedIn);
  EXPECT_EQ(a->Name, "Pia");
  EXPECT_EQ(a->UUID, "40000000000000000000000000000001");
  EXPECT_EQ(a->Username, user);
  EXPECT_EQ(a->AuthURL, homeURL());
  EXPECT_EQ(a->Warning, "");
  EXPECT_TRUE(hasLine("launcher", "Logged in as Pia"));
  // The caller gets the account as the return value, so a sign-in sends no event of its own.
  EXPECT_TRUE(accountEvents().empty());

  // A login server on plain http outside this machine never sees the password.
  start("http://auth.example.test/authlib-injector");
  // Clears the request counts of the sign-ins above, so that the zero below speaks only for the
  // refused attempt.
  SharedWorld().Reset();
  a = app->Login(user, "Pia-pw");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "Refusing to send your password: insecure URL: the login server URL "
            "http://auth.example.test/authlib-injector uses plain http; servers outside this machine and the local "
            "network must use https");
  EXPECT_EQ(SharedWorld().TotalHits(), 0);

  // Neither the password nor a token reaches the console.
  auto saved = store.LoadAccounts().Value.Current();
  // Still Pia's session from before the second start(), which kept the store; its tokens are the
  // ones to search for.
  ASSERT_TRUE(saved);
  for (const auto& l : app->ConsoleBacklog()) {
    EXPECT_EQ(l.Text.find("Pia-pw"), std::string::npos) << l.Text;
    EXPECT_EQ(l.Text.find(saved->AccessToken), std::string::npos) << l.Text;
    EXPECT_EQ(l.Text.find(saved->ClientToken), std::string::npos) << l.Text;
  }
}

// The world's account with two characters: the sign-in offers both, keeps its unbound token to
// itself, and the choice signs in as the chosen one.
TEST_F(AccountsTest, SignInWithSeveralCharactersWaitsForTheChoice) {
  // This account comes with the world, so its name and ids are fixed here rather than made by
  // account().
  const std::string user = "multi@example.test";
  const std::string oneID = "0000000000000000000000000000a003", twoID = "0000000000000000000000000000b004";
  // The sign-in and the valid choice go through the binding table, with arguments as a JSON array,
  // so the JSON the page receives is checked too.
  const auto table = Bindings(*app);
  auto answer = CallBinding(table, "Login", json::Json::array({user, "multi-password"}));
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ((*answer)["loggedIn"], false);
  EXPECT_EQ((*answer)["name"], "");
  EXPECT_EQ((*answer)["username"], user);
  // Comparing the dumped text also fixes the order of the keys and of the characters.
  EXPECT_EQ((*answer)["characters"].dump(),
            R"([{"uuid":")" + oneID + R"(","name":"MultiOne"},{"uuid":")" + twoID + R"(","name":"MultiTwo"}])");
  auto live = home().LiveTokens(user);
  // The sign-in has produced one token, not yet tied to a character.
  ASSERT_EQ(live.size(), 1u);
  const std::string unbound = live.front();
  EXPECT_EQ(answer->dump().find(unbound), std::string::npos) << "the token stays in the launcher";
  // Nothing is saved until a character has been chosen.
  EXPECT_FALSE(std::filesystem::exists(store.Dir / "session.json"));
  EXPECT_TRUE(hasLine("launcher", user + " has 2 characters; waiting for the choice of one"));

  // The count must not move: an id that was not offered is turned down without asking the server.
  // The valid choice below still succeeds, so the wrong id does not use up the waiting sign-in.
  const int refreshes = SharedWorld().HTTPS().Hits(LoginSide::Path("/authserver/refresh"));
  auto stranger = app->ChooseCharacter("a11ce000000000000000000000000001");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Message(), "That character is not on this account.");
  EXPECT_EQ(SharedWorld().HTTPS().Hits(LoginSide::Path("/authserver/refresh")), refreshes);

  auto chosen = CallBinding(table, "ChooseCharacter", json::Json::array({twoID}));
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ((*chosen)["loggedIn"], true);
  EXPECT_EQ((*chosen)["name"], "MultiTwo");
  EXPECT_EQ((*chosen)["uuid"], twoID);
  // An empty array rather than null or a left-out key.
  EXPECT_EQ((*chosen)["characters"], json::Ordered::array());
  EXPECT_TRUE(hasLine("launcher", "Logged in as MultiTwo"));
  auto saved = store.LoadAccounts().Value;
  EXPECT_EQ(saved.Active, twoID);
  ASSERT_EQ(saved.Accounts.size(), 1u);
  EXPECT_EQ(saved.Accounts.front().ProfileName, "MultiTwo");
  // The saved token is the only live one, so the unbound token ended when the choice was made.
  EXPECT_EQ(home().LiveTokens(user), std::vector<std::string>{saved.Accounts.front().AccessToken});

  // A successful choice uses up the waiting sign-in, so even a valid id of the same account is
  // refused now.
  auto twice = app->ChooseCharacter(oneID);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "Sign in again to choose a character.");

  // A new sign-in ends the token of one whose choice never came.
  ASSERT_TRUE(app->Login(user, "multi-password"));
  // The newest token comes last; the one before it belongs to the saved MultiTwo session.
  const std::string abandoned = home().LiveTokens(user).back();
  ASSERT_TRUE(app->Login(user, "multi-password"));
  live = home().LiveTokens(user);
  // Only the token that was waiting has ended; MultiTwo's session, already saved, must survive a
  // further sign-in.
  EXPECT_EQ(std::find(live.begin(), live.end(), abandoned), live.end());
  EXPECT_EQ(live.size(), 2u) << "MultiTwo's and the new sign-in's";

  // An unbound token that ended meanwhile needs a new sign-in.
  home().Revoke(live.back());
  auto expired = app->ChooseCharacter(oneID);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "Your sign-in has expired. Sign in again to choose a character.");
  // A failed choice leaves the account that was active in place.
  EXPECT_EQ(store.LoadAccounts().Value.Active, twoID);
  // The expired token was dropped with the first refusal, so the second attempt finds nothing
  // waiting and gets the other message.
  auto gone = app->ChooseCharacter(oneID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "Sign in again to choose a character.");
}

TEST_F(AccountsTest, ChangesAreRefusedWhileTheGameIsBusy) {
  const std::string user = account(home(), "Quin", "50000000000000000000000000000001");
  auto s = signIn(user, "Quin-pw");
  // Drops the requests of the sign-in, so that the count after the refusals starts at zero.
  SharedWorld().Reset();
  // Kept to show at the end that restoring has not exchanged the token.
  const std::string before = store.LoadAccounts().Value.Accounts.front().AccessToken;
  // Sets the busy state directly, without an installation or a running game.
  AppPeer::setBusy(*app, true);
  const auto refused = [](const std::string& verb) {
    return "You can't " + verb + " while the game is being installed or running.";
  };
  auto login = app->Login(user, "Quin-pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Message(), refused("add an account"));
  auto logout = app->Logout();
  ASSERT_FALSE(logout);
  EXPECT_EQ(logout.error().Message(), refused("sign out"));
  auto sw = app->SwitchAccount(s.ProfileID);
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error().Message(), refused("switch accounts"));
  auto rm = app->RemoveAccount(s.ProfileID);
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().Message(), refused("remove an account"));
  // No choice is waiting here, yet the answer is the busy one, so that check comes first. It
  // speaks of adding an account because a choice completes a sign-in.
  auto choose = app->ChooseCharacter(s.ProfileID);
  ASSERT_FALSE(choose);
  EXPECT_EQ(choose.error().Message(), refused("add an account"));
  // All five calls were refused before any request went out.
  EXPECT_EQ(SharedWorld().TotalHits(), 0);

  // Reading the list and restoring are not changes.
  auto list = app->ListAccounts();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE(app->RestoreSession().LoggedIn);
  // The same token as before: restoring must not replace it while a game may be using it.
  EXPECT_EQ(store.LoadAccounts().Value.Accounts.front().AccessToken, before);
  AppPeer::setBusy(*app, false);
}

// The blocks run in order on one App. Cid's session stays valid from the first to the third, and
// each block saves the list it needs.
TEST_F(AccountsTest, RestoreSessionSaysEverythingInItsWarning) {
  auto ann = signIn(account(home(), "Ann", "60000000000000000000000000000001"), "Ann-pw");
  auto bea = signIn(account(home(), "Bea", "60000000000000000000000000000002"), "Bea-pw");
  auto cid = signIn(account(home(), "Cid", "60000000000000000000000000000003"), "Cid-pw");

  {
    SCOPED_TRACE("two ended at once");
    // Ann is active and Bea comes next; with both ended, the restore has to pass over two accounts
    // to reach Cid, and one warning names both.
    save({ann, bea, cid}, ann.ProfileID);
    home().Revoke(ann.AccessToken);
    home().Revoke(bea.AccessToken);
    Account a = app->RestoreSession();
    EXPECT_TRUE(a.LoggedIn);
    EXPECT_EQ(a.Name, "Cid");
    EXPECT_EQ(a.Warning, "Your sessions as Ann and Bea have ended. Sign in again to play as them.");
    EXPECT_TRUE(hasLine("launcher", "Session ended: Ann and Bea"));
  }
  {
    SCOPED_TRACE("one ended");
    auto dee = signIn(account(home(), "Dee", "60000000000000000000000000000004"), "Dee-pw");
    // Leaves out Ann and Bea, so that only Dee can be reported and the singular wording is used.
    save({dee, cid}, dee.ProfileID);
    home().Revoke(dee.AccessToken);
    Account a = app->RestoreSession();
    EXPECT_EQ(a.Name, "Cid");
    EXPECT_EQ(a.Warning, "Your session as Dee has ended. Sign in again to play as Dee.");
  }
  {
    SCOPED_TRACE("server down, session usable");
    // Cid's session cannot be checked now but has not been refused either, so he stays signed in
    // with a warning.
    home().SetUnreachable(true);
    Account a = app->RestoreSession();
    EXPECT_TRUE(a.LoggedIn);
    EXPECT_EQ(a.Name, "Cid");
    EXPECT_EQ(a.Warning, kUnreachable);
    auto l = lines("launcher");
    ASSERT_FALSE(l.empty());
    // The technical cause goes to the console only; the warning for the player leaves it out.
    EXPECT_TRUE(l.back().starts_with("auth server unreachable: ")) << l.back();
    home().SetUnreachable(false);
  }
  {
    SCOPED_TRACE("one on another server");
    auto ola = signInElsewhere(account(*other, "Ola", "60000000000000000000000000000005"), "Ola-pw");
    save({ola}, ola.ProfileID);
    Account a = app->RestoreSession();
    // Not signed in, but the name is still given, so the page can say whose sign-in is needed.
    EXPECT_FALSE(a.LoggedIn);
    EXPECT_EQ(a.Name, "Ola");
    // The warning shows only host and port, while the console line below has both full URLs.
    const std::string host = "127.0.0.1:" + std::to_string(SharedWorld().HTTP().Port());
    EXPECT_EQ(a.Warning, "Ola is signed in to another login server (" + host + "). Sign in again to play as Ola here.");
    EXPECT_TRUE(hasLine("launcher", "Ola is signed in to " + other->RootURL() + ", not " + homeURL() +
                                        "; the account is kept until you sign in again"));
    auto oli = signInElsewhere(account(*other, "Oli", "60000000000000000000000000000006"), "Oli-pw");
    save({ola, oli}, ola.ProfileID);
    a = app->RestoreSession();
    // With more than one account the warning no longer names a host.
    EXPECT_EQ(a.Warning, "Ola and Oli are signed in to another login server. Sign in again to play as them here.");
  }
  {
    SCOPED_TRACE("damaged file");
    // Replaces the file with text that does not parse as JSON.
    std::ofstream(store.Dir / "session.json", std::ios::trunc) << "{not json";
    Account a = app->RestoreSession();
    EXPECT_FALSE(a.LoggedIn);
    auto saved = store.LoadAccounts().Value;
    const std::string prefix =
        "Your saved accounts could not be read, so you are signed out. Sign in again; the "
        "damaged file was kept as ";
    ASSERT_TRUE(a.Warning.starts_with(prefix)) << a.Warning;
    // The path stands between the prefix and the closing full stop, which the final 1 removes.
    const std::string backup = a.Warning.substr(prefix.size(), a.Warning.size() - prefix.size() - 1);
    EXPECT_TRUE(std::filesystem::exists(backup)) << backup;
    auto errors = lines("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.back().starts_with("the saved accounts could not be read (")) << errors.back();
    EXPECT_NE(errors.back().find("; the damaged file was kept as " + backup), std::string::npos) << errors.back();
  }
  // RestoreSession hands its result back directly and sends no event. This has to be checked
  // before start() below, which brings a new shell with an empty record.
  EXPECT_TRUE(accountEvents().empty());
  {
    SCOPED_TRACE("refused login server URL");
    start("http://auth.example.test/authlib-injector");
    // Put together by hand, because a sign-in at this URL is refused and could never produce such
    // a session.
    config::Session s{"ct",         "at",
                      "zed@x.test", "60000000000000000000000000000007",
                      "Zed",        "http://auth.example.test/authlib-injector"};
    save({s}, s.ProfileID);
    Account a = app->RestoreSession();
    // The refused URL prevents the check with the server but does not sign the player out; the
    // reason appears as the warning.
    EXPECT_TRUE(a.LoggedIn);
    EXPECT_TRUE(a.Warning.starts_with("insecure URL: the login server URL ")) << a.Warning;
  }
}

TEST_F(AccountsTest, SwitchAccountOutcomes) {
  auto eli = signIn(account(home(), "Eli", "70000000000000000000000000000001"), "Eli-pw");
  auto fin = signIn(account(home(), "Fin", "70000000000000000000000000000002"), "Fin-pw");
  auto oto = signInElsewhere(account(*other, "Oto", "70000000000000000000000000000003"), "Oto-pw");
  // Fin is active, Eli can be switched to, and Oto belongs to the other login server.
  save({eli, fin, oto}, fin.ProfileID);

  auto a = app->SwitchAccount(eli.ProfileID);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->LoggedIn);
  EXPECT_EQ(a->Name, "Eli");
  EXPECT_EQ(a->Warning, "");
  EXPECT_TRUE(hasLine("launcher", "Switched to Eli"));
  auto events = accountEvents();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the same account as the return value, so page and caller cannot disagree.
  EXPECT_EQ(events[0], ToJSON(*a));

  // Switching also works with the server off: the session is kept unchecked, the warning says so,
  // and the choice is saved.
  home().SetUnreachable(true);
  a = app->SwitchAccount(fin.ProfileID);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->LoggedIn);
  EXPECT_EQ(a->Warning, kUnreachable);
  EXPECT_TRUE(hasLine("launcher", "Switched to Fin"));
  EXPECT_EQ(store.LoadAccounts().Value.Active, fin.ProfileID);
  home().SetUnreachable(false);

  struct Case {
    std::string name, id, message;
  };
  // Makes Eli's session, good enough for the first switch, the ended one in the table.
  home().Revoke(eli.AccessToken);
  const Case cases[] = {
      {"not saved", "7fffffffffffffffffffffffffffffff", "That account is no longer saved."},
      {"another server", oto.ProfileID,
       "Oto is signed in to another login server (127.0.0.1:" + std::to_string(SharedWorld().HTTP().Port()) +
           "). Sign in again to play as Oto here."},
      {"ended", eli.ProfileID, "Your session as Eli has ended. Sign in again to play as Eli."},
  };
  // Taken after the successful switches, so the comparison below covers only the three failures.
  const size_t eventsBefore = accountEvents().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a = app->SwitchAccount(c.id);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.message);
  }
  EXPECT_TRUE(hasLine("launcher", "Session ended: Eli"));
  // A failed switch tells the page nothing, and Fin stays active.
  EXPECT_EQ(accountEvents().size(), eventsBefore);
  EXPECT_EQ(store.LoadAccounts().Value.Active, fin.ProfileID);
}

TEST_F(AccountsTest, SigningOutAndRemovingTellThePageWhoIsCurrent) {
  const std::string gilUser = account(home(), "Gil", "80000000000000000000000000000001");
  auto gil = signIn(gilUser, "Gil-pw");
  auto hap = signIn(account(home(), "Hap", "80000000000000000000000000000002"), "Hap-pw");
  // The latest sign-in becomes the active account, so Gil is saved but not current.
  ASSERT_EQ(store.LoadAccounts().Value.Active, hap.ProfileID);

  // Not the active one: no event.
  ASSERT_TRUE(app->RemoveAccount(gil.ProfileID));
  EXPECT_TRUE(hasLine("launcher", "Signed out of Gil"));
  EXPECT_TRUE(accountEvents().empty());
  // Removing an account also ends its token on the server, not just its entry in the file.
  EXPECT_TRUE(home().LiveTokens(gilUser).empty());
  // Removing it a second time is an error, not a silent success.
  auto gone = app->RemoveAccount(gil.ProfileID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "That account is no longer saved.");

  // The last one: the page is told nobody is signed in, with the login name to offer again.
  ASSERT_TRUE(app->Logout());
  EXPECT_TRUE(hasLine("launcher", "Signed out of Hap"));
  auto events = accountEvents();
  // The single event comes from Logout, as removing Gil sent none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["loggedIn"], false);
  EXPECT_EQ(events[0]["username"], hap.Username);
  EXPECT_EQ(events[0]["name"], "");

  // Removing the active one tells the page who is current now.
  gil = signIn(gilUser, "Gil-pw");
  hap = signIn(account(home(), "Hap", "80000000000000000000000000000002"), "Hap-pw");
  ASSERT_TRUE(app->RemoveAccount(hap.ProfileID));
  events = accountEvents();
  // Events add up over the test: index 0 is the sign-out above, index 1 this removal. The two
  // sign-ins between them sent none.
  ASSERT_EQ(events.size(), 2u);
  // Gil, the one account left, takes over as the current one, on the page and in the store.
  EXPECT_EQ(events[1]["loggedIn"], true);
  EXPECT_EQ(events[1]["name"], "Gil");
  EXPECT_EQ(store.LoadAccounts().Value.Active, gil.ProfileID);
}

TEST_F(AccountsTest, ListAccountsMarksThoseToSignInAgain) {
  // With nothing saved the call succeeds and gives an empty list.
  auto list = app->ListAccounts();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  auto ivy = signIn(account(home(), "Ivy", "90000000000000000000000000000001"), "Ivy-pw");
  auto oak = signInElsewhere(account(*other, "Oak", "90000000000000000000000000000002"), "Oak-pw");
  // An entry built by hand instead of by a sign-in; it must be listed without being marked for a
  // new sign-in.
  config::Session old{"", "tok", "old@x.test", "90000000000000000000000000000003", "Old", ""};
  save({ivy, oak, old}, ivy.ProfileID);
  list = app->ListAccounts();
  ASSERT_TRUE(list);
  // The last two values are active and needsSignIn: Ivy is the active one, and only Oak, signed in
  // on the other server, has to sign in again. The order is that of the saved list.
  EXPECT_EQ(*list, (std::vector<SavedAccount>{{ivy.ProfileID, "Ivy", ivy.Username, true, false},
                                              {oak.ProfileID, "Oak", oak.Username, false, true},
                                              {old.ProfileID, "Old", "old@x.test", false, false}}));
  // Compared as text, so the names and the order of the keys the page reads are fixed as well.
  EXPECT_EQ(ToJSON(list->at(1)).dump(), R"({"uuid":"90000000000000000000000000000002","name":"Oak","username":")" +
                                            oak.Username + R"(","active":false,"needsSignIn":true})");
}

}  // namespace
}  // namespace ovl::app
