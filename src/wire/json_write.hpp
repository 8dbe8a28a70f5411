// The JSON forms of the release values for writing with nlohmann::ordered_json: each value
// converts to the JSON string of its text (`json["version"] = version;`), so a record's keys keep
// the order they are written in and every value reads back through its own grammar.
#pragma once

#include <nlohmann/json.hpp>

#include "core/platform.hpp"
#include "core/version.hpp"
#include "wire/bootstrap_name.hpp"
#include "wire/channel.hpp"
#include "wire/digest.hpp"
#include "wire/relative_path.hpp"
#include "wire/timestamp.hpp"

namespace hm_core {
void to_json(nlohmann::ordered_json& json, const Version& version);
void to_json(nlohmann::ordered_json& json, Platform platform);
}  // namespace hm_core

namespace hm_wire {
void to_json(nlohmann::ordered_json& json, Channel channel);
void to_json(nlohmann::ordered_json& json, const Digest& digest);
void to_json(nlohmann::ordered_json& json, const RelativePath& path);
void to_json(nlohmann::ordered_json& json, const BootstrapName& name);
void to_json(nlohmann::ordered_json& json, const Timestamp& time);
}  // namespace hm_wire
