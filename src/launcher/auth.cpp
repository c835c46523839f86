/*
 * Signs players in, checks saved sessions and rewrites the account file to match what the login
 * server said. Login and Choose end in keep, which retires superseded entries and saves. Restore
 * and Switch run check, which asks the server without touching the file, and pass its verdict to
 * settle, which loads the file again and updates it. Resume repeats Restore until an account gives
 * a final answer or none is left. Logout goes through Remove.
 */
#include "launcher/auth.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "launcher/secure.h"
#include "yggdrasil/yggdrasil.h"

namespace ovl::launcher {

namespace {

// Applies to each superseded entry in turn, so three servers that do not respond can delay a
// sign-in by about 15 seconds.
constexpr auto kInvalidateTimeout = std::chrono::seconds(5);

}  // namespace

Result<SignIn> Auth::Login(const Context& ctx, const std::string& authURL, const std::string& username,
                           const std::string& password) const {
  // Checked before anything else, so that the password is not sent to a URL that fails.
  if (auto r = CheckSecureURL("login server URL", authURL); !r) return Fail(r.error());
  // Read before the server is asked, so an account file that cannot be loaded stops the sign-in
  // before a new token is issued.
  auto [accounts, loadErr] = Store.LoadAccounts();
  if (loadErr) return Fail(loadErr);

  // One client token stays with one account on one login server across sign-ins.
  std::string clientToken = config::NewToken();
  // User names match in any letter case, server URLs only exactly. Without a match the fresh token
  // stays.
  for (const config::Session& e : accounts.Accounts)
    if (EqualFold(e.Username, username) && e.AuthURL == authURL && !e.ClientToken.empty()) {
      clientToken = e.ClientToken;
      break;
    }

  auto answer = yggdrasil::New(authURL).Authenticate(ctx, username, password, clientToken);
  if (!answer) return Fail(MakeError<LoginServerError>(authURL, answer.error()));
  // Past this point there is either a selected profile or at least one character to choose from.
  if (!answer->SelectedProfile && answer->AvailableProfiles.empty())
    return Fail(Error::New("this account has no player yet; create one on the website first"));

  SignIn out;
  config::Session& s = out.Session;
  s.ClientToken = answer->ClientToken.empty() ? clientToken : answer->ClientToken;
  s.AccessToken = answer->AccessToken;
  s.Username = username;
  s.AuthURL = authURL;
  if (!answer->SelectedProfile) {
    out.Characters = std::move(answer->AvailableProfiles);
    return out;
  }
  s.ProfileID = answer->SelectedProfile->ID;
  s.ProfileName = answer->SelectedProfile->Name;
  auto saved = keep(ctx, std::move(accounts), s);
  if (!saved) return Fail(saved.error());
  return out;
}

Result<config::Session> Auth::Choose(const Context& ctx, const config::Session& unbound,
                                     const yggdrasil::Profile& character) const {
  if (auto r = CheckSecureURL("login server URL", unbound.AuthURL); !r) return Fail(r.error());
  // Loaded before the refresh, so a load error leaves the unbound token unused and the choice can
  // be tried again.
  auto [accounts, loadErr] = Store.LoadAccounts();
  if (loadErr) return Fail(loadErr);
  auto answer = yggdrasil::New(unbound.AuthURL).Refresh(ctx, unbound.AccessToken, unbound.ClientToken, character);
  if (!answer) return Fail(MakeError<LoginServerError>(unbound.AuthURL, answer.error()));
  // A server that ignored the choice would leave a token for another character, or for none.
  if (!answer->SelectedProfile || answer->SelectedProfile->ID != character.ID)
    return Fail(Errorf("the login server did not bind %s to this sign-in", character.Name));

  config::Session s = unbound;
  s.AccessToken = answer->AccessToken;
  s.ProfileID = answer->SelectedProfile->ID;
  s.ProfileName = answer->SelectedProfile->Name;
  return keep(ctx, std::move(accounts), s);
}

Result<config::Session> Auth::keep(const Context& ctx, config::Accounts accounts, const config::Session& s) const {
  // Signing in to the pack's own server also retires stale entries of the same player left from
  // another server.
  const bool home = !Home.empty() && s.AuthURL == Home;
  std::vector<config::Session> superseded;
  // An entry with the same profile ID is superseded whatever its server. The stale rule works one
  // way: signing in at Home retires the player's entry from server B, but signing in at B leaves
  // the Home entry alone.
  for (const config::Session& e : accounts.Accounts) {
    bool same = e.ProfileID == s.ProfileID;
    bool stale = home && !e.SignedInTo(s.AuthURL) &&
                 (EqualFold(e.Username, s.Username) || EqualFold(e.ProfileName, s.ProfileName));
    if (same || stale) superseded.push_back(e);
  }
  // Ending the old sessions is best effort and failures are ignored. An entry that shares the new
  // access token is passed over, because invalidating it would end the session just obtained.
  for (const config::Session& e : superseded) {
    if (e.AccessToken.empty() || e.AccessToken == s.AccessToken || e.AuthURL.empty()) continue;
    auto [ictx, release] = WithTimeout(ctx, kInvalidateTimeout);
    (void)yggdrasil::New(e.AuthURL).Invalidate(ictx, e.AccessToken, e.ClientToken);
    release();
  }

  std::vector<std::string> absorbed;
  for (const config::Session& e : superseded) absorbed.push_back(e.ProfileID);
  accounts.Replace(s, absorbed);
  accounts.Active = s.ProfileID;
  if (auto r = Store.SaveAccounts(accounts); !r) return Fail(r.error());
  return s;
}

// Has three outcomes that settle relies on: Valid means usable, an Err means undecided, and
// neither means that the server refused the session.
Restored Auth::check(const Context& ctx, const std::string& authURL, config::Session s) const {
  if (auto r = CheckSecureURL("login server URL", authURL); !r) return {std::move(s), false, r.error()};
  // Tested before any request, so a token is not sent to a server it does not belong to.
  if (!s.SignedInTo(authURL)) {
    // Built before s is moved from, since the message reads its AuthURL.
    Error err = Errorf("%w %s", ErrSignedInElsewhere, s.AuthURL);
    return {std::move(s), false, std::move(err)};
  }
  const auto client = yggdrasil::New(authURL);
  auto validity = client.Validate(ctx, s.AccessToken, s.ClientToken);
  if (validity.Err) return {std::move(s), false, Errorf("auth server unreachable: %w", validity.Err)};
  if (validity.Valid) return {std::move(s), true, Error()};

  auto renewed = client.Refresh(ctx, s.AccessToken, s.ClientToken);
  if (!renewed) {
    // The empty error marks a refusal, which makes settle delete the account; other failures carry
    // their error and leave the entry in place.
    if (yggdrasil::InvalidCredentials(renewed.error())) return {std::move(s), false, Error()};
    return {std::move(s), false, renewed.error()};
  }
  // The answer's client token is not taken over: the saved one stays with the account.
  s.AccessToken = renewed->AccessToken;
  if (renewed->SelectedProfile) {
    s.ProfileID = renewed->SelectedProfile->ID;
    s.ProfileName = renewed->SelectedProfile->Name;
  }
  return {std::move(s), true, Error()};
}

// An error passes through with the file unread and unchanged. A valid session whose save fails is
// still returned as valid, with the save error beside it.
Restored Auth::settle(const std::string& profileID, bool valid, Error err, config::Session s, bool activate) const {
  if (err) return {std::move(s), false, std::move(err)};
  auto [accounts, loadErr] = Store.LoadAccounts();
  if (loadErr) return {std::move(s), false, loadErr};
  if (valid) {
    // Taken before the list changes. If a1 was active and its renewal came back as b2, a1 is
    // removed, b2 is stored and Active becomes b2.
    const bool wasActive = accounts.Active == profileID;
    if (s.ProfileID != profileID) accounts.Remove(profileID);
    accounts.Put(s);
    if (activate || wasActive) accounts.Active = s.ProfileID;
    Error saveErr = ErrOf(Store.SaveAccounts(accounts));
    return {std::move(s), true, std::move(saveErr)};
  }
  // A refused session is forgotten: the player signs in again.
  accounts.Remove(profileID);
  Error saveErr = ErrOf(Store.SaveAccounts(accounts));
  return {std::move(s), false, std::move(saveErr)};
}

Restored Auth::Restore(const Context& ctx, const std::string& authURL) const {
  auto [accounts, loadErr] = Store.LoadAccounts();
  if (loadErr) return {{}, false, loadErr};
  auto current = accounts.Current();
  if (!current) return {};
  // Copied before the entry is moved away; settle needs the ID under which the file knows the
  // account, even if a renewal changes it.
  const std::string id = current->ProfileID;
  auto checked = check(ctx, authURL, std::move(*current));
  return settle(id, checked.Valid, std::move(checked.Err), std::move(checked.Session), false);
}

// Each pass returns, adds an ID to skipped or has a refused account removed, so the loop runs out
// of candidates. With A on another server, B refused and C valid, A lands in Elsewhere, B in
// Ended, and C is returned.
Resumed Auth::Resume(const Context& ctx, const std::string& authURL) const {
  Resumed out;
  std::set<std::string> skipped;
  for (;;) {
    auto [accounts, loadErr] = Store.LoadAccounts();
    // Kept across passes, since a later load may no longer report the damage.
    if (accounts.Damaged) out.Damaged = accounts.Damaged;
    if (loadErr) {
      out.Err = loadErr;
      return out;
    }
    auto current = accounts.Current();
    if (!current || skipped.contains(current->ProfileID)) {
      auto next = std::find_if(accounts.Accounts.begin(), accounts.Accounts.end(),
                               [&](const config::Session& e) { return !skipped.contains(e.ProfileID); });
      accounts.Active = next == accounts.Accounts.end() ? "" : next->ProfileID;
      // Restore reads the current account from the file, so the new choice has to be saved before
      // it is called.
      if (auto r = Store.SaveAccounts(accounts); !r) {
        out.Err = r.error();
        return out;
      }
      // Nothing usable is left: Session is the first account from another server, else the last
      // refused one, else empty.
      if (accounts.Active.empty()) {
        if (!out.Elsewhere.empty()) out.Session = out.Elsewhere.front();
        return out;
      }
    }
    Restored r = Restore(ctx, authURL);
    if (r.Err && is(r.Err, ErrSignedInElsewhere)) {
      skipped.insert(r.Session.ProfileID);
      out.Elsewhere.push_back(std::move(r.Session));
      continue;
    }
    // An unreachable server also ends the search, leaving that account current instead of trying
    // the next.
    if (r.Valid || r.Err) {
      out.Session = std::move(r.Session);
      out.Valid = r.Valid;
      out.Err = std::move(r.Err);
      return out;
    }
    out.Ended.push_back(r.Session);
    out.Session = std::move(r.Session);
  }
}

Restored Auth::Switch(const Context& ctx, const std::string& authURL, const std::string& profileID) const {
  auto [accounts, loadErr] = Store.LoadAccounts();
  if (loadErr) return {{}, false, loadErr};
  auto entry = accounts.Find(profileID);
  if (!entry) return {{}, false, Error(ErrNoSuchAccount)};
  // Passes a copy, because the saved entry is returned unchanged when the server cannot be
  // reached.
  auto checked = check(ctx, authURL, *entry);
  // The two excluded errors fall through to settle, which returns them without writing, so the
  // previous account stays active.
  if (checked.Err && !is(checked.Err, ErrInsecureURL) && !is(checked.Err, ErrSignedInElsewhere)) {
    // The login server is down: the choice stands, and the session is checked again later.
    accounts.Active = profileID;
    if (auto r = Store.SaveAccounts(accounts); !r) return {std::move(*entry), false, r.error()};
    return {std::move(*entry), false, std::move(checked.Err)};
  }
  return settle(profileID, checked.Valid, std::move(checked.Err), std::move(checked.Session), true);
}

Result<config::Session> Auth::Remove(const Context& ctx, const std::string& profileID) const {
  auto [accounts, loadErr] = Store.LoadAccounts();
  if (loadErr) return Fail(loadErr);
  auto removed = accounts.Remove(profileID);
  if (!removed) return Fail(Error(ErrNoSuchAccount));
  // The result is ignored, so the account is forgotten even when its server cannot be reached.
  if (!removed->AccessToken.empty() && !removed->AuthURL.empty())
    (void)yggdrasil::New(removed->AuthURL).Invalidate(ctx, removed->AccessToken, removed->ClientToken);
  if (auto r = Store.SaveAccounts(accounts); !r) return Fail(r.error());
  return *removed;
}

Result<config::Session> Auth::Logout(const Context& ctx) const {
  auto [accounts, loadErr] = Store.LoadAccounts();
  if (loadErr) return Fail(loadErr);
  if (accounts.Active.empty()) return config::Session{};
  auto removed = Remove(ctx, accounts.Active);
  // Active can name an account that is no longer in the list. That leftover ID is cleared below
  // and the logout succeeds with an empty session.
  if (removed || !is(removed.error(), ErrNoSuchAccount)) return removed;
  accounts.Active.clear();
  if (auto r = Store.SaveAccounts(accounts); !r) return Fail(r.error());
  return config::Session{};
}

}  // namespace ovl::launcher
