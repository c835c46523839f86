// The authlib-injector side of the test world on its HTTPS server: the artifact server's latest
// release, the GitHub latest-release answer of the agent's repository, and the fake agent jar that
// both announce. Either source can be taken down or made to give another answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "loopback/server.h"

namespace ovl::testbed {

struct ServedFile;  // world.h

class AuthlibSide {
 public:
  // The repository owner the world's endpoints file names (not the built-in one, so that a request
  // to it shows the file was read).
  static constexpr const char* kOwner = "orvessa-test";

  // Adds the routes to https; aborts when the agent jar cannot be read.
  static std::unique_ptr<AuthlibSide> Add(Server& https);
  AuthlibSide(const AuthlibSide&) = delete;
  AuthlibSide& operator=(const AuthlibSide&) = delete;

  const std::string& ReleaseVersion() const;  // "1.2.5"
  int64_t BuildNumber() const;
  // The agent jar the artifact server announces, and the same bytes where the GitHub release's
  // jar asset points.
  ServedFile Jar() const;
  ServedFile GitHubJar() const;
  const std::string& JarSHA256() const;

  // Request paths of the two answers, for the request log.
  static std::string PrimaryPath();  // "/authlib/artifact/latest.json"
  static std::string GitHubPath();   // "/github/repos/<owner>/authlib-injector/releases/latest"
  // The answers served by default: tests edit them into custom ones.
  std::string PrimaryAnswer() const;
  std::string GitHubAnswer() const;

  // A source that is down answers 503.
  void SetPrimaryDown(bool down);
  void SetGitHubDown(bool down);
  // Serve these bytes as the source's answer instead.
  void ServePrimary(std::string body);
  void ServeGitHub(std::string body);
  // Both sources up with their default answers.
  void Restore();

 private:
  struct State;  // shared with the server's handlers, which may outlive this object briefly
  explicit AuthlibSide(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ovl::testbed
