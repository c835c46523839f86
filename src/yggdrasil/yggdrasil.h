// The login server client: the Yggdrasil protocol as an authlib-injector login server offers it.
// Stateless: every operation is one HTTP request against the server's API root.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace ovl::yggdrasil {

inline constexpr auto kRequestTimeout = std::chrono::seconds(20);
inline constexpr size_t kMaxAnswer = 1 << 20;

struct Profile {
  std::string ID;    // "id": the profile's UUID as the server writes it
  std::string Name;  // "name"
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct User {
  std::string ID;
};

// The answer of authenticate and refresh.
struct Session {
  std::string AccessToken;
  std::string ClientToken;
  std::optional<Profile> SelectedProfile;
  std::vector<Profile> AvailableProfiles;
  std::optional<struct User> User;
};

// An error answer of the login server (status 400 or above).
class Error final : public ErrorBase {
 public:
  int Status = 0;
  std::string Code;          // "error", e.g. "ForbiddenOperationException"
  std::string ErrorMessage;  // "errorMessage"
  std::string Cause;         // "cause": kept, never shown
  // "auth server: " with ErrorMessage, else Code, else the status's reason phrase.
  std::string Message() const override;
};

// Whether err, or an error it wraps, is an Error with status 401 or 403 or the code
// "ForbiddenOperationException".
bool InvalidCredentials(const ovl::Error& err);

struct Links {
  std::string Homepage;
  std::string Register;
};
struct Meta {
  struct Inner {
    std::string ServerName;
    std::string ImplementationName;
    struct Links Links;
  } Meta;
  std::vector<std::string> SkinDomains;
};

struct Texture {
  std::string URL;
  struct {
    std::string Model;
  } Metadata;
};
struct Textures {
  std::string ProfileID;
  std::string ProfileName;
  struct {
    std::optional<Texture> Skin;  // "SKIN"
    std::optional<Texture> Cape;  // "CAPE"
  } Textures;
};

struct FullProfile : Profile {
  struct Textures Textures;
  // The skin's URL; empty when the profile has no skin.
  std::string SkinURL() const;
  // Whether the skin uses the slim arm model ("slim").
  bool SlimModel() const;
};

struct Validity {
  bool Valid = false;
  ovl::Error Err;  // set when the token's state cannot be told
};

class Client {
 public:
  // BaseURL is url without trailing "/". Requests go through http (the launcher's client when
  // null), each limited to 20 s.
  explicit Client(std::string url, std::shared_ptr<const net::Client> http = nullptr);

  const std::string& BaseURL() const { return base_; }

  Result<Session> Authenticate(const Context& ctx, const std::string& username, const std::string& password,
                               const std::string& clientToken) const;
  // With selected, the new token is bound to that profile; the old one must be bound to none.
  Result<Session> Refresh(const Context& ctx, const std::string& accessToken, const std::string& clientToken,
                          const std::optional<struct Profile>& selected = std::nullopt) const;
  Validity Validate(const Context& ctx, const std::string& accessToken, const std::string& clientToken) const;
  Result<void> Invalidate(const Context& ctx, const std::string& accessToken, const std::string& clientToken) const;
  Result<void> Join(const Context& ctx, const std::string& accessToken, const std::string& profileID,
                    const std::string& serverID) const;
  Result<FullProfile> Profile(const Context& ctx, const std::string& uuid) const;
  Result<struct Meta> Metadata(const Context& ctx) const;

 private:
  std::string base_;
  std::shared_ptr<const net::Client> http_;
};

// The profile and metadata answers' readers, on their own for the fuzz targets.
Result<FullProfile> decodeProfile(std::string_view text);
Result<struct Meta> decodeMeta(std::string_view text);

inline Client New(std::string url, std::shared_ptr<const net::Client> http = nullptr) {
  return Client(std::move(url), std::move(http));
}

}  // namespace ovl::yggdrasil
