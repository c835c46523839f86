// The outside servers' addresses: build settings, replaceable at run time for the local test world
// by the file that OVL_ENDPOINTS names (same keys, plus an optional CA bundle to trust).
#pragma once

#include <string>

#include "base/error.h"

namespace ovl {

inline constexpr const char* kLauncherVersion = OVL_LAUNCHER_VERSION;
inline constexpr const char* kUserAgent = "orvessa-launcher/" OVL_LAUNCHER_VERSION;

struct Endpoints {
  std::string mojangManifest;      // Mojang's version manifest
  std::string mojangLibraries;     // library host
  std::string mojangResources;     // asset objects host
  std::string mojangRuntimeIndex;  // Java runtime index
  std::string adoptiumAPI;
  std::string neoforgedMaven;        // NeoForged Maven release tree
  std::string neoforgedMavenMirror;  // its public mirror
  std::string authlibArtifacts;      // authlib-injector artifact server
  std::string githubAPI;
  std::string authlibOwner;  // GitHub owner of the authlib-injector repository
  std::string packManifest;  // default pack manifest URL
  std::string loginServer;   // default login server URL
  std::string caBundle;      // extra CA bundle to trust; empty in the product
};

// The table in force: built-in values, or those of OVL_ENDPOINTS when it is set. Read once.
const Endpoints& GetEndpoints();
// The error met while reading OVL_ENDPOINTS (the built-in table is used then), or null.
Error EndpointsError();

}  // namespace ovl
