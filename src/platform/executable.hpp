// The running executable's questions moved to this_process.hpp; this name stays for the callers
// outside src/ that still include it.
#pragma once

#include "platform/this_process.hpp"
