// Reading the install record with a hook on its "files" array: what the survey needs to sweep
// a record's files while the record is still being read (survey.cpp). Not for other callers.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"
#include "wire/json.hpp"

namespace hm_update::detail {

// What travels with the origin, as the engine names it.
using hm_wire::FileEntry;
namespace json = hm_wire::json;

// What a reader of the "files" array may do besides storing them: reserve room up front (told the
// whole record text's length), hear of each entry once it is in place, and see the entries once
// more when the array has been read (or has failed to be), before they move or go.
struct FilesHook {
  json::FunctionRef<void(std::vector<FileEntry>&, std::size_t)> before;
  json::FunctionRef<void()> stored;
  json::FunctionRef<void(const std::vector<FileEntry>&)> after;
};

// The record in the data root, read where it stands, or nullopt when there is none: exactly
// Installed::read, with `hook` (when not null) told of the files as they are read.
hm_core::Result<std::optional<Installed>> read_record(const InstallLayout& layout,
                                                      const FilesHook* hook);

}  // namespace hm_update::detail
