// Sections: the origin through the client, planning the ranges, the seeds, preparing (indexes,
// the scan, the plan of each blob), assembling a part (clones, pieces and their helpers, the
// check), falling back, the source for a release.
#include "update/chunk_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <execution>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/thread.hpp"
#include "wire/origin_keys.hpp"

namespace hm_update::download {
namespace {

namespace fs = std::filesystem;
using hm_core::Error;
using hm_core::fail;
using hm_core::Result;
using hm_platform::File;
using hm_platform::files;
using hm_platform::Kind;
using hm_wire::ChunkHash;
using hm_wire::ChunkIndex;

constexpr std::string_view kTarget = "hm_update::apply";

// Indexes are documents: the manifest's time-outs.
constexpr std::chrono::seconds kIndexConnect{15};
constexpr std::chrono::seconds kIndexWhole{30};

// What a seed is read in, beyond the largest chunk: enough that a cut rarely waits for a read.
constexpr std::size_t kScanBlock = 1024 * 1024;

struct ChunkHashOf {
  std::size_t operator()(const ChunkHash& hash) const {
    std::size_t value;
    std::memcpy(&value, hash.data(), sizeof value);
    return value;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The origin through the client

Result<std::optional<std::string>> ReaderChunkOrigin::index(const Digest& blob) const {
  return reader_.get_bytes(hm_wire::chunk_index_key(blob), kIndexConnect, kIndexWhole);
}

Result<RangeAnswered> ReaderChunkOrigin::range(const Blob& blob, std::uint64_t offset,
                                               std::uint64_t length, const PartWrite& write,
                                               Progress& progress) const {
  struct Sink final : RangeSink {
    const PartWrite& to;
    explicit Sink(const PartWrite& part) : to(part) {}
    Result<void> write(std::uint64_t at, std::string_view bytes) override { return to(at, bytes); }
  } sink(write);
  auto answer = reader_.fetch_range(blob.digest, blob.size, offset, length, sink, progress);
  if (!answer) return fail(std::move(answer.error()));
  return *answer == RangeAnswer::whole ? RangeAnswered::whole : RangeAnswered::range;
}

// ---------------------------------------------------------------------------------------------
// Planning the ranges

std::vector<Stretch> ranges_to_fetch(std::span<const Stretch> needed, std::uint64_t gap,
                                     std::uint64_t piece) {
  std::vector<Stretch> merged;
  for (const auto& stretch : needed) {
    if (stretch.length == 0) continue;
    if (!merged.empty()) {
      auto& last = merged.back();
      const std::uint64_t end = last.offset + last.length;
      if (stretch.offset >= end && stretch.offset - end <= gap) {
        last.length = stretch.offset + stretch.length - last.offset;
        continue;
      }
    }
    merged.push_back(stretch);
  }
  if (piece == 0) return merged;
  std::vector<Stretch> pieces;
  for (const auto& stretch : merged) {
    // Even pieces: a 9 MiB range is two of 4.5, not 8 and 1.
    const std::uint64_t count = (stretch.length + piece - 1) / piece;
    const std::uint64_t each = (stretch.length + count - 1) / count;
    for (std::uint64_t at = 0; at < stretch.length; at += each) {
      pieces.push_back(Stretch{stretch.offset + at, std::min(each, stretch.length - at)});
    }
  }
  return pieces;
}

// ---------------------------------------------------------------------------------------------
// The seeds

ChunkRoad chunk_road(const hm_wire::ChunkIndexes& indexes, const difference::Plan& plan,
                     const InstallLayout& layout) {
  ChunkRoad road{.indexes = indexes};
  std::set<RelativePath> paths;
  for (const auto& file : plan.fetch) {
    paths.insert(file.path);
    road.contents.insert(file.sha256);
  }
  paths.insert(plan.remove.begin(), plan.remove.end());
  road.seeds.reserve(paths.size());
  for (const auto& path : paths) road.seeds.push_back(path.to_native(layout.root));
  return road;
}

// ---------------------------------------------------------------------------------------------
// The source's state

namespace {

// Where a chunk was found on this machine.
struct Found {
  std::uint32_t seed;  // index into the scanned seeds
  std::uint64_t offset;
};

// A run of chunks to clone from one seed.
struct Clone {
  std::uint32_t seed;
  std::uint64_t from;
  std::uint64_t to;
  std::uint64_t length;
};

// What one blob is made of, learnt in prepare.
struct Assembly {
  ChunkIndex index;
  std::vector<std::uint64_t> offsets;  // of each chunk
  std::vector<char> in_part;           // chunk checked in the part a killed run left
  std::vector<Clone> clones;
  std::vector<Stretch> pieces;  // to fetch, in order
  std::uint64_t planned = 0;    // bytes of `pieces`
};

// A blob being assembled: its pieces, which helpers may take.
struct Work {
  const Blob* blob;
  const Assembly* assembly;
  fs::path part;
  std::size_t next = 0;     // the next piece to take
  std::size_t running = 0;  // pieces being fetched
  bool stop = false;        // no piece more: failed, or the blob came whole
  bool came_whole = false;
  // The origin has answered one of its ranges with those bytes. Until then no helper takes a
  // piece: an origin that answers a range with the whole blob would send it once per piece.
  bool ranges_served = false;
  std::optional<Error> failure;
  std::atomic<std::uint64_t> fetched{0};  // bytes of pieces fetched
};

}  // namespace

struct ChunkSource::State {
  ChunkRoad road;

  // Set by prepare, read only after.
  std::map<Digest, Assembly> assemblies;
  std::vector<fs::path> scanned;  // the seeds that held a wanted chunk, by Found::seed

  // Blobs under way, for the helpers.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Work*> under_way;
};

ChunkSource::ChunkSource(const ChunkOrigin& origin, const BlobSource& whole, ChunkRoad road)
    : origin_(origin), whole_(whole), state_(std::make_unique<State>()) {
  state_->road = std::move(road);
}

ChunkSource::~ChunkSource() = default;

bool ChunkSource::resumes(const Blob& blob) const {
  const auto& road = state_->road;
  return blob.size > 0 && blob.size >= road.indexes.smallest && road.contents.contains(blob.digest);
}

// ---------------------------------------------------------------------------------------------
// Preparing

namespace {

void log_whole(const Digest& digest, std::string_view why) {
  hm_core::log::warn(kTarget, "{} is downloaded whole: {}", digest, why);
}

// Runs `task(i)` for i in [0, count) on up to `threads` threads named as the stage's transfers.
template <typename Task>
void on_transfer_threads(std::size_t count, std::size_t threads, Task task) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&](std::size_t index) {
    hm_platform::name_this_thread(fmt::format("hm-download-{}", index));
    for (std::size_t at = next.fetch_add(1); at < count; at = next.fetch_add(1)) {
      try {
        task(at);
      } catch (const std::exception&) {
        // What could not be learnt costs a whole blob; the task leaves it so.
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    for (std::size_t index = 0; index < std::min(threads, count); ++index) {
      pool.emplace_back(worker, index);
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked: those there are do the rest, or this one does.
  }
  if (pool.empty()) worker(0);
  for (auto& thread : pool) thread.join();
}

// A chunk wanted by some blob: its length, to be sure of a match.
using WantedChunks = std::unordered_map<ChunkHash, std::uint32_t, ChunkHashOf>;

struct SeedMatch {
  ChunkHash hash;
  std::uint64_t offset;
};

// A piece of a seed held for the scan: its bytes, the chunks cut in them, and where the bytes not
// yet cut begin (they open the next piece).
struct ScanBlock {
  std::vector<char> bytes;
  std::size_t size = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> cuts;  // offset in `bytes`, length
  std::size_t rest = 0;
  bool last = false;  // the file's end is in it
  bool failed = false;
};

// Fills `block` with the bytes `before` left uncut and what follows them in `file`, and cuts
// every chunk whose end is sure: the ones at least `max` bytes from the end of what was read, all
// of them at the file's end. Allocates nothing: it may run beside the hashing of `before`.
void fill_block(File& file, const ScanBlock* before, ScanBlock& block,
                const hm_wire::ChunkerParameters& chunker) {
  block.size = 0;
  if (before != nullptr) {
    block.size = before->size - before->rest;
    std::memcpy(block.bytes.data(), before->bytes.data() + before->rest, block.size);
  }
  while (block.size < block.bytes.size()) {
    auto got =
        file.read(std::span(block.bytes.data() + block.size, block.bytes.size() - block.size));
    if (!got) {
      block.failed = true;
      break;
    }
    if (*got == 0) {
      block.last = true;
      break;
    }
    block.size += *got;
  }
  block.cuts.clear();
  std::size_t at = 0;
  // A read that failed gives only the chunks already sure.
  while (at < block.size && (block.size - at >= chunker.max || block.last)) {
    const auto length =
        hm_wire::cut(std::as_bytes(std::span(block.bytes.data() + at, block.size - at)), chunker);
    block.cuts.emplace_back(at, static_cast<std::uint32_t>(length));
    at += length;
  }
  block.rest = at;
}

// Reads and cuts the next piece of a seed on a thread of its own while the scanning thread hashes
// the chunks of the piece before; the two hand pieces over with a lock, so neither spins.
class FillBeside {
 public:
  FillBeside(File& file, const hm_wire::ChunkerParameters& chunker)
      : file_(file), chunker_(chunker), thread_([this] { run(); }) {}
  ~FillBeside() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void start(const ScanBlock& before, ScanBlock& block) {
    {
      std::lock_guard lock(mutex_);
      before_ = &before;
      block_ = &block;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return block_ == nullptr; });
  }

 private:
  void run() {
    hm_platform::name_this_thread("hm-seed-cut");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || block_ != nullptr; });
      if (block_ == nullptr) return;
      lock.unlock();
      try {
        fill_block(file_, before_, *block_, chunker_);
      } catch (const std::exception&) {
        // Only the making of a read's error can throw (memory): the scan ends as at a failed read.
        block_->size = block_->rest = 0;
        block_->cuts.clear();
        block_->failed = true;
      }
      lock.lock();
      block_ = nullptr;
      changed_.notify_all();
    }
  }

  File& file_;
  const hm_wire::ChunkerParameters& chunker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const ScanBlock* before_ = nullptr;
  ScanBlock* block_ = nullptr;  // to fill; nullptr once filled
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

// Cuts the regular file at `path` as the publisher cut the blobs, hashing each chunk as it is
// read, and gives the chunks `wanted` holds. A file that cannot be read gives what was read.
// Hashing costs about three times what cutting does, so once the file proves larger than a
// piece, the next piece is read and cut on a thread beside while this one hashes.
std::vector<SeedMatch> scan_seed(const fs::path& path, const hm_wire::ChunkerParameters& chunker,
                                 const WantedChunks& wanted) {
  std::vector<SeedMatch> matches;
  const auto status = files().status(path);
  if (!status || status->kind != Kind::regular || status->size < chunker.min) return matches;
  auto file = files().open(path, hm_platform::OpenMode::read);
  if (!file) return matches;
  std::array<ScanBlock, 2> blocks;
  for (auto& block : blocks) {
    block.bytes.resize(kScanBlock + chunker.max);
    block.cuts.reserve(block.bytes.size() / chunker.min + 1);
  }
  fill_block(*file, nullptr, blocks[0], chunker);
  std::optional<FillBeside> beside;
  if (!blocks[0].last && !blocks[0].failed) {
    try {
      beside.emplace(*file, chunker);
    } catch (const std::system_error&) {
      // No thread to be had: this one reads and cuts as well.
    }
  }
  std::uint64_t offset = 0;  // of the current block's first byte in the file
  for (std::size_t current = 0;; current ^= 1) {
    const ScanBlock& block = blocks[current];
    ScanBlock& next = blocks[current ^ 1];
    const bool more = !block.last && !block.failed;
    if (more && beside) beside->start(block, next);
    for (const auto& [at, length] : block.cuts) {
      const ChunkHash hash =
          hm_wire::chunk_hash(std::as_bytes(std::span(block.bytes.data() + at, length)));
      if (const auto found = wanted.find(hash); found != wanted.end() && found->second == length) {
        matches.push_back(SeedMatch{hash, offset + at});
      }
    }
    if (!more) break;
    if (beside) {
      beside->wait();
    } else {
      fill_block(*file, &block, next, chunker);
    }
    offset += block.rest;
  }
  return matches;
}

// Which chunks of `assembly` the part at `path` already holds at their own offsets.
void check_part(const fs::path& path, Assembly& assembly) {
  const auto status = files().status(path);
  if (!status || status->kind != Kind::regular) return;
  auto file = files().open(path, hm_platform::OpenMode::read);
  if (!file) return;
  std::vector<char> buffer;
  for (std::size_t i = 0; i < assembly.index.chunks.size(); ++i) {
    const auto& chunk = assembly.index.chunks[i];
    const std::uint64_t at = assembly.offsets[i];
    if (at + chunk.length > status->size) break;
    buffer.resize(chunk.length);
    std::size_t got = 0;
    while (got < buffer.size()) {
      auto read = file->read_at(std::span(buffer.data() + got, buffer.size() - got), at + got);
      if (!read || *read == 0) return;
      got += *read;
    }
    assembly.in_part[i] =
        hm_wire::chunk_hash(std::as_bytes(std::span(buffer.data(), buffer.size()))) == chunk.hash;
  }
}

}  // namespace

std::uint64_t ChunkSource::prepare(const std::vector<Blob>& missing, const fs::path& staging,
                                   Progress& progress) const {
  State& state = *state_;
  const auto& chunker = state.road.indexes.chunker;
  std::uint64_t total = 0;

  // Where chunks may be found: seeds at least a chunk long, and parts a killed run left. A blob
  // with neither to take from could only be told by its index to fetch everything, so it is
  // fetched whole without asking for one (a first install asks for no index at all).
  std::vector<fs::path> seeds;
  for (const auto& seed : state.road.seeds) {
    const auto status = files().status(seed);
    if (status && status->kind == Kind::regular && status->size >= chunker.min) {
      seeds.push_back(seed);
    }
  }
  state.road.seeds = std::move(seeds);
  const auto part_of = [&](const Digest& digest) {
    return staging / (digest.to_string() + ".part");
  };
  const auto has_part = [&](const Digest& digest) {
    const auto status = files().status(part_of(digest));
    return status && status->kind == Kind::regular;
  };

  // The indexes, on the transfers' threads: each is a round trip.
  std::vector<const Blob*> chunked;
  for (const auto& blob : missing) {
    if (resumes(blob) && (!state.road.seeds.empty() || has_part(blob.digest))) {
      chunked.push_back(&blob);
    } else {
      total += blob.size;
    }
  }
  std::vector<std::optional<ChunkIndex>> indexes(chunked.size());
  on_transfer_threads(chunked.size(), kDownloadThreads, [&](std::size_t i) {
    const Blob& blob = *chunked[i];
    auto bytes = origin_.index(blob.digest);
    if (!bytes) {
      log_whole(blob.digest, fmt::format("reading its chunk index: {}", bytes.error().to_string()));
      return;
    }
    if (!*bytes) {
      log_whole(blob.digest, "the origin has no chunk index for it");
      return;
    }
    auto index = ChunkIndex::parse(**bytes, blob.digest, blob.size, chunker);
    if (!index) {
      log_whole(blob.digest,
                fmt::format("its chunk index is not one: {}", index.error().to_string()));
      return;
    }
    indexes[i] = std::move(*index);
  });

  WantedChunks wanted;
  for (std::size_t i = 0; i < chunked.size(); ++i) {
    const Blob& blob = *chunked[i];
    if (!indexes[i]) {
      total += blob.size;
      continue;
    }
    Assembly assembly{.index = std::move(*indexes[i])};
    const std::size_t count = assembly.index.chunks.size();
    assembly.offsets.resize(count);
    assembly.in_part.assign(count, 0);
    std::uint64_t at = 0;
    for (std::size_t c = 0; c < count; ++c) {
      assembly.offsets[c] = at;
      at += assembly.index.chunks[c].length;
      wanted.emplace(assembly.index.chunks[c].hash, assembly.index.chunks[c].length);
    }
    state.assemblies.emplace(blob.digest, std::move(assembly));
  }
  if (state.assemblies.empty()) return total;

  // The scan: every seed, and every part a killed run left, one per task on the pool.
  struct Task {
    const fs::path* seed = nullptr;
    Assembly* assembly = nullptr;
    fs::path part;
  };
  std::vector<Task> tasks;
  for (const auto& seed : state.road.seeds) tasks.push_back(Task{.seed = &seed});
  for (auto& [digest, assembly] : state.assemblies) {
    if (has_part(digest)) tasks.push_back(Task{.assembly = &assembly, .part = part_of(digest)});
  }
  progress.begin(Phase::Verifying, tasks.size(), 0);
  std::vector<std::vector<SeedMatch>> matches(tasks.size());
  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), 0);
  std::for_each(std::execution::par, order.begin(), order.end(), [&](std::size_t t) {
    try {
      if (tasks[t].seed) {
        matches[t] = scan_seed(*tasks[t].seed, chunker, wanted);
      } else {
        check_part(tasks[t].part, *tasks[t].assembly);
      }
    } catch (const std::exception&) {
      // A seed that cannot be scanned (memory) only gives fewer chunks.
      matches[t].clear();
    }
    progress.files_done.fetch_add(1, std::memory_order_relaxed);
  });

  // The first seed holding a chunk gives it, so that two runs plan alike.
  std::unordered_map<ChunkHash, Found, ChunkHashOf> found;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    if (matches[t].empty()) continue;
    const auto seed = static_cast<std::uint32_t>(state.scanned.size());
    state.scanned.push_back(*tasks[t].seed);
    for (const auto& match : matches[t]) found.try_emplace(match.hash, Found{seed, match.offset});
  }

  // Each blob's plan: what its part keeps, what is cloned, what is fetched. One with nothing to
  // keep or clone is fetched whole after all: the client checks it as it comes, where the road
  // would read it once more.
  for (auto it = state.assemblies.begin(); it != state.assemblies.end();) {
    auto& assembly = it->second;
    std::vector<Stretch> needed;
    std::vector<std::pair<std::size_t, Found>> from_seeds;
    for (std::size_t c = 0; c < assembly.index.chunks.size(); ++c) {
      if (assembly.in_part[c]) continue;
      const auto& chunk = assembly.index.chunks[c];
      if (const auto at = found.find(chunk.hash); at != found.end()) {
        from_seeds.emplace_back(c, at->second);
      } else if (!needed.empty() &&
                 needed.back().offset + needed.back().length == assembly.offsets[c]) {
        needed.back().length += chunk.length;
      } else {
        needed.push_back(Stretch{assembly.offsets[c], chunk.length});
      }
    }
    assembly.pieces = ranges_to_fetch(needed, kMergeGap, kRangePiece);
    for (const auto& piece : assembly.pieces) assembly.planned += piece.length;
    // A chunk inside a range comes with it; the rest are cloned, neighbours in one run.
    std::size_t p = 0;
    for (const auto& [c, where] : from_seeds) {
      const std::uint64_t to = assembly.offsets[c];
      const std::uint64_t length = assembly.index.chunks[c].length;
      while (p < assembly.pieces.size() &&
             assembly.pieces[p].offset + assembly.pieces[p].length <= to) {
        ++p;
      }
      if (p < assembly.pieces.size() && assembly.pieces[p].offset <= to) continue;
      auto& clones = assembly.clones;
      if (!clones.empty() && clones.back().seed == where.seed &&
          clones.back().to + clones.back().length == to &&
          clones.back().from + clones.back().length == where.offset) {
        clones.back().length += length;
      } else {
        clones.push_back(Clone{where.seed, where.offset, to, length});
      }
    }
    total += assembly.planned;
    if (assembly.planned == assembly.index.size) {
      it = state.assemblies.erase(it);
    } else {
      ++it;
    }
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// Assembling a part

namespace {

// The part opened for writing at offsets, never truncated.
Result<File> open_part(const fs::path& part) {
  auto file = files().open(part, hm_platform::OpenMode::update);
  if (!file) {
    return fail(std::move(file.error()).context(fmt::format("opening {}", part.native())));
  }
  return file;
}

Result<void> write_part(File& file, const fs::path& part, std::uint64_t at,
                        std::string_view bytes) {
  if (auto written = file.write_at(bytes, at); !written) {
    return fail(std::move(written.error()).context(fmt::format("writing {}", part.native())));
  }
  return {};
}

// Fetches one piece of `work` into its part, through a file of its own.
void fetch_piece(const ChunkOrigin& origin, Work& work, const Stretch& piece, Progress& progress,
                 std::mutex& mutex) {
  Result<RangeAnswered> answer = [&]() -> Result<RangeAnswered> {
    try {
      auto file = open_part(work.part);
      if (!file) return fail(std::move(file.error()));
      const PartWrite write = [&](std::uint64_t at, std::string_view bytes) -> Result<void> {
        return write_part(*file, work.part, at, bytes);
      };
      auto answered = origin.range(*work.blob, piece.offset, piece.length, write, progress);
      if (!answered) return answered;
      if (auto closed = file->close(); !closed) {
        return fail(
            std::move(closed.error()).context(fmt::format("writing {}", work.part.native())));
      }
      return answered;
    } catch (const std::exception& thrown) {
      // The blob's owner waits for every piece, so none may leave without a word.
      return fail(Error(thrown.what()));
    }
  }();
  std::lock_guard lock(mutex);
  if (!answer) {
    if (!work.failure) work.failure = std::move(answer.error());
    work.stop = true;
  } else if (*answer == RangeAnswered::whole) {
    work.came_whole = true;
    work.stop = true;
    work.fetched.fetch_add(work.blob->size, std::memory_order_relaxed);
  } else {
    work.fetched.fetch_add(piece.length, std::memory_order_relaxed);
    work.ranges_served = true;
  }
}

// Takes the next piece of `work`, or nullopt when there is none to take.
std::optional<Stretch> take_piece(Work& work, bool helping) {
  if (work.stop || work.next >= work.assembly->pieces.size()) return std::nullopt;
  if (helping && !work.ranges_served) return std::nullopt;
  ++work.running;
  return work.assembly->pieces[work.next++];
}

}  // namespace

void ChunkSource::help(Progress& progress) const {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  while (true) {
    Work* work = nullptr;
    std::optional<Stretch> piece;
    bool pieces_left = false;
    for (Work* candidate : state.under_way) {
      if ((piece = take_piece(*candidate, true))) {
        work = candidate;
        break;
      }
      pieces_left |= !candidate->stop && candidate->next < candidate->assembly->pieces.size();
    }
    if (!work) {
      if (!pieces_left) return;
      // A blob whose first range is still out: its answer says whether help is any use.
      state.changed.wait(lock);
      continue;
    }
    lock.unlock();
    fetch_piece(origin_, *work, *piece, progress, state.mutex);
    lock.lock();
    --work->running;
    state.changed.notify_all();
  }
}

Result<void> ChunkSource::fetch(const Blob& blob, const fs::path& part, Progress& progress) const {
  State& state = *state_;
  const auto found = state.assemblies.find(blob.digest);
  if (found == state.assemblies.end()) return whole_.fetch(blob, part, progress);
  const Assembly& assembly = found->second;

  Work work{.blob = &blob, .assembly = &assembly, .part = part};
  // What this blob adds to bytes_total: what it was planned to cost, until it costs more.
  std::uint64_t counted = assembly.planned;
  // Takes this blob the whole way, its total raised to what it has cost plus the whole blob.
  const auto whole = [&](std::string_view why) -> Result<void> {
    log_whole(blob.digest, why);
    const std::uint64_t cost = work.fetched.load() + blob.size;
    progress.bytes_total.fetch_add(cost - std::min(cost, counted), std::memory_order_relaxed);
    return whole_.fetch(blob, part, progress);
  };

  // The part as the blob's size, with what it already holds kept; then the clones.
  {
    auto file = open_part(part);
    if (!file) return whole(file.error().to_string());
    if (auto sized = file->set_size(blob.size); !sized) {
      return whole(
          std::move(sized.error()).context(fmt::format("writing {}", part.native())).to_string());
    }
    std::map<std::uint32_t, File> seeds;
    for (const auto& clone : assembly.clones) {
      auto seed = seeds.find(clone.seed);
      const fs::path& seed_path = state.scanned[clone.seed];
      if (seed == seeds.end()) {
        auto opened = files().open(seed_path, hm_platform::OpenMode::read);
        if (!opened) {
          return whole(std::move(opened.error())
                           .context(fmt::format("opening {}", seed_path.native()))
                           .to_string());
        }
        seed = seeds.emplace(clone.seed, std::move(*opened)).first;
      }
      if (auto cloned =
              hm_platform::clone_range(seed->second, clone.from, *file, clone.to, clone.length);
          !cloned) {
        return whole(
            std::move(cloned.error())
                .context(fmt::format("copying {} into {}", seed_path.native(), part.native()))
                .to_string());
      }
    }
    if (auto closed = file->close(); !closed) {
      return whole(
          std::move(closed.error()).context(fmt::format("writing {}", part.native())).to_string());
    }
  }

  // The ranges: this thread takes them in order, idle transfers may take some too.
  {
    std::unique_lock lock(state.mutex);
    state.under_way.push_back(&work);
    while (auto piece = take_piece(work, false)) {
      lock.unlock();
      fetch_piece(origin_, work, *piece, progress, state.mutex);
      lock.lock();
      --work.running;
      state.changed.notify_all();
    }
    state.changed.wait(lock, [&] { return work.running == 0; });
    std::erase(state.under_way, &work);
    state.changed.notify_all();
  }
  if (work.failure) return whole(work.failure->to_string());
  if (work.came_whole) {
    hm_core::log::warn(kTarget, "{} is kept whole: the origin answered a range with the whole blob",
                       blob.digest);
    const std::uint64_t cost = work.fetched.load();
    progress.bytes_total.fetch_add(cost - std::min(cost, counted), std::memory_order_relaxed);
    counted = std::max(cost, counted);
  }

  if (auto checked = check_whole(blob, part); !checked) {
    return whole(checked.error().to_string());
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The source for a release

namespace {

class OriginSource final : public BlobSource {
 public:
  OriginSource(const Reader& reader, ChunkRoad road)
      : whole_(reader), origin_(reader), chunks_(origin_, whole_, std::move(road)) {}

  Result<void> fetch(const Blob& blob, const fs::path& part, Progress& progress) const override {
    return chunks_.fetch(blob, part, progress);
  }
  bool checks_whole() const override { return chunks_.checks_whole(); }
  void open_connections() const override { chunks_.open_connections(); }
  bool resumes(const Blob& blob) const override { return chunks_.resumes(blob); }
  std::uint64_t prepare(const std::vector<Blob>& missing, const fs::path& staging,
                        Progress& progress) const override {
    return chunks_.prepare(missing, staging, progress);
  }
  void help(Progress& progress) const override { chunks_.help(progress); }

 private:
  ReaderSource whole_;
  ReaderChunkOrigin origin_;
  ChunkSource chunks_;
};

}  // namespace

std::unique_ptr<BlobSource> origin_source(const Reader& reader, const Release& release,
                                          const difference::Plan& plan,
                                          const InstallLayout& layout) {
  if (!release.chunk_indexes || !hm_wire::valid(release.chunk_indexes->chunker)) {
    return std::make_unique<ReaderSource>(reader);
  }
  return std::make_unique<OriginSource>(reader, chunk_road(*release.chunk_indexes, plan, layout));
}

}  // namespace hm_update::download
