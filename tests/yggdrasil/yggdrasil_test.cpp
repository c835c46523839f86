// The login server client over real HTTP on loopback: what each operation sends, how answers and
// error answers are read, and which failures say that a token is dead.
#include "yggdrasil/yggdrasil.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "base/format.h"
#include "loopback/server.h"
#include "net/http.h"

namespace ovl::yggdrasil {
namespace {

using testbed::Fault;

// The same 32 hex digits with and without dashes. Tests pass the dashed form to Join and Profile
// and expect the undashed one on the wire.
const std::string kUUID = "01234567-89ab-cdef-0123-456789abcdef";
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kProfilePath = "/sessionserver/session/minecraft/profile/" + kID;

// A login server under a path of its own, as authlib-injector roots usually are. It keeps the
// target and body of every request, which the loopback server's log does not.
class LoginServerTest : public ::testing::Test {
 protected:
  // Header fields are empty strings when the request did not carry the header, which is how the
  // tests check that a header was not sent.
  struct Seen {
    std::string target, body, contentType, userAgent;
  };
  // A plain C string, so it can be added to a std::string path, but joining it to a literal needs
  // one side wrapped in std::string first.
  static constexpr const char* kRoot = "/api/yggdrasil";

  // Answers method on kRoot + path with status and body.
  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    // The log is keyed by the pattern as registered, not by the target that arrived. A test that
    // registers a regular expression must hand the same expression to requests().
    std::string full = kRoot + path;
    // The handler runs after this function has returned, so path, status and body are captured by
    // value. Several tests call answer() again for the same path in a loop and count on the newest
    // answer being served.
    server.Handle(method, full, [this, full, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test reads the log from its own, so both
        // sides take mu. The inner block releases it before the answer is filled in.
        std::lock_guard lk(mu);
        seen[full].push_back(
            {req.target, req.body, req.get_header_value("Content-Type"), req.get_header_value("User-Agent")});
      }
      res.status = status;
      // An empty body is left unset, so such an answer carries no JSON content type either.
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }
  // Returns a copy made under the lock, so the caller can inspect it while the server keeps
  // running. A path that was never asked for gives an empty vector, because operator[] creates the
  // entry.
  std::vector<Seen> requests(const std::string& path) {
    std::lock_guard lk(mu);
    return seen[kRoot + path];
  }
  // The suffix goes straight after the root, so "/" or "///" yields a base URL with extra slashes
  // that New has to trim.
  Client client(std::string suffix = "") const { return New(server.URL(kRoot) + suffix, http); }

  Context bg;
  std::shared_ptr<const net::Client> http = std::make_shared<net::Client>(net::Options{});
  std::mutex mu;
  std::map<std::string, std::vector<Seen>> seen;
  testbed::Server server;  // last: stopped before the log its handlers write to goes
};

// A URL that refuses connections: the port of a server that has stopped.
std::string closedURL() {
  testbed::Server s;
  // The URL is read while the server still holds its port. After Stop nothing listens there, so a
  // connection attempt is refused at once instead of waiting for a timeout.
  std::string url = s.URL("/api");
  s.Stop();
  return url;
}

// Slashes are cut from the end alone: three of them go in one step, while the double slash inside
// "a//b" stays. Without the trimming, joining an operation's path would give "//authserver".
TEST(ClientTest, BaseURLLosesEveryTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://auth.test/api/yggdrasil", "https://auth.test/api/yggdrasil"},
      {"https://auth.test/api/yggdrasil/", "https://auth.test/api/yggdrasil"},
      {"https://auth.test/api/yggdrasil///", "https://auth.test/api/yggdrasil"},
      {"https://auth.test/", "https://auth.test"},
      {"https://auth.test/a//b", "https://auth.test/a//b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(New(in).BaseURL(), want) << in;
}

// Bodies are compared as whole strings, so the key order (alphabetical), the lack of spaces and
// the absence of optional members are all part of what is checked. The quote in pa"ss shows that
// values are escaped.
TEST_F(LoginServerTest, RequestBodiesAndPaths) {
  struct Case {
    std::string name, path;
    std::function<void(const Client&)> call;
    std::string body;
  };
  // Results are discarded on purpose. The empty 204 used below makes Authenticate and Refresh fail
  // for want of a token, but by then the request has been logged, and the request is what this
  // test is about.
  const Case cases[] = {
      {"authenticate", "/authserver/authenticate",
       [&](const Client& c) { (void)c.Authenticate(bg, "alice@example.test", "pa\"ss", "ct1"); },
       R"({"agent":{"name":"Minecraft","version":1},"clientToken":"ct1","password":"pa\"ss","requestUser":true,)"
       R"("username":"alice@example.test"})"},
      {"refresh", "/authserver/refresh", [&](const Client& c) { (void)c.Refresh(bg, "at1", "ct1"); },
       R"({"accessToken":"at1","clientToken":"ct1","requestUser":true})"},
      {"validate", "/authserver/validate", [&](const Client& c) { (void)c.Validate(bg, "at1", "ct1"); },
       R"({"accessToken":"at1","clientToken":"ct1"})"},
      {"invalidate", "/authserver/invalidate", [&](const Client& c) { (void)c.Invalidate(bg, "at1", "ct1"); },
       R"({"accessToken":"at1","clientToken":"ct1"})"},
      {"join", "/sessionserver/session/minecraft/join",
       [&](const Client& c) { (void)c.Join(bg, "at1", kUUID, "-5f3a-server"); },
       R"({"accessToken":"at1","selectedProfile":")" + kID + R"(","serverId":"-5f3a-server"})"},
  };
  for (const Case& c : cases) answer("POST", c.path, 204, "");
  // The expected target is the same for each suffix: "/api/yggdrasil///" plus
  // "/authserver/refresh" must still arrive as "/api/yggdrasil/authserver/refresh".
  for (const std::string suffix : {"", "/", "///"}) {
    Client cl = client(suffix);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " with root suffix \"" + suffix + "\"");
      c.call(cl);
      auto got = requests(c.path);
      // Exactly one entry also rules out a silent retry or a second request made by the operation.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].target, kRoot + c.path);
      EXPECT_EQ(got[0].body, c.body);
      EXPECT_EQ(got[0].contentType, "application/json");
      EXPECT_EQ(got[0].userAgent, "");
    }
    // Each round expects one request per path, so the counts of the previous suffix must go. The
    // handlers registered before the loop have to serve the following rounds too.
    server.Reset();
    std::lock_guard lk(mu);
    seen.clear();
  }
}

// Choosing a character: the refresh names the profile to bind, and the answer says which is bound.
TEST_F(LoginServerTest, RefreshBindsTheChosenProfile) {
  answer("POST", "/authserver/refresh", 200,
         R"({"accessToken":"at2","clientToken":"ct1","selectedProfile":{"id":"bb","name":"Bob"}})");
  // The fourth argument is what adds "selectedProfile" to the body. The three-argument call in
  // RequestBodiesAndPaths sends no such member.
  auto s = client().Refresh(bg, "at1", "ct1", Profile{"bb", "Bob"});
  ASSERT_TRUE(s) << s.error().Message();
  auto got = requests("/authserver/refresh");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].body,
      R"({"accessToken":"at1","clientToken":"ct1","requestUser":true,"selectedProfile":{"id":"bb","name":"Bob"}})");
  // The token sent was "at1", so "at2" proves that the session is built from the answer and not
  // from the arguments.
  EXPECT_EQ(s->AccessToken, "at2");
  ASSERT_TRUE(s->SelectedProfile);
  EXPECT_EQ(*s->SelectedProfile, (Profile{"bb", "Bob"}));
}

// Authenticate fills in a missing or null selection when exactly one profile is available. With
// none or several it leaves the choice open, and a selection made by the server wins even if it is
// not in the list. Refresh reports just what the server selected, so an account without a bound
// profile stays visible as such.
TEST_F(LoginServerTest, SessionAnswers) {
  const std::string alice = R"({"id":"aa","name":"Alice"})", bob = R"({"id":"bb","name":"Bob"})";
  struct Case {
    std::string name;
    bool refresh;
    std::string answer;
    std::optional<Profile> selected;
  };
  const Case cases[] = {
      {"one available is selected", false, R"({"accessToken":"at","availableProfiles":[)" + alice + "]}",
       Profile{"aa", "Alice"}},
      {"two available: none", false, R"({"accessToken":"at","availableProfiles":[)" + alice + "," + bob + "]}",
       std::nullopt},
      {"none available", false, R"({"accessToken":"at","availableProfiles":[]})", std::nullopt},
      {"the server's choice stays", false,
       R"({"accessToken":"at","selectedProfile":)" + bob + R"(,"availableProfiles":[)" + alice + "]}",
       Profile{"bb", "Bob"}},
      {"null selection", false, R"({"accessToken":"at","selectedProfile":null,"availableProfiles":[)" + alice + "]}",
       Profile{"aa", "Alice"}},
      {"refresh makes no choice", true, R"({"accessToken":"at","availableProfiles":[)" + alice + "]}", std::nullopt},
      {"refresh keeps the server's", true, R"({"accessToken":"at","selectedProfile":)" + alice + "}",
       Profile{"aa", "Alice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.refresh ? "/authserver/refresh" : "/authserver/authenticate";
    answer("POST", path, 200, c.answer);
    // The old token passed to Refresh differs from "at" in the answers, so the check on
    // AccessToken below cannot pass by echoing the input.
    auto s = c.refresh ? client().Refresh(bg, "old", "ct") : client().Authenticate(bg, "u", "p", "ct");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->AccessToken, "at");
    EXPECT_EQ(s->SelectedProfile, c.selected);
  }
}

// Unknown members are skipped and a profile without a name is kept with an empty one. Two profiles
// are listed, so the single-profile rule does not apply and nothing is selected.
TEST_F(LoginServerTest, SessionFields) {
  answer("POST", "/authserver/authenticate", 200,
         R"({"accessToken":"at","clientToken":"ct","user":{"id":"u1","properties":[]},"unknown":[1,2],)"
         R"("availableProfiles":[{"id":"aa","name":"Alice"},{"id":"bb"}]})");
  auto s = client().Authenticate(bg, "u", "p", "ct");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ClientToken, "ct");
  ASSERT_TRUE(s->User);
  EXPECT_EQ(s->User->ID, "u1");
  EXPECT_EQ(s->AvailableProfiles, (std::vector<Profile>{{"aa", "Alice"}, {"bb", ""}}));
  EXPECT_FALSE(s->SelectedProfile);
}

// A success status is not enough for a session. An answer that parses but holds no usable token
// gets one message, and an answer that cannot be read gets another, followed by the cause.
TEST_F(LoginServerTest, GoodStatusBadAnswer) {
  const std::string noToken = "auth server: no access token in response";
  const std::string bad = "auth server: bad response: ";
  // The same document, once just at the limit and once a byte over it.
  auto padded = [](size_t size) {
    // The filler makes up whatever head and tail leave over. They take 27 and 2 bytes, so
    // padded(100) holds 71 times "x" and is exactly 100 bytes long. A size below 29 would wrap
    // around in the unsigned subtraction.
    std::string head = R"({"accessToken":"at","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string name, body;
    int status = 200;
    std::string want;  // the message, or its beginning when it ends in ": "; empty for success
  };
  // An empty body and a JSON null count as a missing token, not as bad JSON. One wrong type
  // anywhere in the known fields rejects the whole answer, even when the token itself is fine. The
  // nesting limit holds for unknown fields as well, since the parser has to walk through them.
  const Case cases[] = {
      {"empty", "", 200, noToken},
      {"no content", "", 204, noToken},
      {"null", "null", 200, noToken},
      {"no token", R"({"clientToken":"ct","selectedProfile":{"id":"aa","name":"A"}})", 200, noToken},
      {"empty token", R"({"accessToken":""})", 200, noToken},
      {"not JSON", "<html>", 200, bad},
      {"array", "[]", 200, bad + "json: cannot unmarshal array into a value of type Session"},
      {"token of wrong type", R"({"accessToken":5})", 200, bad},
      {"profile of wrong type", R"({"accessToken":"at","selectedProfile":"aa"})", 200, bad},
      {"profile list entry of wrong type", R"({"accessToken":"at","availableProfiles":["aa"]})", 200, bad},
      {"profile id of wrong type", R"({"accessToken":"at","availableProfiles":[{"id":1}]})", 200, bad},
      {"user of wrong type", R"({"accessToken":"at","user":"u1"})", 200, bad},
      {"1 MiB", padded(kMaxAnswer), 200, ""},
      {"over 1 MiB", padded(kMaxAnswer + 1), 200, bad},
      {"nested too deep in a field read by no one",
       R"({"accessToken":"at","extra":)" + std::string(600, '[') + std::string(600, ']') + "}", 200,
       bad + "json: nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("POST", "/authserver/authenticate", c.status, c.body);
    auto s = client().Authenticate(bg, "u", "p", "ct");
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    // Where the rest of the text comes from the parser, a want ending in ": " pins just the
    // beginning. Rows that append a cause to bad no longer end that way and are compared in full.
    if (c.want.ends_with(": "))
      EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
    else
      EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST_F(LoginServerTest, CutOffAnswerIsBad) {
  answer("POST", "/authserver/refresh", 200, R"({"accessToken":"at","clientToken":"ct"})");
  // The JSON body is 39 bytes long, so a reset after 20 leaves it incomplete. The status has
  // already arrived as 200 by then, and the failure is reported as a bad response.
  server.SetFault(kRoot + std::string("/authserver/refresh"), Fault{.ResetAfter = 20});
  auto s = client().Refresh(bg, "old", "ct");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("auth server: bad response: ")) << s.error().Message();
}

// The message is the first of these that is not empty: errorMessage, error, the standard text of
// the status, and finally "status N" for a code without one, such as 499. Status 401 and 403 mean
// dead credentials whatever the body says. Other statuses need the code
// ForbiddenOperationException, matched with exact case, so "forbiddenOperationException" with 400
// is not enough.
TEST_F(LoginServerTest, ErrorAnswers) {
  struct Case {
    int status;
    std::string body, message, code;
    bool invalid;
  };
  const Case cases[] = {
      {403, "", "auth server: Forbidden", "", true},
      {401, R"({"error":"Unauthorized","errorMessage":"Token expired"})", "auth server: Token expired", "Unauthorized",
       true},
      {403, R"({"error":"SomethingElse"})", "auth server: SomethingElse", "SomethingElse", true},
      {400,
       R"({"error":"ForbiddenOperationException","errorMessage":"Invalid credentials. Invalid username or password."})",
       "auth server: Invalid credentials. Invalid username or password.", "ForbiddenOperationException", true},
      {400, R"({"error":"ForbiddenOperationException"})", "auth server: ForbiddenOperationException",
       "ForbiddenOperationException", true},
      {400, R"({"error":"forbiddenOperationException"})", "auth server: forbiddenOperationException",
       "forbiddenOperationException", false},
      {400, R"({"error":"IllegalArgumentException","errorMessage":"","cause":"x"})",
       "auth server: IllegalArgumentException", "IllegalArgumentException", false},
      {500, "", "auth server: Internal Server Error", "", false},
      {502, "<html>Bad gateway</html>", "auth server: Bad Gateway", "", false},
      {500, "[1]", "auth server: Internal Server Error", "", false},
      // A field of the wrong type costs only that field.
      {400, R"({"error":"ForbiddenOperationException","errorMessage":"Gone","cause":{"x":1}})", "auth server: Gone",
       "ForbiddenOperationException", true},
      {499, "", "auth server: status 499", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%d %s", c.status, c.body));
    answer("POST", "/authserver/authenticate", c.status, c.body);
    auto s = client().Authenticate(bg, "u", "p", "ct");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.message);
    // Inside this namespace Error is the login server's error type, which carries Status and Code.
    // The general error type has to be written ovl::Error.
    const Error* e = as<Error>(s.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(InvalidCredentials(s.error()), c.invalid);
    // Callers add context with %w as the error travels up, so the verdict must survive two layers
    // of wrapping.
    EXPECT_EQ(InvalidCredentials(Errorf("sign in: %w", Errorf("account x: %w", s.error()))), c.invalid);
  }
}

TEST(InvalidCredentialsTest, LooksAlongTheChain) {
  // Builds a login error by hand, without a server. Message is left unset, which shows that the
  // verdict rests on Status and Code and not on the text.
  auto loginError = [](int status, std::string code) {
    auto e = std::make_shared<Error>();
    e->Status = status;
    e->Code = std::move(code);
    return ovl::Error(std::move(e));
  };
  struct Case {
    std::string name;
    ovl::Error err;
    bool want;
  };
  // Only the error's type and fields count: a plain error with the very same words is not a match,
  // and formatting with %s keeps the text but drops the typed error. With two %w the search has to
  // go through both branches, as the match sits in the second one.
  const Case cases[] = {
      {"none", ovl::Error(), false},
      {"plain", ovl::Error::New("auth server: Forbidden"), false},
      {"403", loginError(403, ""), true},
      {"401", loginError(401, ""), true},
      {"500", loginError(500, ""), false},
      {"code without status", loginError(0, "ForbiddenOperationException"), true},
      {"wrapped", Errorf("refresh: %w", loginError(401, "")), true},
      {"formatted, not wrapped", Errorf("refresh: %s", loginError(401, "").Message()), false},
      {"wrapped beside another", Errorf("%w; %w", ovl::Error::New("x"), loginError(403, "")), true},
  };
  for (const Case& c : cases) EXPECT_EQ(InvalidCredentials(c.err), c.want) << c.name;
}

// A rejected token is a normal outcome: Valid is false and Err stays unset. Err is set when the
// server gave no verdict, as with a 500 or a 400 of another kind, and then Valid says nothing
// about the token. On success the body is not interpreted, so 200 with unrelated JSON passes like
// 204.
TEST_F(LoginServerTest, ValidateOutcomes) {
  struct Case {
    int status;
    std::string body;
    bool valid;
    std::string err;  // empty: none
  };
  const Case cases[] = {
      {204, "", true, ""},
      {200, R"({"whatever":1})", true, ""},
      {403, R"({"error":"ForbiddenOperationException","errorMessage":"Invalid token."})", false, ""},
      {401, "", false, ""},
      {400, R"({"error":"ForbiddenOperationException"})", false, ""},
      {500, "", false, "auth server: Internal Server Error"},
      {400, R"({"error":"IllegalArgumentException","errorMessage":"Bad request"})", false, "auth server: Bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%d %s", c.status, c.body));
    answer("POST", "/authserver/validate", c.status, c.body);
    Validity v = client().Validate(bg, "at", "ct");
    EXPECT_EQ(v.Valid, c.valid);
    // An unset Err is read as the empty string, so rows with an empty err also assert that there
    // was no error.
    EXPECT_EQ(v.Err ? v.Err.Message() : "", c.err);
  }
}

// Every operation hands a failed transport back as it came, so callers can tell it from an answer.
TEST_F(LoginServerTest, TransportErrorsUnchanged) {
  const std::string url = closedURL();
  // The extra slash must not show up in the messages below, which name the URL that was really
  // requested.
  Client c = New(url + "/", http);
  // The requests run while this array is being built, one after another. Validate returns a
  // Validity instead of a result, so its error is taken from Err.
  const std::pair<std::string, ovl::Error> cases[] = {
      {"POST " + url + "/authserver/authenticate: ", c.Authenticate(bg, "u", "p", "ct").error()},
      {"POST " + url + "/authserver/refresh: ", c.Refresh(bg, "at", "ct").error()},
      {"POST " + url + "/authserver/validate: ", c.Validate(bg, "at", "ct").Err},
      {"POST " + url + "/authserver/invalidate: ", c.Invalidate(bg, "at", "ct").error()},
      {"POST " + url + "/sessionserver/session/minecraft/join: ", c.Join(bg, "at", kUUID, "s").error()},
      {"GET " + url + "/sessionserver/session/minecraft/profile/" + kID + "?unsigned=true: ",
       c.Profile(bg, kUUID).error()},
      {"GET " + url + ": ", c.Metadata(bg).error()},
  };
  for (const auto& [prefix, err] : cases) {
    SCOPED_TRACE(prefix);
    ASSERT_TRUE(err);
    // The cast looks at the outermost error itself. If an operation wrapped the failure in a
    // message of its own, this would fail even though the transport error was still in the chain.
    EXPECT_NE(dynamic_cast<const net::TransportError*>(err.get()), nullptr) << err.Message();
    EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
    // An unreachable server must not be taken for a rejected token, or a network outage would look
    // like a reason to sign in again.
    EXPECT_FALSE(InvalidCredentials(err));
  }
}

TEST_F(LoginServerTest, CancelledContextComesBackAsIs) {
  // The server would answer with a valid session, so the failure can come only from the cancelled
  // context.
  answer("POST", "/authserver/authenticate", 200, R"({"accessToken":"at"})");
  auto [ctx, cancel] = WithCancel(bg);
  // Cancelled before the call starts, which makes the outcome independent of timing.
  cancel();
  auto s = client().Authenticate(ctx, "u", "p", "ct");
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrCanceled));
  // The exact text shows that no method or URL is put in front, unlike the transport errors in
  // TransportErrorsUnchanged.
  EXPECT_EQ(s.error().Message(), "context canceled");
  // Valid is false here too, though the token was never checked. A caller has to look at Err
  // before treating the token as dead.
  Validity v = client().Validate(ctx, "at", "ct");
  EXPECT_FALSE(v.Valid);
  EXPECT_TRUE(is(v.Err, ErrCanceled));
}

TEST_F(LoginServerTest, ProfileRequest) {
  // The pattern takes whatever segment the client sends, so a wrongly escaped one is still logged
  // and shows up in the comparison instead of as a 404.
  answer("GET", "/sessionserver/session/minecraft/profile/.*", 200, R"({"id":"x","name":"y"})");
  // In the last row "/" becomes %2F, "?" %3F, the space %20, "#" %23 and "%" %25. Left alone, the
  // slash would add a path segment, and the question mark or hash would end the path early.
  const std::pair<std::string, std::string> cases[] = {
      {kUUID, kID}, {kID, kID}, {"a/b?c d#e%", "a%2Fb%3Fc%20d%23e%25"},  // one path segment, whatever it holds
  };
  for (const auto& [uuid, sent] : cases) {
    SCOPED_TRACE(uuid);
    auto p = client("/").Profile(bg, uuid);
    ASSERT_TRUE(p) << p.error().Message();
    auto got = requests("/sessionserver/session/minecraft/profile/.*");
    ASSERT_FALSE(got.empty());
    // The log is not cleared between rows, so the newest entry is the one that belongs to this
    // row.
    EXPECT_EQ(got.back().target,
              kRoot + std::string("/sessionserver/session/minecraft/profile/") + sent + "?unsigned=true");
    // A GET has no body, so it must not announce a content type.
    EXPECT_EQ(got.back().contentType, "");
  }
}

TEST_F(LoginServerTest, ProfileAnswers) {
  // Base64 of a full textures document, ending in one "=".
  const std::string full =
      "eyJ0aW1lc3RhbXAiOjE3MDAwMDAwMDAwMDAsInByb2ZpbGVJZCI6IjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVmIiwicHJvZmls"
      "ZU5hbWUiOiJBbGljZSIsInRleHR1cmVzIjp7IlNLSU4iOnsidXJsIjoiaHR0cDovL3RleHR1cmVzLnRlc3Qvc2tpbi9hIiwibWV0YWRhdGEi"
      "Onsid-REPLACE";
  (void)full;
  // The default values describe a profile without textures. In rows that expect an error, the
  // fields before err are not looked at.
  struct Case {
    std::string name, properties;  // the JSON of the "properties" member, or empty for none
    std::string skin, cape, profileName;
    bool slim = false;
    std::string err;  // the message, or its beginning when it ends in ": "
  };
  // Pastes both strings into the JSON without escaping, so they must not contain quotes or
  // backslashes. Base64 text and "!!!" meet that.
  auto prop = [](std::string name, std::string value) {
    return R"({"name":")" + name + R"(","value":")" + value + R"("})";
  };
  const std::string fullTextures =
      "eyJ0aW1lc3RhbXAiOjE3MDAwMDAwMDAwMDAsInByb2ZpbGVJZCI6IjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVmIiwicHJvZmls"
      "ZU5hbWUiOiJBbGljZSIsInRleHR1cmVzIjp7IlNLSU4iOnsidXJsIjoiaHR0cDovL3RleHR1cmVzLnRlc3Qvc2tpbi9hIiwibWV0YWRhdGEi"
      "OnsibW9kZWwiOiJzbGltIn19LCJDQVBFIjp7InVybCI6Imh0dHA6Ly90ZXh0dXJlcy50ZXN0L2NhcGUvYSJ9fX0=";
  // Base64 is read strictly and the offset names the first byte that does not fit: 0 for "!!!", 3
  // for "e30", where the input ends before its padding, and 4 for "e30==" and "e30=e30=", where
  // something follows a finished group. Errors inside the property's value start with "textures
  // property: ", while type errors in the profile itself come without it. A property of another
  // name is not decoded, so its "!!!" does no harm.
  const Case cases[] = {
      {"skin and cape", "[" + prop("textures", fullTextures) + "]", "http://textures.test/skin/a",
       "http://textures.test/cape/a", "Alice", true, ""},
      // {"textures":{"SKIN":{"url":"http://t/s"}}}, no padding needed
      {"skin without metadata",
       "[" + prop("textures", "eyJ0ZXh0dXJlcyI6eyJTS0lOIjp7InVybCI6Imh0dHA6Ly90L3MifX19") + "]", "http://t/s", "", "",
       false, ""},
      // {"profileName":"a"}, two "="
      {"two pads", "[" + prop("textures", "eyJwcm9maWxlTmFtZSI6ImEifQ==") + "]", "", "", "a", false, ""},
      {"no properties", "", "", "", "", false, ""},
      {"empty properties", "[]", "", "", "", false, ""},
      {"other properties skipped", "[" + prop("other", "!!!") + "," + prop("textures", "e30=") + "]", "", "", "", false,
       ""},
      {"not Base64", "[" + prop("textures", "!!!") + "]", "", "", "", false,
       "textures property: illegal base64 data at input byte 0"},
      {"missing padding", "[" + prop("textures", "e30") + "]", "", "", "", false,
       "textures property: illegal base64 data at input byte 3"},
      {"too much padding", "[" + prop("textures", "e30==") + "]", "", "", "", false,
       "textures property: illegal base64 data at input byte 4"},
      {"data after padding", "[" + prop("textures", "e30=e30=") + "]", "", "", "", false,
       "textures property: illegal base64 data at input byte 4"},
      {"not JSON", "[" + prop("textures", "bm90IGpzb24=") + "]", "", "", "", false, "textures property: "},
      // {"textures":{"SKIN":{"url":5}}}
      {"URL of wrong type", "[" + prop("textures", "eyJ0ZXh0dXJlcyI6eyJTS0lOIjp7InVybCI6NX19fQ==") + "]", "", "", "",
       false, "textures property: json: cannot unmarshal number into field Texture.url of type string"},
      {"properties of wrong type", R"({"name":"textures"})", "", "", "", false,
       "json: cannot unmarshal object into field profile.properties of type []property"},
      {"value of wrong type", R"([{"name":"textures","value":1}])", "", "", "", false,
       "json: cannot unmarshal number into field property.value of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"id":")" + kID + R"(","name":"Alice")";
    // An empty string leaves the member out altogether, which differs from the "[]" row, where it
    // is present but empty.
    if (!c.properties.empty()) body += R"(,"properties":)" + c.properties;
    answer("GET", kProfilePath, 200, body + "}");
    auto p = client().Profile(bg, kUUID);
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      if (c.err.ends_with(": "))
        EXPECT_TRUE(p.error().Message().starts_with(c.err)) << p.error().Message();
      else
        EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->ID, kID);
    EXPECT_EQ(p->Name, "Alice");
    EXPECT_EQ(p->SkinURL(), c.skin);
    // Cape is optional, so it is tested before its URL is read. A missing one compares as the
    // empty string.
    EXPECT_EQ(p->Textures.Textures.Cape ? p->Textures.Textures.Cape->URL : "", c.cape);
    // This name comes from the decoded textures document and is separate from the profile's own
    // Name, which is "Alice" in each row, even where this one is empty.
    EXPECT_EQ(p->Textures.ProfileName, c.profileName);
    EXPECT_EQ(p->SlimModel(), c.slim);
  }
}

TEST_F(LoginServerTest, ProfileFailures) {
  struct Case {
    int status;
    std::string body, uuid, want;  // want: the message, or its beginning when it ends in ": "
  };
  // Only the status decides first: 204 is a failure here, although Validate accepts it, and the
  // JSON sent with the 500 is not used. The message repeats the id as the caller wrote it, dashes
  // included, while both spellings request the same path. An empty 200 is invalid JSON here,
  // whereas Authenticate reports a missing token for it.
  const Case cases[] = {
      {404, "", kUUID, "profile " + kUUID + ": 404 Not Found"},
      {204, "", kID, "profile " + kID + ": 204 No Content"},
      {500, R"({"id":"x"})", kUUID, "profile " + kUUID + ": 500 Internal Server Error"},
      {200, "", kUUID, "invalid JSON: "},
      {200, "{", kUUID, "invalid JSON: "},
      {200, R"("x")", kUUID, "json: cannot unmarshal string into a value of type profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%d %s", c.status, c.body));
    answer("GET", kProfilePath, c.status, c.body);
    auto p = client().Profile(bg, c.uuid);
    ASSERT_FALSE(p);
    if (c.want.ends_with(": "))
      EXPECT_TRUE(p.error().Message().starts_with(c.want)) << p.error().Message();
    else
      EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST_F(LoginServerTest, Metadata) {
  // The empty path registers the root itself. The answer also holds members this test does not
  // check, and they must not get in the way of the ones it does.
  answer("GET", "", 200,
         R"({"meta":{"serverName":"Test Skins","implementationName":"yggdrasil-mock","implementationVersion":"1",)"
         R"("links":{"homepage":"https://skins.test/","register":"https://skins.test/register"},)"
         R"("feature.non_email_login":true},"skinDomains":["skins.test",".skins.test"],"signaturePublickey":"k"})");
  // The root is asked for as given, without a trailing slash and with no path of its own.
  auto m = client("//").Metadata(bg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Meta.ServerName, "Test Skins");
  EXPECT_EQ(m->Meta.ImplementationName, "yggdrasil-mock");
  EXPECT_EQ(m->Meta.Links.Homepage, "https://skins.test/");
  EXPECT_EQ(m->Meta.Links.Register, "https://skins.test/register");
  EXPECT_EQ(m->SkinDomains, (std::vector<std::string>{"skins.test", ".skins.test"}));
  auto got = requests("");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, kRoot);
}

TEST_F(LoginServerTest, MetadataFailures) {
  // The body is valid metadata JSON in each row, so the failure can come only from the status. The
  // 301 carries no Location header and is reported like other unexpected statuses.
  const std::pair<int, std::string> cases[] = {
      {500, "metadata: 500 Internal Server Error"},
      {404, "metadata: 404 Not Found"},
      {301, "metadata: 301 Moved Permanently"},
  };
  for (const auto& [status, want] : cases) {
    answer("GET", "", status, R"({"meta":{}})");
    auto m = client().Metadata(bg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), want);
  }
  // With status 200 a wrong type in a nested field fails the whole call. Error answers are read
  // more leniently and lose just the field concerned.
  answer("GET", "", 200, R"({"meta":{"links":[]}})");
  auto m = client().Metadata(bg);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "json: cannot unmarshal array into field Meta.Inner.links of type Links");
}

// Without a client of its own, the launcher's shared one carries the requests.
// A login server over https that sends the sign-in on to a plain-http address outside this machine
// ("login.example", which only this client resolves, to loopback): the password never goes there.
TEST(LoginRedirectTest, PasswordNeverFollowsToPlainHttp) {
  testbed::Server login(testbed::Server::Options{.TLS = true});
  testbed::Server outside;
  const std::string elsewhere = "http://login.example:" + std::to_string(outside.Port());
  login.Handle("POST", "/authserver/authenticate", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and the body, so following it would send the password again, in clear
    // text. A 302 would usually be turned into a GET without the body and would prove less.
    res.status = 307;
    res.set_header("Location", elsewhere + "/authserver/authenticate");
  });
  // This server would complete the sign-in, so a client that followed the redirect would return a
  // session and fail the test at the first assertion.
  outside.Handle("POST", "/authserver/authenticate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"accessToken":"at"})", "application/json");
  });
  net::Options o;
  // The client has to accept the test server's certificate. Otherwise the request would fail in
  // the TLS handshake and never reach the redirect.
  o.CABundle = login.CAFile();
  // A proxy set in the environment of the machine running the tests could take the request
  // elsewhere and change the outcome.
  o.ProxyFromEnvironment = false;
  // The entry has the form host:port:address. It makes the outside host reachable, so a refusal
  // cannot be mistaken for a failed name lookup.
  o.Resolve = {"login.example:" + std::to_string(outside.Port()) + ":127.0.0.1"};
  auto s = New(login.BaseURL(), std::make_shared<net::Client>(o)).Authenticate(Context(), "alice", "hunter2", "ct");
  ASSERT_FALSE(s);
  EXPECT_NE(dynamic_cast<const net::TransportError*>(s.error().get()), nullptr) << s.error().Message();
  EXPECT_TRUE(s.error().Message().ends_with(": redirect to insecure URL " + elsewhere + "/authserver/authenticate"))
      << s.error().Message();
  // The refused redirect says nothing about the password, so it must not count as a rejected
  // sign-in.
  EXPECT_FALSE(InvalidCredentials(s.error()));
  // One hit shows that the first request did arrive and was answered with the redirect. Zero hits
  // on the other side shows that the client stopped before contacting it.
  EXPECT_EQ(login.Hits("/authserver/authenticate"), 1);
  EXPECT_EQ(outside.TotalHits(), 0);
}

TEST_F(LoginServerTest, LauncherClientByDefault) {
  answer("GET", "", 200, R"({"meta":{"serverName":"S"}})");
  // New gets no client argument here, unlike in the fixture's client(). A completed round trip
  // shows that the default one works.
  auto m = New(server.URL(kRoot)).Metadata(bg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Meta.ServerName, "S");
}

}  // namespace
}  // namespace ovl::yggdrasil
