// The account operations the page calls: the account flows' results turned into what the page
// shows, with the player's wording, and kept away from a running play run.
#include <algorithm>
#include <utility>

#include "app/app.h"
#include "app/plain.h"
#include "base/format.h"
#include "launcher/auth.h"
#include "launcher/secure.h"
#include "yggdrasil/yggdrasil.h"

namespace ovl::app {

namespace {

// Used by resume and SwitchAccount when a session is kept although the login server could not
// confirm it.
constexpr const char* kUnreachableWarning =
    "The login server is unreachable; your saved session will be checked again at launch.";

std::string endedMessage(const std::string& name) {
  return Sprintf("Your session as %s has ended. Sign in again to play as %s.", name, name);
}

}  // namespace

json::Ordered ToJSON(const SavedAccount& a) {
  json::Ordered o = json::Ordered::object();
  o["uuid"] = a.UUID;
  o["name"] = a.Name;
  o["username"] = a.Username;
  o["active"] = a.Active;
  o["needsSignIn"] = a.NeedsSignIn;
  return o;
}

std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string out = names.front();
  // The separator goes in front of each further name: with three names, i = 1 adds ", B" and i =
  // 2, the last, adds " and C".
  for (size_t i = 1; i < names.size(); ++i) out += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

std::vector<std::string> namesOf(const std::vector<config::Session>& sessions) {
  std::vector<std::string> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) out.push_back(s.ProfileName);
  return out;
}

// Callers hold accMu, which Play takes too, so no play run can start between this check and the
// end of their operation.
Result<void> App::refuseWhileBusy(std::string_view verb) {
  if (gameBusy()) return Fail(Errorf("You can't %s while the game is being installed or running.", verb));
  return {};
}

void App::damagedLine(const config::DamagedError& d) { log("error", d.Message()); }

Error App::told(const Error& full, std::string shown) {
  if (shown != full.Message()) log("error", full.Message());
  return Worded(std::move(shown), full);
}

// Callers first deal with the failures that have wording of their own, such as wrong credentials
// or an insecure URL. Of the rest, a LoginServerError names the server that could not be reached,
// and anything else reads as a failed sign-in.
Error App::signInFailure(const std::string& url, const Error& e) {
  if (as<launcher::LoginServerError>(e))
    return told(Errorf("Could not reach the login server at %s: %w", url, e),
                forPlayer(Sprintf("Could not reach the login server at %s", url), e));
  return told(Errorf("Could not sign in: %w", e), forPlayer("Could not sign in", e));
}

// Folds the outcome of Auth::Resume into one account with one warning. Damaged, ended and
// elsewhere accounts can occur together, so each adds a note and also a console line. Failures end
// up in the warning too, as there is no error to return.
Account App::resume() {
  const std::string url = authURL();
  launcher::Resumed r;
  {
    auto [rctx, release] = WithTimeout(ctx, kSignInTimeout);
    r = auth().Resume(rctx, url);
    release();
  }
  Account a = accountOf(r.Session, r.Valid);
  std::vector<std::string> notes;
  if (r.Damaged) {
    notes.push_back(Sprintf(
        "Your saved accounts could not be read, so you are signed out. Sign in again; the damaged file was kept as %s.",
        r.Damaged->Backup));
    damagedLine(*r.Damaged);
  }
  if (!r.Ended.empty()) {
    const std::string names = joinNames(namesOf(r.Ended));
    notes.push_back(r.Ended.size() == 1
                        ? endedMessage(names)
                        : Sprintf("Your sessions as %s have ended. Sign in again to play as them.", names));
    log("launcher", Sprintf("Session ended: %s", names));
  }
  if (!r.Elsewhere.empty()) {
    notes.push_back(r.Elsewhere.size() == 1
                        ? otherServerMessage(r.Elsewhere.front())
                        : Sprintf("%s are signed in to another login server. Sign in again to play as them here.",
                                  joinNames(namesOf(r.Elsewhere))));
    for (const auto& e : r.Elsewhere)
      log("launcher", Sprintf("%s is signed in to %s, not %s; the account is kept until you sign in again",
                              e.ProfileName, e.AuthURL, url));
  }
  // The warning is still empty here, as accountOf leaves it, so the first note gets no space
  // before it.
  for (size_t i = 0; i < notes.size(); ++i) a.Warning += (i ? " " : "") + notes[i];
  // The player can still press Play while the login server is down; the run checks again.
  if (r.Err && r.Session.LoggedIn()) {
    // This replaces the notes joined above; what they told is already in the console. An insecure
    // URL keeps its own message, because trying again at launch would not cure it.
    a.Warning = is(r.Err, launcher::ErrInsecureURL) ? r.Err.Message() : kUnreachableWarning;
    log("launcher", r.Err.Message());
    a.LoggedIn = true;
  }
  return a;
}

// Logout and RemoveAccount return no account, so the one now in force reaches the page as an
// event.
void App::emitResumed(const config::Session& gone) {
  Account a = resume();
  // So that the page can offer the same login name again.
  if (!a.LoggedIn && a.Username.empty()) a.Username = gone.Username;
  emit("account", ToJSON(a));
}

Account App::RestoreSession() {
  std::lock_guard acc(accMu);
  return resume();
}

// Ends in one of three ways: an error, an account still waiting for its character, or a signed-in
// account. The page tells the last two apart by LoggedIn and Characters.
Result<Account> App::Login(const std::string& username, const std::string& password) {
  std::lock_guard acc(accMu);
  if (auto r = refuseWhileBusy("add an account"); !r) return Fail(r.error());
  const std::string url = authURL();
  auto [lctx, release] = WithTimeout(ctx, kSignInTimeout);
  // A new sign-in replaces a choice still open from an earlier one. The time spent ending the old
  // token counts against this sign-in's 20 seconds, but is limited to 5 of them.
  dropChoice(lctx);
  auto s = auth().Login(lctx, url, username, password);
  release();
  if (!s) {
    const Error& e = s.error();
    if (yggdrasil::InvalidCredentials(e)) return Fail(Error::New("Wrong username or password."));
    if (is(e, launcher::ErrInsecureURL)) return Fail(Errorf("Refusing to send your password: %v", e));
    return Fail(signInFailure(url, e));
  }
  if (!s->Characters.empty()) {
    log("launcher", Sprintf("%s has %d characters; waiting for the choice of one", username,
                            static_cast<int>(s->Characters.size())));
    // The answer is built from s before s is moved into choosing; after the move its fields can no
    // longer be relied on. LoggedIn stays false, since no character is bound yet.
    Account a = accountOf(s->Session, false);
    for (const auto& c : s->Characters) a.Characters.push_back({c.ID, c.Name});
    choosing = std::move(*s);
    return a;
  }
  log("launcher", Sprintf("Logged in as %s", s->Session.ProfileName));
  return accountOf(s->Session, true);
}

// An empty Characters list is the mark that no choice is waiting. The choice is cleared before the
// server is asked, so it is gone whatever the answer, and a failure is ignored.
void App::dropChoice(const Context& c) {
  if (choosing.Characters.empty()) return;
  const config::Session gone = std::exchange(choosing, {}).Session;
  // Its token was never saved; ending it at the server leaves nothing usable behind.
  auto [ictx, release] = WithTimeout(c, kDropChoiceTimeout);
  (void)yggdrasil::New(gone.AuthURL).Invalidate(ictx, gone.AccessToken, gone.ClientToken);
  release();
}

// Finishes what Login left in choosing. Success and expired credentials clear it; after other
// failures it stays, so the player can choose again without typing the password.
Result<Account> App::ChooseCharacter(const std::string& profileID) {
  std::lock_guard acc(accMu);
  if (auto r = refuseWhileBusy("add an account"); !r) return Fail(r.error());
  if (choosing.Characters.empty()) return Fail(Error::New("Sign in again to choose a character."));
  auto it = std::find_if(choosing.Characters.begin(), choosing.Characters.end(),
                         [&](const yggdrasil::Profile& p) { return p.ID == profileID; });
  if (it == choosing.Characters.end()) return Fail(Error::New("That character is not on this account."));
  const yggdrasil::Profile character = *it;
  // The server that issued the waiting token, not authURL(): the one in force may have changed
  // since, for instance when a manifest was loaded.
  const std::string url = choosing.Session.AuthURL;
  auto [cctx, release] = WithTimeout(ctx, kSignInTimeout);
  auto s = auth().Choose(cctx, choosing.Session, character);
  release();
  if (!s) {
    const Error& e = s.error();
    if (yggdrasil::InvalidCredentials(e)) {
      // The unbound token has ended: only a new sign-in gives another.
      choosing = {};
      return Fail(Error::New("Your sign-in has expired. Sign in again to choose a character."));
    }
    if (is(e, launcher::ErrInsecureURL)) return Fail(e);
    if (as<yggdrasil::Error>(e)) return Fail(Errorf("The login server refused %s: %v", character.Name, e));
    return Fail(signInFailure(url, e));
  }
  choosing = {};
  log("launcher", Sprintf("Logged in as %s", s->ProfileName));
  return accountOf(*s, true);
}

// Signs out the current account, then reports whichever account is in force afterwards.
Result<void> App::Logout() {
  std::lock_guard acc(accMu);
  if (auto r = refuseWhileBusy("sign out"); !r) return r;
  auto [lctx, release] = WithTimeout(ctx, kSignOutTimeout);
  auto gone = auth().Logout(lctx);
  release();
  if (!gone) return Fail(told(gone.error(), forPlayer(gone.error())));
  if (!gone->ProfileName.empty()) log("launcher", Sprintf("Signed out of %s", gone->ProfileName));
  // accMu is already held, so this goes through resume directly; RestoreSession would take the
  // lock a second time.
  emitResumed(*gone);
  return {};
}

// Reads the saved accounts without accMu and without asking the login server, so the list can be
// shown while a sign-in is still waiting for its answer.
Result<std::vector<SavedAccount>> App::ListAccounts() {
  auto [accounts, err] = store.LoadAccounts();
  // Logged before the error check, so the damage is on record even when loading failed as well.
  if (accounts.Damaged) damagedLine(*accounts.Damaged);
  if (err) return Fail(err);
  const std::string url = authURL();
  std::vector<SavedAccount> out;
  out.reserve(accounts.Accounts.size());
  for (const auto& s : accounts.Accounts)
    out.push_back(SavedAccount{s.ProfileID, s.ProfileName, s.Username,
                               !accounts.Active.empty() && s.ProfileID == accounts.Active, !s.SignedInTo(url)});
  return out;
}

// Succeeds when the server confirms the session, and also when it cannot be asked but a usable
// session is saved; the second case carries a warning. The page gets the account both as an event
// and as the result.
Result<Account> App::SwitchAccount(const std::string& profileID) {
  std::lock_guard acc(accMu);
  if (auto r = refuseWhileBusy("switch accounts"); !r) return Fail(r.error());
  auto [sctx, release] = WithTimeout(ctx, kSwitchTimeout);
  launcher::Restored r = auth().Switch(sctx, authURL(), profileID);
  release();
  Account a = accountOf(r.Session, r.Valid);
  if (r.Err) {
    if (is(r.Err, launcher::ErrNoSuchAccount)) return Fail(Error::New("That account is no longer saved."));
    if (is(r.Err, launcher::ErrInsecureURL)) return Fail(r.Err);
    if (is(r.Err, launcher::ErrSignedInElsewhere)) return Fail(Error::New(otherServerMessage(r.Session)));
    // Errors with their own wording are sorted out above. What remains is fatal only without a
    // usable session; otherwise the switch stands and the next play run checks the login again.
    if (!r.Session.LoggedIn()) return Fail(told(r.Err, forPlayer(r.Err)));
    log("launcher", r.Err.Message());
    a.LoggedIn = true;
    a.Warning = kUnreachableWarning;
  } else if (!r.Valid) {
    log("launcher", Sprintf("Session ended: %s", r.Session.ProfileName));
    return Fail(Error::New(endedMessage(r.Session.ProfileName)));
  }
  log("launcher", Sprintf("Switched to %s", r.Session.ProfileName));
  emit("account", ToJSON(a));
  return a;
}

Result<void> App::RemoveAccount(const std::string& profileID) {
  std::lock_guard acc(accMu);
  if (auto r = refuseWhileBusy("remove an account"); !r) return r;
  // Read before the removal, because the question below is whether the removed account was the
  // active one, and the store may name another by then.
  auto [accounts, loadErr] = store.LoadAccounts();
  if (loadErr) return Fail(loadErr);
  auto [rctx, release] = WithTimeout(ctx, kSignOutTimeout);
  auto gone = auth().Remove(rctx, profileID);
  release();
  if (!gone) {
    if (is(gone.error(), launcher::ErrNoSuchAccount)) return Fail(Error::New("That account is no longer saved."));
    return Fail(told(gone.error(), forPlayer(gone.error())));
  }
  log("launcher", Sprintf("Signed out of %s", gone->ProfileName));
  // Removing an account that was not active leaves the page's current account as it is, so nothing
  // is sent.
  if (!accounts.Active.empty() && accounts.Active == profileID) emitResumed(*gone);
  return {};
}

}  // namespace ovl::app
