// Asking the system for memory ahead of its use.
#pragma once

#include <cstddef>

namespace hm_platform {

// Has the system back every whole page of `memory` now, in one go, rather than one fault per page
// as it is first written: for a large buffer about to be filled, on machines where a fault is
// dear. Only a hint; a system that cannot do it leaves the memory as it was.
void fill_in_pages(char* memory, std::size_t size);

}  // namespace hm_platform
