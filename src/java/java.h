// A Java runtime as the launcher sees it: where its executable lies, and which major version a
// java executable reports.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ovl::java {

// The java executable of a runtime folder (plain, inside a "jre.bundle", or a macOS-style home),
// or "no java executable under <folder>".
Result<std::filesystem::path> Executable(const std::filesystem::path& folder);

// The major version that "java -version" output names: "1.8.0_392" is 8, "21.0.5" is 21, "17-ea" is 17.
Result<int> ParseMajor(std::string_view output);

// Runs "<path> -version" (at most 20 s, both output streams read together) and parses its output.
Result<int> Probe(const Context& ctx, const std::filesystem::path& path);

// Probe, remembering answers in the JSON file cache: an executable whose resolved path, size and
// modification time are those of an earlier answer is not run again. An empty cache path, or a
// cache that cannot be read or written, only costs the run.
Result<int> ProbeCached(const Context& ctx, const std::filesystem::path& path, const std::filesystem::path& cache);

}  // namespace ovl::java
