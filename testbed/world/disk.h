// Small helpers the test world's sides share: reading and writing their generated files (a world
// that cannot do so is of no use, so failures stop the program) and a seeded mixer for generation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ovl::testbed {

[[noreturn]] void Die(const std::string& side, const std::string& what);
std::string ReadFileOrDie(const std::filesystem::path& p);
// Creates the parent folders.
void WriteFileOrDie(const std::filesystem::path& p, const std::string& data);
// SplitMix64's output function: well-spread 64 bits from a seed.
uint64_t SplitMix(uint64_t x);

}  // namespace ovl::testbed
