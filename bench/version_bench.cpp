// Times building the game's command line from the real documents (read Mojang's 1.21.1 version,
// read the NeoForge profile, merge, build) against parsing the two JSON texts alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/endpoints.h"
#include "base/json.h"
#include "launch/command.h"
#include "launcher/hostenv.h"
#include "mojang/version.h"

namespace {

using clk = std::chrono::steady_clock;

// Returns the whole file byte for byte. A file that can't be opened ends the process with status
// 1, so callers never have to check the result.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Median time per call in microseconds over several batches of about 100 ms each.
template <class F>
double microsPerCall(F&& f) {
  for (int i = 0; i < 20; ++i) f();  // warm-up
  int per = 1;
  // Doubles the batch size until one batch takes over 100 ms, so that clock resolution and call
  // overhead hardly count. At a steady 30 us per call, 2048 calls take about 61 ms and 4096 about
  // 123 ms, so per stops at 4096.
  for (;;) {
    auto t0 = clk::now();
    for (int i = 0; i < per; ++i) f();
    if (clk::now() - t0 > std::chrono::milliseconds(100)) break;
    per *= 2;
  }
  std::vector<double> batches;
  for (int b = 0; b < 9; ++b) {
    auto t0 = clk::now();
    for (int i = 0; i < per; ++i) f();
    batches.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count() / per);
  }
  std::sort(batches.begin(), batches.end());
  // With nine sorted batches this is index 4, the true middle, so a few batches slowed by other
  // work on the machine don't move the figure.
  return batches[batches.size() / 2];
}

// Both timed lambdas store a result here; a volatile write can't be optimized away, which keeps
// their work observable.
volatile size_t sink;

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : OVL_BENCH_FIXTURES;
  const std::string vanillaText = readFile(dir + "/mojang-1.21.1.json");
  const std::string profileText = readFile(dir + "/neoforge-21.1.255.json");

  // The texts are already in memory, so disk reads stay out of the timing. A failed step aborts
  // rather than letting a shortened run be timed.
  auto build = [&] {
    auto vanilla = ovl::mojang::ParseVersion(vanillaText);
    auto profile = ovl::mojang::ParseVersion(profileText);
    if (!vanilla || !profile) std::abort();
    ovl::mojang::Version merged = ovl::mojang::Merge(*profile, *vanilla);
    ovl::launch::BuildOptions o;
    // Held by pointer: merged must outlive the Build call below.
    o.Version = &merged;
    o.Env = ovl::launcher::HostEnv();
    o.Java = "/opt/java/bin/java";
    o.GameDir = "/home/player/.orvessa-ov";
    o.PlayerName = "Steve";
    o.UUID = "069a79f4-44e9-4726-a5be-fca90e38aaf5";
    o.AccessToken = "a1f21ceeaab95adb242958711c60b9f0";
    o.ClientToken = "c0ffee";
    o.MemoryMB = 6144;
    o.JVMArgs = {"-XX:+UseZGC", "-Dorvessa.pack=1"};
    o.AuthlibJar = "/home/player/.orvessa-ov/authlib-injector/authlib-injector.jar";
    o.AuthURL = "https://auth.example.test/authlib-injector";
    o.ServerAddress = "play.example.test:25565";
    o.LauncherName = ovl::launch::kLauncherName;
    o.LauncherVersion = ovl::kLauncherVersion;
    auto cmd = ovl::launch::Build(o);
    if (!cmd) std::abort();
    sink = cmd->Args.size();
  };
  auto parseOnly = [&] {
    auto a = ovl::json::Parse(vanillaText);
    auto b = ovl::json::Parse(profileText);
    if (!a || !b) std::abort();
    sink = a->size() + b->size();
  };

  double v = microsPerCall(build);
  double w = microsPerCall(parseOnly);
  // The ratio is build time over parse time: 300 us against 200 us prints 1.50.
  std::printf(
      "{\"figure\": \"build-command\", \"value\": %.1f, \"unit\": \"us\", \"peer\": \"parse-only\", "
      "\"peer_value\": %.1f, \"ratio\": %.2f}\n",
      v, w, v / w);
  return 0;
}
