// What the page says when a server, a program or the disk fails: one plain sentence naming the
// server or the file, while the console keeps the whole cause. Real transfers over loopback.
#include "app/plain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/app.h"
#include "base/format.h"
#include "net/http.h"
#include "support/recording_shell.h"
#include "support/smalldisk.h"
#include "support/stages.h"
#include "support/tempdir.h"
#include "support/world.h"

namespace ovl::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovl::testing::Script;
using ovl::testing::SharedWorld;
using ovl::testing::TempDir;
using ovl::testing::TestStages;

// Registered during static initialisation, before any test runs. GoogleTest takes ownership of the
// environment, so nothing here may delete the pointer.
const auto* const worldEnv =
    ::testing::AddGlobalTestEnvironment(new ovl::testing::WorldEnvironment({"PlainWordsTest"}));

// The advice shared by the unreachable, cut off and timed out sentences. It starts in lower case
// because it follows a semicolon; the certificate sentence gives its own advice about the clock
// instead.
constexpr const char* kCheck = "check your internet connection and try again.";

// A port of 127.0.0.1 that nothing listens on: taken from the system, then given back.
int closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  // Writes the port the kernel chose back into the address. The socket never calls listen, and the
  // port is in network byte order until ntohs turns it round.
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  return ntohs(a.sin_port);
}

// Fixture for tests that share one set of loopback servers, so the servers are reset on both sides
// of each test. Tests that need the usual app call start; others build their own or need none.
class PlainWordsTest : public ::testing::Test {
 protected:
  void SetUp() override { SharedWorld().Reset(); }
  void TearDown() override {
    SharedWorld().Reset();
    // The app is null in tests that never set it, such as the transport and full disk ones.
    if (app) app->join();
  }

  // Builds a new app around the given login server. It may be called several times in one test, as
  // the Play test does for each case: the old app is joined before it is replaced, while the store
  // and its files carry over.
  void start(const std::string& authURL) {
    if (app) app->join();
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.AuthURL = authURL;
    shell = std::make_shared<RecordingShell>();
    shell->accountsLockAllowed = true;
    AppOptions o;
    o.Stages = std::make_shared<TestStages>(Script{});
    app = std::make_unique<App>(store, s, "", std::move(o));
    // A plain pointer that owns nothing, set before startup hands the shell to the app.
    shell->app = app.get();
    app->startup(Context(), shell);
  }
  // Collects the console texts whose source matches exactly, in backlog order.
  std::vector<std::string> lines(const std::string& source) {
    std::vector<std::string> out;
    for (const auto& l : app->ConsoleBacklog())
      if (l.Source == source) out.push_back(l.Text);
    return out;
  }

  // Declaration order matters: the store's path is built from the temporary directory, and
  // destruction runs backwards, so the app goes first and the directory last.
  TempDir tmp;
  config::Store store{tmp / "cfg"};
  std::shared_ptr<RecordingShell> shell;
  std::unique_ptr<App> app;
};

// Each kind of transport failure, produced for real, in its sentence with the server's host.
TEST_F(PlainWordsTest, TransportFailuresNameTheServer) {
  auto& https = SharedWorld().HTTPS();
  https.Serve("/plain/doc", "x");
  const std::string host = "127.0.0.1:" + std::to_string(https.Port());
  const int closed = closedPort();

  net::Options trusting = net::LauncherOptions();
  net::Options stranger = trusting;
  stranger.CABundle = "";
  net::Options impatient = trusting;
  // The server holds its answer for 30 s in this case, so a 200 ms limit on the response headers
  // makes the client give up long before that.
  impatient.ResponseHeaderTimeout = 200ms;

  struct Case {
    std::string name;
    net::Options options;
    std::string url;
    // Empty when the server behaves normally and the failure comes from the address or the
    // client's options.
    std::optional<testbed::Fault> fault;
    std::string want;
  } cases[] = {
      {"nothing listens", trusting, Sprintf("https://127.0.0.1:%d/plain/doc", closed), std::nullopt,
       Sprintf("The server 127.0.0.1:%d could not be reached; %s", closed, kCheck)},
      {"connection reset", trusting, https.URL("/plain/doc"), testbed::Fault{.ResetFirst = true},
       Sprintf("The connection to %s was cut off; %s", host, kCheck)},
      {"unknown certificate", stranger, https.URL("/plain/doc"), std::nullopt,
       Sprintf("The server %s could not prove its identity; check your computer's date and time, then try again.",
               host)},
      {"no answer", impatient, https.URL("/plain/doc"), testbed::Fault{.Delay = 30s},
       Sprintf("The server %s did not answer in time; %s", host, kCheck)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so a fault left from one would spoil the next: the reset would hit
    // the certificate case.
    https.ClearFaults("/plain/doc");
    if (c.fault) https.SetFault("/plain/doc", *c.fault);
    net::Client client(c.options);
    auto resp = client.Get(Context(), c.url);
    // Comes before the assertion, which leaves the function on failure, so it runs either way.
    https.Release();
    ASSERT_FALSE(resp);
    // Wrapping with %w puts a prefix in front of the transport error, so plainCause has to find
    // the cause beneath it.
    const Error wrapped = Errorf("fetch: %w", resp.error());
    EXPECT_EQ(plainCause(wrapped), c.want) << wrapped.Message();
    // After a prefix the sentence continues in lower case: "The server ..." becomes "Could not
    // sign in: the server ...".
    EXPECT_EQ(forPlayer("Could not sign in", wrapped), "Could not sign in: t" + c.want.substr(1));
  }
  // Anything else keeps its own words.
  const Error other = Error::New("pack manifest: missing \"files\"");
  // An empty result means there is no plain sentence for this error, and forPlayer then falls back
  // to the error's own message.
  EXPECT_EQ(plainCause(other), "");
  EXPECT_EQ(forPlayer(other), other.Message());
  EXPECT_EQ(forPlayer("Could not sign in", other), "Could not sign in: " + other.Message());
}

// A login check that cannot reach the login server: the Part's prefix with the plain sentence on
// the page, the whole cause in the console.
TEST_F(PlainWordsTest, PlayRunTellsWhichLoginServerFailed) {
  auto& login = SharedWorld().Login();
  const int closed = closedPort();
  // The login server is expected to be named by the world's HTTPS port when its connection is cut.
  const std::string worldHost = "127.0.0.1:" + std::to_string(SharedWorld().HTTPS().Port());
  struct Case {
    std::string name, url;
    bool cut;
    std::string want;
  } cases[] = {
      {"nothing listens", Sprintf("https://127.0.0.1:%d/authlib-injector", closed), false,
       Sprintf("Could not check your login: the server 127.0.0.1:%d could not be reached; %s", closed, kCheck)},
      {"connection reset", login.RootURL(), true,
       Sprintf("Could not check your login: the connection to %s was cut off; %s", worldHost, kCheck)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.url);
    config::Accounts a;
    // The session carries the same login address as the settings, and its id p1 is made the active
    // one, so Play has a login to check.
    a.Put(config::Session{"ct", "at", "alice", "p1", "Alice", c.url});
    a.Active = "p1";
    ASSERT_TRUE(store.SaveAccounts(a));
    login.SetUnreachable(c.cut);
    ASSERT_TRUE(app->Play());
    // Play returns before the run has ended. Waiting for a second state event and then joining
    // makes the final state settled before it is read.
    ASSERT_TRUE(shell->waitFor([&] { return shell->events("state").size() >= 2; }));
    app->join();
    login.SetUnreachable(false);
    EXPECT_EQ(app->currentState().Phase, "error");
    EXPECT_EQ(app->currentState().Message, c.want);
    auto errors = lines("error");
    // Each case has its own app, so the error from the case before is not counted.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Could not check your login: auth server unreachable: POST ")) << errors[0];
  }
}

TEST_F(PlainWordsTest, SignInAndNewsTellWhichServerFailed) {
  const int closed = closedPort();
  const std::string url = Sprintf("https://127.0.0.1:%d/authlib-injector", closed);
  start(url);
  auto signedIn = app->Login("alice@example.test", "alice-password");
  ASSERT_FALSE(signedIn);
  // The prefix gives the whole login address, while the plain sentence after it names only host
  // and port.
  EXPECT_EQ(signedIn.error().Message(),
            Sprintf("Could not reach the login server at %s: the server 127.0.0.1:%d could not be reached; %s", url,
                    closed, kCheck));
  auto errors = lines("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Could not reach the login server at " + url + ": ")) << errors[0];
  EXPECT_NE(errors[0].find(Sprintf("127.0.0.1:%d", closed)), std::string::npos) << errors[0];

  pack::Manifest m;
  // Plain http here, unlike the login address, yet the same sentence is expected.
  m.NewsURL = Sprintf("http://127.0.0.1:%d/news.json", closed);
  AppPeer::setManifest(*app, m);
  auto news = app->News();
  ASSERT_FALSE(news);
  EXPECT_EQ(news.error().Message(), Sprintf("The server 127.0.0.1:%d could not be reached; %s", closed, kCheck));
  // One line from the failed sign-in and one from the failed news.
  EXPECT_EQ(lines("error").size(), 2u);
}

TEST_F(PlainWordsTest, UpdateCheckTellsWhichServerFailed) {
  const int closed = closedPort();
  config::Settings s = config::DefaultSettings();
  s.GameDir = (tmp / "game").string();
  s.ManifestURL = Sprintf("https://127.0.0.1:%d/pack/manifest.json", closed);
  ASSERT_TRUE(store.SaveSettings(s));
  shell = std::make_shared<RecordingShell>();
  app = std::make_unique<App>(store, s, "");
  shell->app = app.get();
  app->startup(Context(), shell);
  LauncherUpdate u = app->CheckLauncherUpdate();
  // A failed check is reported inside the returned value, with no update offered and the sentence
  // in its Error field.
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Error, Sprintf("The server 127.0.0.1:%d could not be reached; %s", closed, kCheck));
  auto errors = lines("error");
  ASSERT_EQ(errors.size(), 1u);
  // The console line must hold the full manifest address, which the page's sentence leaves out.
  EXPECT_NE(errors[0].find(s.ManifestURL), std::string::npos) << errors[0];
}

TEST_F(PlainWordsTest, JavaCheckSaysWhatIsWrongWithThePath) {
  start("");
  const fs::path missing = tmp / "nowhere" / "java";
  auto r = app->ProbeJava(missing.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "There is no program at " + missing.string() + "; check the path and try again.");

  const fs::path text = tmp / "notes.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // probe. The file is created without execute permission.
  std::ofstream(text) << "not a program";
  r = app->ProbeJava(text.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "The file at " + text.string() + " cannot be run as a program; check that it is the right file.");

  // A program that runs but is no Java.
  r = app->ProbeJava("/bin/true");
  // /bin/true starts and exits with success, so a good exit status alone must not pass for Java.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "/bin/true did not answer as Java does; choose the java program in the bin folder of a Java installation.");
  // Typing a path is no event for the console.
  EXPECT_TRUE(lines("error").empty());
}

TEST_F(PlainWordsTest, FullDiskIsSaidPlainly) {
  ovl::testing::SmallDisk disk(64 * ovl::testing::SmallDisk::kPage);
  // Where the small disk cannot be mounted the test is skipped with the reason, not failed.
  if (!disk.Mounted()) GTEST_SKIP() << disk.Refused();
  config::Store small{disk / "cfg"};
  // The first save must happen while there is still room; only then is the disk filled.
  ASSERT_TRUE(small.SaveSettings(config::DefaultSettings()));
  ASSERT_TRUE(disk.LeaveFree(0));
  config::Settings s = config::DefaultSettings();
  // The game directory lies outside the small disk, so the full disk holds only the store.
  s.GameDir = (tmp / "game").string();
  auto onDisk = std::make_unique<App>(small, s, "");
  auto sh = std::make_shared<RecordingShell>();
  sh->app = onDisk.get();
  onDisk->startup(Context(), sh);
  // Changes the settings, so this save has new content to write to the full disk.
  s.ManifestURL = "https://pack.example/a-longer-address-than-before/manifest.json";
  auto saved = onDisk->SaveSettings(s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "The disk is full; free some space and try again.");
  bool logged = false;
  for (const auto& l : onDisk->ConsoleBacklog())
    logged |= l.Source == "error" && l.Text.find("the disk is full") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace ovl::app
