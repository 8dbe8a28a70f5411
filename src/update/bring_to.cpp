#include "update/bring_to.hpp"

#include <utility>

#include "platform/files.hpp"
#include "update/apply.hpp"

namespace hm_update {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;

Result<Brought> bring_to(const download::BlobSource& source, const Release& release,
                         Channel channel, const difference::Plan& plan, const InstallLayout& layout,
                         const Standing& standing, Progress& progress) {
  const bool changes = !plan.fetch.empty() || !plan.remove.empty();
  Brought brought;
  if (changes || plan.launcher) {
    auto installed = apply::install(source, release, channel, plan, layout, progress);
    if (!installed) return fail(std::move(installed.error()));
    brought = Brought{.launcher = std::move(*installed), .changed = true};
  }
  if (changes) return brought;

  // With nothing placed or removed the apply leaves the records alone. Settled before any
  // relaunch, which reads the record; and only when there is something to settle, so a right
  // install's record is left as it is.
  const bool recorded = plan.launcher.has_value();  // the apply has just written the record
  const Installed* record = standing.record;
  const bool settled =
      !standing.pending && standing.runnable && record != nullptr && record->game == release.game &&
      (recorded ||
       (record->describes(release, channel) && !hm_platform::files().status(layout.staging())));
  if (!settled) {
    if (auto settling = apply::settle(release, channel, layout); !settling) {
      return fail(std::move(settling.error()));
    }
    brought.changed = true;
  }
  return brought;
}

}  // namespace hm_update
