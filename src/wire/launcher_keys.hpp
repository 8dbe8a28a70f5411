// What a launcher program trusts, read from its executable without running it: every launcher
// program carries one record of the keys it was built to trust (launcher_keys_record.hpp), and
// this module finds it again. The publishing tool reads it to refuse signing a release whose
// launcher would not check the signature; a launcher reads it to refuse replacing itself with
// one that trusts none of its keys.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "wire/signature.hpp"

namespace hm_wire {

// The keys the program at `executable` was built to trust. The file is mapped, not read into
// memory, and searched for the record's mark; the first record whose checksum holds is the
// answer, and every other one found must say the same. A file without a record (a program built
// before records, or no launcher at all), or with only broken ones (cut short, a checksum that
// does not hold, more than 256 keys), trusts no key: the answer is an empty Trust.
// Fails with "reading {}" over the system's reason, "{} is not a file", or "{} holds two records
// of the keys it trusts, and they differ". Safe on any thread.
hm_core::Result<Trust> read_launcher_keys(const std::filesystem::path& executable);

// The bytes of the record a launcher built to trust `trust`'s keys carries, as the build makes
// it (at most 256 keys: more make bytes no reader takes for a record); for tools and tests that
// lay out launchers of their own.
std::string launcher_keys_record(const Trust& trust);

}  // namespace hm_wire
