// ovl-testworld [FOLDER]: starts the local test world in FOLDER (a temporary one when none is given),
// prints the endpoints file's path as its first line, and stays up until SIGINT or SIGTERM arrives or
// standard input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "world/world.h"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: ovl-testworld [FOLDER]\n");
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and sigwait gets them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ovl::testbed::WorldOptions o;
  if (argc == 2) o.Scratch = argv[1];
  ovl::testbed::World world(o);
  std::printf("%s\n", world.EndpointsFile().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "ovl-testworld: login server %s, accounts:\n", world.Login().RootURL().c_str());
  for (const auto& a : ovl::testbed::LoginSide::BuiltInAccounts()) {
    std::string names;
    for (const auto& p : a.Profiles) names += (names.empty() ? "" : ", ") + p.Name;
    std::fprintf(stderr, "  %s / %s  (%s)\n", a.Username.c_str(), a.Password.c_str(),
                 names.empty() ? "no profile" : names.c_str());
  }

  // The end of standard input (the parent went away) stops the world like a signal.
  std::thread([] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "ovl-testworld: stopping (signal %d)\n", sig);
  return 0;
}
