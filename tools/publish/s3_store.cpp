#include "s3_store.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

#include "wire/origin_keys.hpp"

namespace hm_publish {
namespace {

// What a CDN in front of the bucket may keep, and for how long. A channel pointer moves with each
// publish, so a cache asks the store again each time (cheaply: the ETag answers "not modified").
// A signature may be written again (a release re-signed when keys rotate), so it is asked for
// again too. Everything else never changes once written: a blob is named by its content, a
// manifest and a download by a version that is published once.
std::string_view cache_control_for(std::string_view key) {
  if (hm_wire::is_pointer(key) || hm_wire::is_signature(key)) return "no-cache";
  // A lock is the tools' own, rewritten while it is held: no cache keeps it.
  if (key.starts_with("locks/")) return "no-store";
  return "public, max-age=31536000, immutable";
}

// From how many objects on a folder's listing is cheaper than asking for each.
constexpr std::size_t kListAbove = 64;

class S3Store final : public Store {
 public:
  S3Store(S3Settings settings, S3Address address, S3Tuning tuning)
      : address_(std::move(address)), client_(std::move(settings), std::move(tuning)) {}

  std::string name(std::string_view key) const override {
    return client_.name(address_.bucket, address_.key(key));
  }

  std::size_t parallel() const override { return 8; }

  hm_core::Result<std::optional<StoredObject>> stat(std::string_view key) const override {
    auto found = client_.head(address_.bucket, address_.key(key));
    if (found && *found) (*found)->key = std::string(key);
    return found;
  }

  hm_core::Result<std::optional<std::string>> read(std::string_view key) const override {
    return client_.get_text(address_.bucket, address_.key(key));
  }

  hm_core::Result<std::optional<Content>> hash(std::string_view key, std::uint64_t at_most,
                                               hm_wire::Chunking* chunking) const override {
    return client_.get_hash(address_.bucket, address_.key(key), at_most, chunking);
  }

  // One listing of each folder the objects are in instead of a request for each: a release of
  // thousands of files is looked at in a few pages of a thousand keys. Few objects are asked
  // about one by one, which costs less than listing a folder that holds many releases.
  hm_core::Result<std::vector<bool>> holding(const std::vector<Needed>& objects) const override {
    if (objects.size() < kListAbove) return Store::holding(objects);
    std::map<std::string, std::uint64_t, std::less<>> sizes;
    std::set<std::string> folders;
    for (const auto& object : objects) {
      folders.insert(object.key.substr(0, object.key.rfind('/') + 1));
    }
    for (const auto& folder : folders) {
      auto listed = list(folder);
      if (!listed) return std::unexpected(std::move(listed.error()));
      for (auto& object : *listed) sizes.emplace(std::move(object.key), object.size);
    }
    std::vector<bool> held;
    held.reserve(objects.size());
    for (const auto& object : objects) {
      const auto it = sizes.find(object.key);
      held.push_back(it != sizes.end() && it->second == object.content.size);
    }
    return held;
  }

  hm_core::Result<std::vector<StoredObject>> list(std::string_view prefix) const override {
    // Under a prefix of the store's own, only what is in its folder: "p/" and not "pq".
    auto listed = client_.list(address_.bucket, address_.key(prefix));
    if (!listed) return listed;
    const std::size_t strip = address_.prefix.empty() ? 0 : address_.prefix.size() + 1;
    for (auto& object : *listed) object.key.erase(0, strip);
    return listed;
  }

  hm_core::Result<void> put_file(std::string_view key, const std::filesystem::path& source,
                                 const Content& content, const BytesSent& sent) override {
    return client_.put_file(address_.bucket, address_.key(key), source, content, sent,
                            cache_control_for(key));
  }

  hm_core::Result<void> put_text(std::string_view key, std::string_view text) override {
    return client_.put_text(address_.bucket, address_.key(key), text,
                            key.ends_with(".json")                    ? "application/json"
                            : key.starts_with(hm_wire::kChunkIndexes) ? "application/octet-stream"
                                                                      : "",
                            cache_control_for(key));
  }

  hm_core::Result<void> remove(std::string_view key) override {
    return client_.remove(address_.bucket, address_.key(key));
  }

  hm_core::Result<std::vector<Unfinished>> unfinished(std::string_view prefix) const override {
    auto listed = client_.list_uploads(address_.bucket, address_.key(prefix));
    if (!listed) return listed;
    const std::size_t strip = address_.prefix.empty() ? 0 : address_.prefix.size() + 1;
    for (auto& upload : *listed) upload.key.erase(0, strip);
    return listed;
  }

  hm_core::Result<void> abort(const Unfinished& upload) override {
    return client_.abort_upload(address_.bucket, address_.key(upload.key), upload.id);
  }

 private:
  S3Address address_;
  S3Client client_;
};

// Anonymous requests: a client with no keys, and no bucket, so objects are {address}/{key}.
S3Settings web_settings(std::string address) {
  S3Settings settings;
  settings.endpoint = std::move(address);
  while (settings.endpoint.ends_with('/')) settings.endpoint.pop_back();
  return settings;
}

class WebStore final : public Store {
 public:
  WebStore(std::string address, S3Tuning tuning)
      : client_(web_settings(std::move(address)), std::move(tuning)) {}

  std::string name(std::string_view key) const override { return client_.name("", key); }
  bool writable() const override { return false; }
  std::size_t parallel() const override { return 8; }

  hm_core::Result<std::optional<StoredObject>> stat(std::string_view key) const override {
    return client_.head("", key);
  }
  hm_core::Result<std::optional<std::string>> read(std::string_view key) const override {
    return client_.get_text("", key);
  }
  hm_core::Result<std::optional<Content>> hash(std::string_view key, std::uint64_t at_most,
                                               hm_wire::Chunking* chunking) const override {
    return client_.get_hash("", key, at_most, chunking);
  }

  hm_core::Result<std::vector<StoredObject>> list(std::string_view prefix) const override {
    return hm_core::fail(fmt::format(
        "listing {}: a web address cannot be listed; give the origin's folder or bucket instead",
        name(prefix)));
  }

  hm_core::Result<void> put_file(std::string_view key, const std::filesystem::path&, const Content&,
                                 const BytesSent&) override {
    return read_only(key);
  }
  hm_core::Result<void> put_text(std::string_view key, std::string_view) override {
    return read_only(key);
  }
  hm_core::Result<void> remove(std::string_view key) override { return read_only(key); }

 private:
  hm_core::Result<void> read_only(std::string_view key) const {
    return hm_core::fail(fmt::format(
        "writing {}: a web address is read only; give the origin's folder or bucket to write to",
        name(key)));
  }

  S3Client client_;
};

}  // namespace

std::unique_ptr<Store> s3_store(S3Settings settings, S3Address address, S3Tuning tuning) {
  return std::make_unique<S3Store>(std::move(settings), std::move(address), std::move(tuning));
}

std::unique_ptr<Store> web_store(std::string address, S3Tuning tuning) {
  return std::make_unique<WebStore>(std::move(address), std::move(tuning));
}

}  // namespace hm_publish
