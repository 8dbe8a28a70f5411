// The quick survey of a recorded install: what is at each path a record names, file types and
// sizes only, never contents. A start reads its record and surveys it in one go
// (`Installed::read_and_sweep`); the difference plan surveys a record it already has
// (`Installed::sweep`). Both are members of `Installed` (state.hpp), the record they look at;
// their answers are declared here, so a caller includes this header to take them.
#pragma once

#include <vector>

#include "update/state.hpp"

namespace hm_update {

// What the survey saw at one recorded path.
struct Found {
  bool present = false;     // a regular file is there (symbolic links followed)
  bool right_size = false;  // present, and as long as recorded

  friend bool operator==(const Found&, const Found&) = default;
};

// A record beside what the quick survey found of its files.
struct SweptRecord {
  Installed record;
  std::vector<Found> found;  // one per recorded file, in the record's order
};

// Installed::sweep(record, layout): one Found per recorded file, in the record's order, checked
// in parallel on the process-wide pool. Never fails: a status that cannot be read counts as not
// present.
//
// Installed::read_and_sweep(layout): `Installed::read` and `sweep` together, the files swept on
// other threads while the record is still being read: what a start does first, and most of its
// time. The same answers and failures (nullopt for no "install.json").

}  // namespace hm_update
