/*
 * Turns each release value into a JSON string by assigning its text to the node. nlohmann finds
 * these overloads by argument-dependent lookup, so each has to stay in the namespace of the type
 * it takes.
 */
#include "wire/json_write.hpp"

namespace hm_core {
void to_json(nlohmann::ordered_json& json, const Version& version) { json = version.to_string(); }
void to_json(nlohmann::ordered_json& json, Platform platform) { json = to_string(platform); }
}  // namespace hm_core

namespace hm_wire {
void to_json(nlohmann::ordered_json& json, Channel channel) { json = to_string(channel); }
void to_json(nlohmann::ordered_json& json, const Digest& digest) { json = digest.to_string(); }
void to_json(nlohmann::ordered_json& json, const RelativePath& path) { json = path.str(); }
void to_json(nlohmann::ordered_json& json, const BootstrapName& name) { json = name.str(); }
void to_json(nlohmann::ordered_json& json, const Timestamp& time) { json = time.to_string(); }
}  // namespace hm_wire
