// The login server of the test world on its HTTPS server: the Yggdrasil API that authlib-injector
// expects of a third-party login server, under "/auth/authlib-injector" (sign-in, refresh,
// validation, sign-out, joins, profiles wearing a real skin), with accounts and token states that
// tests set up, and a switch that takes the server off the network.
//
// Built-in accounts (usernames match whatever their case):
//   alice@example.test / alice-password   one profile "Alice", with the skin
//   bob@example.test   / bob-password     one profile "Bob", without a skin
//   multi@example.test / multi-password   two profiles, "MultiOne" with the skin and "MultiTwo" without
//   empty@example.test / empty-password   no profile
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loopback/server.h"

namespace ovl::testbed {

struct LoginProfile {
  std::string ID;  // 32 hex digits, no dashes; unique across accounts
  std::string Name;
  bool Skin = false;  // whether its textures name the world's skin
};

struct LoginAccount {
  std::string Username, Password;
  std::vector<LoginProfile> Profiles;
};

class LoginSide {
 public:
  static constexpr const char* kRoot = "/auth/authlib-injector";
  static constexpr const char* kRegisterRoute = "/auth/register";
  static constexpr const char* kServerName = "Orvessa test login server";

  // Adds the routes and the built-in accounts to https.
  static std::unique_ptr<LoginSide> Add(Server& https);
  LoginSide(const LoginSide&) = delete;
  LoginSide& operator=(const LoginSide&) = delete;

  static const std::vector<LoginAccount>& BuiltInAccounts();

  // The API root, "https://127.0.0.1:PORT/auth/authlib-injector", and the register page.
  std::string RootURL() const;
  std::string RegisterURL() const;
  // The request path of an API route, for the request log: Path("/authserver/refresh").
  static std::string Path(std::string_view route) { return kRoot + std::string(route); }
  // The skin of every profile that has one: a 64x64 RGBA PNG, served at SkinURL.
  const std::string& SkinPNG() const;
  std::string SkinURL() const;

  // Adds the account, or replaces the one of that username together with its tokens.
  void AddAccount(const std::string& username, const std::string& password, std::vector<LoginProfile> profiles);

  // An expired token no longer validates or joins, but refresh still takes it.
  void Expire(const std::string& accessToken);
  void ExpireAll();
  // A revoked token is gone: validate and refresh refuse it.
  void Revoke(const std::string& accessToken);
  void RevokeAll();
  // While set, every connection asking for a path under the API root is reset before any byte of
  // an answer, as when the server is down. World::Reset ends it too.
  void SetUnreachable(bool unreachable);

  // The account's tokens that refresh would still take (valid or expired), oldest first.
  std::vector<std::string> LiveTokens(const std::string& username) const;
  // Tokens issued to the account by sign-in and refresh since the world started.
  int Issued(const std::string& username) const;
  // Whether the player of that name joined with serverID: what hasJoined answers, for the world's
  // other services.
  bool HasJoined(const std::string& playerName, const std::string& serverID) const;

 private:
  struct State;  // shared with the server's handlers, which may outlive this object briefly
  LoginSide(Server& https, std::shared_ptr<State> s) : https_(https), s_(std::move(s)) {}
  Server& https_;
  std::shared_ptr<State> s_;
};

}  // namespace ovl::testbed
