// Where a program keeps data meant to be read from its executable file without running it: a
// section of its own, kept by the compiler and the linker though nothing in the program refers to
// it. The section's name follows the executable format's rules (ELF here, Mach-O on macOS).
#pragma once

#if defined(__APPLE__)
#define HM_TRUSTED_KEYS_SECTION __attribute__((used, section("__DATA,__hm_keys")))
#else
#define HM_TRUSTED_KEYS_SECTION __attribute__((used, section(".hm_trusted_keys")))
#endif
