// A client of S3-compatible object storage over libcurl: path-style addresses
// ({endpoint}/{bucket}/{key}), every request signed with AWS Signature Version 4.
//
//   S3Address   "s3://BUCKET[/PREFIX]", where a release origin's objects go
//   S3Settings  the endpoint, keys and region, from the --endpoint option and the AWS_* variables
//   S3Client    HEAD, GET (text, or streamed through SHA-256), PUT (text, or a file streamed from
//               the disk; multipart above a threshold), ListObjectsV2 and DELETE, and the
//               unfinished multipart uploads listed and aborted
//
// Every request is retried up to 4 attempts, 0.5 s, 1 s and 2 s apart, when its failure may pass
// (statuses 408, 429 and 500 and above, connections that fail or break, time-outs); anything
// else fails at once. Errors name the request and the object, "PUT s3://bucket/key", then "after
// {n} attempts" when there were more than one, then the store's answer: "the store answered 403
// SignatureDoesNotMatch (…)", or curl's reason.
//
// A payload is signed with its own SHA-256, so the store refuses bytes that are not the ones that
// were hashed (400 BadDigest): a source file that changed after the caller hashed it is never
// stored. The secret key is used for signing alone, never logged or shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store.hpp"

namespace hm_publish {

struct S3Agent;

// Where in a bucket an origin's objects go.
struct S3Address {
  std::string bucket;
  std::string prefix;  // without a leading or trailing "/"; empty: the bucket's root

  // Parses "s3://BUCKET" or "s3://BUCKET/PREFIX" (slashes around the prefix are dropped). The
  // bucket is 3 to 63 lowercase letters, digits, dots and hyphens, beginning and ending with a
  // letter or digit, with no two dots together and not an IP address. Fails naming the text.
  static hm_core::Result<S3Address> parse(std::string_view text);

  // The bucket's key of the origin's `key`: the prefix, "/" and `key` (`key` alone without one).
  std::string key(std::string_view key) const;
  // "s3://bucket/prefix".
  std::string to_string() const;

  friend bool operator==(const S3Address&, const S3Address&) = default;
};

// How to reach and sign for the store.
struct S3Settings {
  std::string endpoint;  // http(s) address without trailing slashes
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> session_token;  // sent as x-amz-security-token
  std::string region;

  // `endpoint` (the --endpoint option) or else AWS_ENDPOINT_URL; AWS_ACCESS_KEY_ID and
  // AWS_SECRET_ACCESS_KEY; AWS_SESSION_TOKEN when set; AWS_REGION, else AWS_DEFAULT_REGION, else
  // us-east-1. A variable set to nothing counts as not set. Fails when there is no endpoint, when
  // it is no http(s) address, or when a key is missing; no message shows the secret.
  static hm_core::Result<S3Settings> from_environment(std::optional<std::string> endpoint);
};

// What a client may be tuned in, for tests above all.
struct S3Tuning {
  // Waits out the delay before a retry; the default sleeps it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Files larger than this go up in parts; single PUTs stop at 5 GiB, so it is capped there.
  std::uint64_t multipart_threshold = 64ull << 20;
  // The size of each part but the last (at least 5 MiB, as S3 asks; grown so that a file needs
  // no more than 10,000 parts).
  std::uint64_t part_size = 64ull << 20;
  // Keys asked for in one page of a listing (S3 gives at most 1000).
  int max_keys = 1000;
  // An attempt that moves less than 100 bytes a second for this long is given up (and retried).
  std::chrono::seconds stall{30};
};

// A client of one store. Safe to use from many threads at once: it keeps a pool of HTTP handles,
// each holding its connection open for reuse, and shares DNS answers and TLS sessions between
// them. A client built with no access key sends its requests unsigned (anyone's reads); with an
// empty bucket its objects are at {endpoint}/{key}, and it names them so: for reading an origin
// at a web address.
class S3Client {
 public:
  // Takes its settings once, here; cannot fail. Proxies come from the first of ALL_PROXY,
  // all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set, hosts in NO_PROXY
  // and no_proxy reached directly; certificates are checked against the system's roots, or the
  // authorities in SSL_CERT_FILE when it is set.
  explicit S3Client(S3Settings settings, S3Tuning tuning = {});
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // "s3://bucket/key" (or "{endpoint}/{key}" with an empty bucket).
  std::string name(std::string_view bucket, std::string_view key) const;

  // The object's size and time (HEAD), or nullopt when there is none. A missing bucket is an
  // error, not a missing object.
  hm_core::Result<std::optional<StoredObject>> head(std::string_view bucket,
                                                    std::string_view key) const;

  // The object's bytes (at most 32 MiB, else an error), or nullopt when there is none.
  hm_core::Result<std::optional<std::string>> get_text(std::string_view bucket,
                                                       std::string_view key) const;

  // The SHA-256 and size of the object's bytes, streamed (never held whole), or nullopt when
  // there is none. The body is read up to one byte more than `at_most`, and no further; with
  // `chunking`, it is cut into chunks too (an attempt that is retried starts it over).
  hm_core::Result<std::optional<Content>> get_hash(std::string_view bucket, std::string_view key,
                                                   std::uint64_t at_most = Store::kWhole,
                                                   hm_wire::Chunking* chunking = nullptr) const;

  // Every object whose key starts with `prefix`, in key order, page after page (ListObjectsV2).
  hm_core::Result<std::vector<StoredObject>> list(std::string_view bucket,
                                                  std::string_view prefix) const;

  // Stores `text` at `key` in one PUT, with `content_type` and `cache_control` (the
  // Cache-Control a CDN in front of the store keeps to) when they are not empty.
  hm_core::Result<void> put_text(std::string_view bucket, std::string_view key,
                                 std::string_view text, std::string_view content_type,
                                 std::string_view cache_control = {}) const;

  // Stores the file `source`, which the caller read as `content`, at `key`: streamed from the
  // disk in one PUT signed with content.digest, or above the multipart threshold in parts sent
  // one after another, each signed with its own SHA-256, the whole checked against `content`
  // before the upload is completed (and aborted on any failure). A source that no longer reads
  // as `content` fails with "{source} has changed since it was read as {size} bytes hashing to
  // {digest}" and is not stored. `sent` (may be empty) is told the bytes as they go. The object
  // carries `cache_control` as its Cache-Control when it is not empty.
  hm_core::Result<void> put_file(std::string_view bucket, std::string_view key,
                                 const std::filesystem::path& source, const Content& content,
                                 const BytesSent& sent, std::string_view cache_control = {}) const;

  // Deletes the object; one that is not there is no error.
  hm_core::Result<void> remove(std::string_view bucket, std::string_view key) const;

  // The multipart uploads begun under `prefix` and neither completed nor aborted, in key order,
  // page after page (ListMultipartUploads).
  hm_core::Result<std::vector<Unfinished>> list_uploads(std::string_view bucket,
                                                        std::string_view prefix) const;

  // Aborts the multipart upload `id` of `key`, and the store drops its parts; one that is gone
  // already is no error.
  hm_core::Result<void> abort_upload(std::string_view bucket, std::string_view key,
                                     std::string_view id) const;

 private:
  S3Settings settings_;
  S3Tuning tuning_;
  std::unique_ptr<S3Agent> agent_;
};

}  // namespace hm_publish
