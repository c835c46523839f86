#include "platform/desktop.h"

#include <future>
#include <memory>
#include <thread>

#include "base/format.h"
#include "platform/process.h"

namespace ovl::platform {

Result<void> OpenWithDesktop(const std::string& target) {
  auto p = Process::Start(SpawnOptions{.Program = "xdg-open", .Args = {target}, .NewProcessGroup = true});
  if (!p) return Fail(p.error());
  // Only reaps it: the opener hands over to the file manager or browser and ends on its own.
  std::thread([p = std::move(*p)]() mutable { (void)p.Wait(); }).detach();
  return {};
}

Result<void> OpenWithDesktopChecked(const std::string& target, std::chrono::milliseconds settle) {
  auto p = Process::Start(SpawnOptions{.Program = "xdg-open", .Args = {target}, .NewProcessGroup = true});
  if (!p) return Fail(p.error());
  auto ended = std::make_shared<std::promise<Result<ExitStatus>>>();
  auto status = ended->get_future();
  // The waiter owns the child: an opener that outlasts settle is still reaped.
  std::thread([p = std::move(*p), ended]() mutable { ended->set_value(p.Wait()); }).detach();
  if (status.wait_for(settle) != std::future_status::ready) return {};
  auto st = status.get();
  if (!st) return Fail(st.error());
  if (st->Success()) return {};
  // xdg-open's exit code 3: no program on this desktop can show the target.
  if (st->Code == 3) return Fail(Errorf("No program was found to open %s; open it with your file manager.", target));
  return Fail(Errorf("%s could not be opened (xdg-open: %s).", target, st->String()));
}

}  // namespace ovl::platform
