#include "platform/desktop.h"

#include <thread>

#include "platform/process.h"

namespace ovl::platform {

Result<void> OpenWithDesktop(const std::string& target) {
  auto p = Process::Start(SpawnOptions{.Program = "xdg-open", .Args = {target}, .NewProcessGroup = true});
  if (!p) return Fail(p.error());
  // Only reaps it: the opener hands over to the file manager or browser and ends on its own.
  std::thread([p = std::move(*p)]() mutable { (void)p.Wait(); }).detach();
  return {};
}

}  // namespace ovl::platform
