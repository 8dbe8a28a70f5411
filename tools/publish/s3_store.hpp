// Stores over the network: a bucket of an S3-compatible object store, written and read through
// S3Client, and an origin's web address, read only, as anyone reads it.
#pragma once

#include <memory>
#include <string>

#include "s3.hpp"
#include "store.hpp"

namespace hm_publish {

// A store over the objects under `address` in its bucket: key k is the object
// "{prefix}/{k}", named "s3://bucket/prefix/k". Documents (".json" keys) are written with the
// content type application/json. Objects are plain objects of the bucket: a release origin's
// bucket makes them readable by anyone. Eight transfers at once. Cannot fail: a missing bucket
// or wrong keys show on the first request.
std::unique_ptr<Store> s3_store(S3Settings settings, S3Address address, S3Tuning tuning = {});

// A store that reads the origin at the http(s) `address` (trailing slashes dropped) as anyone
// does: unsigned GET and HEAD of "{address}/{key}", redirects followed (from https to https
// only). It cannot be written (`writable()` is false; writes fail saying so), nor listed, which
// plain HTTP cannot do. Cannot fail.
std::unique_ptr<Store> web_store(std::string address, S3Tuning tuning = {});

}  // namespace hm_publish
