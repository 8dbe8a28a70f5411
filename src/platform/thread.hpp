// Naming threads, so a debugger, a profiler or `top -H` shows what each one is for; and how many
// processors the calling thread may run on, to size a group of workers.
#pragma once

#include <string_view>

namespace hm_platform {

// Names the calling thread. The system keeps at most 15 bytes of the name; a longer name is cut.
// Naming is a courtesy: a failure is ignored.
void name_this_thread(std::string_view name);

// The processors the calling thread may run on: its affinity, which a container, a scheduler
// policy or `taskset` can hold below the machine's count. At least 1; the machine's count when the
// system does not say.
unsigned usable_processors();

}  // namespace hm_platform
