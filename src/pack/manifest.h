// The pack manifest: the document that says what the game directory must hold, its validation,
// and the path rules that keep every pack file inside the game directory on Windows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"

namespace ovl::download {
class Downloader;
}

namespace ovl::pack {

inline constexpr int kFormat = 1;

struct AuthInfo {
  std::string AuthlibInjectorURL;  // "authlib_injector_url"

  friend bool operator==(const AuthInfo&, const AuthInfo&) = default;
};

struct ServerInfo {
  std::string Name;     // "name"
  std::string Address;  // "address": host with optional port

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// One entry of "files".
struct File {
  std::string Path;    // relative to the game directory, "/"-separated, case-exact
  std::string SHA512;  // hex, any letter case
  int64_t Size = 0;
  std::string URL;   // may be relative to the manifest's address
  std::string Side;  // "client", "server", "both"; empty counts as both
  bool Optional = false;

  friend bool operator==(const File&, const File&) = default;
};

struct Manifest {
  int Format = 0;
  std::string PackVersion;
  std::string Minecraft;  // empty: the pipeline's default
  std::string NeoForge;   // empty: the pipeline's default
  int Java = 0;           // 0: from the version document
  AuthInfo Auth;
  ServerInfo Server;
  std::vector<std::string> JVMArgs;
  std::string NewsURL;
  std::string SignupURL;
  std::string PortraitURL;
  std::vector<File> Files;

  // The files whose side is empty, "client" or "both" (exact case), in manifest order.
  std::vector<File> ClientFiles() const;
  static bool ForClient(const File& f) { return f.Side.empty() || f.Side == "client" || f.Side == "both"; }

  friend bool operator==(const Manifest&, const Manifest&) = default;
  // The first failing rule decides; a manifest is used whole or not at all.
  Result<void> Validate() const;
};

// A manifest that arrived but cannot be used; its message is Err's and it unwraps to Err.
// Callers do not fall back to a cached copy for it.
class InvalidError final : public ErrorBase {
 public:
  explicit InvalidError(Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::span<const Error> Unwrap() const override { return {&Err, 1}; }
  Error Err;
};

// Decodes the JSON, then validates it.
Result<Manifest> Parse(std::string_view data);

// Refuses paths that could leave the game directory, mean something else on Windows, or lie in the
// launcher's own folder ".ov-launcher".
Result<void> CheckPath(std::string_view path);

// Resolves ref (absolute or relative) against base by RFC 3986.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);
// The same against a base parsed once, for many references.
Result<std::string> ResolveURL(const url::URL& base, std::string_view ref);

struct Fetched {
  pack::Manifest Manifest{};
  std::string Raw{};  // the bytes as received; cache exactly these
  bool NotModified = false;  // the copy whose entity tag was given is current; Manifest and Raw are empty
  std::string ETag{};        // the server's entity tag of Raw; empty when it sent none
};

// Fetches and parses the manifest; given the entity tag of a copy, only when the server has
// another. Transport errors come back unchanged; a document that arrived but does not parse or
// validate comes back as an InvalidError.
Result<Fetched> Fetch(const Context& ctx, const download::Downloader& downloader, std::string_view url,
                      std::string_view etag = {});

}  // namespace ovl::pack
