// Naming threads, so a debugger, a profiler or `top -H` shows what each one is for.
#pragma once

#include <string_view>

namespace hm_platform {

// Names the calling thread. The system keeps at most 15 bytes of the name; a longer name is cut.
// Naming is a courtesy: a failure is ignored.
void name_this_thread(std::string_view name);

}  // namespace hm_platform
