#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovl::platform {

void NameThisThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

void LowerThisThreadsPriority() {
  // The nice value is per thread on Linux; raising it needs no privilege. Best effort.
  pid_t tid = gettid();
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && nice < 5) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 5);
}

}  // namespace ovl::platform
