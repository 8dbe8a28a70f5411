#!/usr/bin/env bash
# scripts/object-store, checked only with clients that know nothing of it: curl signing with
# SigV4 (what the publishing tool sends through libcurl) and Debian's awscli. A store starts in a
# temporary folder; objects go in, are read back signed and anonymously at the public address,
# listed and deleted; a multipart upload is read back whole; a second start over the first
# leaves none of the first behind; the store goes when its owner does; and nothing outlives it.
#
#   tests/object_store_test.sh        # prints each check; the status is 0 when all pass
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
script=$here/scripts/object-store
aws=/usr/bin/aws  # Debian's: a newer one earlier on PATH may sign differently

work=$(mktemp -d /tmp/object-store-test.XXXXXX)
dir=$work/store
failures=0
cleanup() {
  "$script" stop --dir "$dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # what expected actual
  if [ "$2" == "$3" ]; then echo "ok: $1"; else fail "$1"$'\n'"  expected: $2"$'\n'"  actual:   $3"; fi
}

# The processes a store's folder records as running.
recorded() {  # dir
  local file pid
  for file in "$1"/run/*.pid; do
    [ -f "$file" ] && read -r pid _ <"$file" && echo "$pid"
  done
}
# Those of the given processes that still run (an ended one not yet reaped has ended).
running() {  # pids...
  local pid state
  for pid in "$@"; do
    state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && echo "$pid"
  done
}
# Any process whose command line names the folder: the Swift servers are started with their
# configuration's path.
naming() {  # dir
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' 2>/dev/null <"$cmdline" | grep -qF "$1/" && echo "${cmdline//[^0-9]/}"
  done
  true
}

# --- start, and what it writes
# Microseconds since the epoch, in bash alone (EPOCHREALTIME with its decimal point taken out).
micros() { echo "${EPOCHREALTIME/[.,]/}"; }
started=$(micros)
if ! "$script" start --dir "$dir" --owner $$ >"$work/start.out" 2>&1; then
  cat "$work/start.out"
  echo "FAIL: the store did not start"
  exit 1
fi
tenths=$((($(micros) - started) / 100000))
echo "start took $((tenths / 10)).$((tenths % 10)) s"
# shellcheck disable=SC1091
. "$dir/store.env"
port=${AWS_ENDPOINT_URL##*:}
expect "store.env names the store" \
  "AWS_ENDPOINT_URL=http://127.0.0.1:$port
AWS_ACCESS_KEY_ID=hollowmere:publisher
AWS_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY
AWS_REGION=us-east-1
HM_BUCKET=hollowmere
HM_PUBLIC_ORIGIN=http://127.0.0.1:$port/v1/AUTH_hollowmere/hollowmere" "$(cat "$dir/store.env")"
expect "the secret is a fresh 128-bit one" 32 "$(printf %s "$AWS_SECRET_ACCESS_KEY" | tr -cd 0-9a-f | wc -c)"
expect "start prints it" \
  "endpoint: $AWS_ENDPOINT_URL (region us-east-1, path-style)
bucket:   hollowmere
key:      AWS_ACCESS_KEY_ID=hollowmere:publisher AWS_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY
public:   $HM_PUBLIC_ORIGIN
all of it: $dir/store.env" "$(cat "$work/start.out")"

# --- single objects through signed requests, read back by anyone at the public address
bucket_url=$AWS_ENDPOINT_URL/$HM_BUCKET
empty_hash=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
s3() {  # payload-hash curl-arguments...: status and body
  local hash=$1
  shift
  curl -s --aws-sigv4 aws:amz:us-east-1:s3 --netrc-file "$dir/netrc" \
    -H "x-amz-content-sha256: $hash" -w '\n%{http_code}' "$@"
}
printf 'Hollowmere release manifest\n' >"$work/manifest.json"
head -c 70000 /dev/urandom >"$work/chunk.pak"
# Keys a release uses: folders, and characters SigV4 encodes (space, plus) or keeps (tilde).
keys=("releases/stable/manifest.json" "blobs/ab/chunk 01+x~y.pak")
files=("$work/manifest.json" "$work/chunk.pak")
for i in "${!keys[@]}"; do
  key=${keys[$i]} file=${files[$i]}
  path=$(printf %s "$key" | sed 's/ /%20/g; s/+/%2B/g')
  hash=$(sha256sum <"$file" | cut -c1-64)
  expect "PUT $key, its payload's hash signed" 200 \
    "$(s3 "$hash" -o /dev/null -T "$file" "$bucket_url/$path" | tail -n 1)"
  s3 "$empty_hash" -o "$work/got" "$bucket_url/$path" >"$work/status"
  expect "GET $key, signed" "$(sha256sum <"$file")" "$(sha256sum <"$work/got")"
  expect "HEAD $key tells its size" "$(stat -c %s "$file")" \
    "$(s3 UNSIGNED-PAYLOAD -I "$bucket_url/$path" | tr -d '\r' | sed -n 's/^Content-Length: //p')"
  curl -s -o "$work/got" "$HM_PUBLIC_ORIGIN/$path"
  expect "GET $key anonymously at the public address" "$(sha256sum <"$file")" "$(sha256sum <"$work/got")"
done

# --- listing: ListObjectsV2 under a prefix (query values go encoded, as SigV4 signs them)
list() {  # encoded-prefix: the keys, one a line
  s3 UNSIGNED-PAYLOAD "$bucket_url?list-type=2&prefix=$1" | head -n -1 |
    grep -o '<Key>[^<]*</Key>' | sed 's/<[^>]*>//g'
}
expect "listing everything" "blobs/ab/chunk 01+x~y.pak
releases/stable/manifest.json" "$(list '')"
expect "listing a folder" "releases/stable/manifest.json" "$(list releases%2Fstable%2F)"
expect "listing a prefix with a plus" "blobs/ab/chunk 01+x~y.pak" "$(list blobs%2Fab%2Fchunk%2001%2B)"
expect "listing a prefix nothing has" "" "$(list nothing%2F)"

# --- what is refused: writing without a signature, a wrong secret, a wrong payload hash
expect "an anonymous PUT at the public address is refused" 401 \
  "$(curl -s -o /dev/null -w '%{http_code}' -T "$work/manifest.json" "$HM_PUBLIC_ORIGIN/intruder.json")"
wrong=$(curl -s --aws-sigv4 aws:amz:us-east-1:s3 -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
  -w '\n%{http_code}' "http://hollowmere%3Apublisher:0000@127.0.0.1:$port/$HM_BUCKET/${keys[0]}")
expect "a wrong secret is refused" "SignatureDoesNotMatch 403" \
  "$(printf %s "$wrong" | grep -o '<Code>[^<]*' | cut -c7-) $(printf %s "$wrong" | tail -n 1)"
bad=$(s3 "$empty_hash" -T "$work/manifest.json" "$bucket_url/releases/stable/bad.json")
expect "a payload unlike its signed hash is refused" "BadDigest 400" \
  "$(printf %s "$bad" | grep -o '<Code>[^<]*' | cut -c7-) $(printf %s "$bad" | tail -n 1)"
expect "and is not stored" "releases/stable/manifest.json" "$(list releases%2Fstable%2F)"

# --- a multipart upload by awscli, read back whole, signed and anonymously
head -c 20000000 /dev/urandom >"$work/big.pak"
printf '[default]\ns3 =\n  multipart_threshold = 5MB\n  multipart_chunksize = 5MB\n' >"$work/aws.cfg"
: >"$work/aws.credentials"
awscli() {
  AWS_CONFIG_FILE=$work/aws.cfg AWS_SHARED_CREDENTIALS_FILE=$work/aws.credentials \
    AWS_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY \
    AWS_REGION=$AWS_REGION "$aws" --endpoint-url "$AWS_ENDPOINT_URL" "$@"
}
awscli s3 cp --no-progress "$work/big.pak" "s3://$HM_BUCKET/blobs/big.pak" >"$work/aws.out" 2>&1 ||
  fail "aws s3 cp: $(cat "$work/aws.out")"
# A multipart object's ETag ends in the number of its parts.
expect "the upload went in four parts" 4 \
  "$(awscli s3api head-object --bucket "$HM_BUCKET" --key blobs/big.pak --query ETag --output text |
    sed -n 's/^".*-\([0-9]*\)"$/\1/p')"
s3 "$empty_hash" -o "$work/got" "$bucket_url/blobs/big.pak" >/dev/null
expect "the multipart object read back signed" "$(sha256sum <"$work/big.pak")" "$(sha256sum <"$work/got")"
curl -s -o "$work/got" "$HM_PUBLIC_ORIGIN/blobs/big.pak"
expect "the multipart object read back anonymously" "$(sha256sum <"$work/big.pak")" "$(sha256sum <"$work/got")"
expect "awscli lists what curl wrote" "blobs/ab/chunk 01+x~y.pak
blobs/big.pak
releases/stable/manifest.json" \
  "$(awscli s3api list-objects-v2 --bucket "$HM_BUCKET" --query 'Contents[].Key' --output text | tr '\t' '\n')"

# --- delete
expect "DELETE ${keys[0]}" 204 \
  "$(s3 "$empty_hash" -o /dev/null -X DELETE "$bucket_url/${keys[0]}" | tail -n 1)"
expect "is gone for signed readers" 404 "$(s3 "$empty_hash" -o /dev/null "$bucket_url/${keys[0]}" | tail -n 1)"
expect "and for anyone" 404 "$(curl -s -o /dev/null -w '%{http_code}' "$HM_PUBLIC_ORIGIN/${keys[0]}")"

# --- a second start over a running store: the first one's processes go, the new ones serve
first=$(recorded "$dir")
# An owner that goes when this test does, however it ends.
(while kill -0 $$ 2>/dev/null; do sleep 0.2; done) &
owner=$!
"$script" start --dir "$dir" --owner "$owner" >"$work/start.out" 2>&1 || fail "restart: $(cat "$work/start.out")"
# shellcheck disable=SC2086
expect "a second start leaves none of the first store running" "" "$(running $first)"
# shellcheck disable=SC1091
. "$dir/store.env"
expect "the second store serves a fresh bucket" "" "$(list '')"
second=$(recorded "$dir")
expect "the second store runs five processes and a watcher" 6 "$(echo "$second" | wc -l)"

# --- the store goes with its owner
kill "$owner"
wait "$owner" 2>/dev/null
for _ in $(seq 100); do
  # shellcheck disable=SC2086
  [ -z "$(running $second)" ] && break
  sleep 0.1
done
# shellcheck disable=SC2086
expect "once its owner is gone no process of the store runs" "" "$(running $second)"
expect "nor any naming its folder" "" "$(naming "$dir")"
expect "stop then finds nothing to stop" "" "$("$script" stop --dir "$dir" 2>&1)"

# --- a start on a port asked for, which another start cannot take; then a stop: nothing left
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$script" start --dir "$dir" --port "$port" >"$work/start.out" 2>&1 ||
  fail "start on port $port: $(cat "$work/start.out")"
expect "the store serves on the port asked for" "AWS_ENDPOINT_URL=http://127.0.0.1:$port" \
  "$(grep AWS_ENDPOINT_URL "$dir/store.env")"
third=$(recorded "$dir")
expect "another store cannot have that port" "object-store: port $port on 127.0.0.1 is in use" \
  "$("$script" start --dir "$work/store2" --port "$port" 2>&1)"
expect "nor one a bad port" "object-store: --port 65536 is not a port number" \
  "$("$script" start --dir "$work/store2" --port 65536 2>&1)"
# shellcheck disable=SC2086
expect "and the first store runs on" "$third" "$(running $third)"
expect "stop says so" "object-store: stopped the store in $dir" "$("$script" stop --dir "$dir" 2>&1)"
# shellcheck disable=SC2086
expect "after stop no process of the store runs" "" "$(running $third)"
expect "nor any naming its folder" "" "$(naming "$dir")"

# --- a folder holding other things is left alone
mkdir -p "$work/other"
printf 'keep me\n' >"$work/other/notes.txt"
expect "start refuses a folder holding other files" \
  "object-store: $work/other holds other files; give an empty or new --dir" \
  "$("$script" start --dir "$work/other" 2>&1)"
expect "and leaves them as they were" "keep me" "$(cat "$work/other/notes.txt")"

if ((failures)); then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
