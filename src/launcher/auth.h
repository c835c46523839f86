// The account flows: saved accounts created, checked, switched and forgotten against the login
// servers. Every flow re-reads session.json and writes it back; nothing is kept between calls.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "yggdrasil/yggdrasil.h"

namespace ovl::launcher {

inline const Sentinel ErrNoSuchAccount{"no such account"};
inline const Sentinel ErrSignedInElsewhere{"signed in to another login server"};

// A failure of the login server during sign-in; reads and unwraps as the error inside.
class LoginServerError final : public ErrorBase {
 public:
  LoginServerError(std::string url, Error err) : URL(std::move(url)), Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::span<const Error> Unwrap() const override { return {&Err, 1}; }
  std::string URL;
  Error Err;
};

// The outcome of a check of one account; Session is set with ErrSignedInElsewhere too.
struct Restored {
  config::Session Session;
  bool Valid = false;
  Error Err;
};

// What Resume brought the file to.
struct Resumed {
  config::Session Session;                              // current now; see Resume for which when none is usable
  bool Valid = false;                                   // confirmed with its login server
  std::vector<config::Session> Ended;                   // refused by their server and removed, in the order met
  std::vector<config::Session> Elsewhere;               // signed in to another login server, kept
  std::shared_ptr<const config::DamagedError> Damaged;  // the file was unreadable and set aside
  Error Err;
};

// What a sign-in gives. With Characters set, the account has several and the player has to choose:
// Session then carries a token bound to none of them, which must never be saved, and nothing was
// written.
struct SignIn {
  config::Session Session;
  std::vector<yggdrasil::Profile> Characters;
};

struct Auth {
  config::Store Store;
  std::string Home;  // the pack's own login server, without trailing "/"

  // Signs in and saves the new session as the active one, retiring the entries it supersedes; or
  // gives the characters to choose from.
  Result<SignIn> Login(const Context& ctx, const std::string& authURL, const std::string& username,
                       const std::string& password) const;
  // Binds the unbound session of a sign-in to one of its characters, then saves it as Login does.
  Result<config::Session> Choose(const Context& ctx, const config::Session& unbound,
                                 const yggdrasil::Profile& character) const;
  // Checks the current account; an empty session, not valid, when there is none.
  Restored Restore(const Context& ctx, const std::string& authURL) const;
  // Brings the file to a usable current account, skipping those of other login servers.
  Resumed Resume(const Context& ctx, const std::string& authURL) const;
  // Makes profileID the current account; also while its login server cannot be reached.
  Restored Switch(const Context& ctx, const std::string& authURL, const std::string& profileID) const;
  // Forgets an account, ending its session at its server; ErrNoSuchAccount when it is not saved.
  Result<config::Session> Remove(const Context& ctx, const std::string& profileID) const;
  // Forgets the current account; an empty session when none is active.
  Result<config::Session> Logout(const Context& ctx) const;

 private:
  Result<config::Session> keep(const Context& ctx, config::Accounts accounts, const config::Session& s) const;
  Restored check(const Context& ctx, const std::string& authURL, config::Session s) const;
  Restored settle(const std::string& profileID, bool valid, Error err, config::Session s, bool activate) const;
};

}  // namespace ovl::launcher
