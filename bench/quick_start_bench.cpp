// A quick start of an up-to-date install, the whole launcher process from its exec until it has
// started the game and exited, beside its floor: two threads stat-ing every recorded file, then
// starting a trivial program and waiting for it. Run through bench/quick-start, which makes the
// install (HM_BENCH_INSTALL) and serves its channel pointer (HM_ORIGIN). Also what keeping a
// second launcher away costs a start: taking the install's lock, beside opening its file. And
// the same quick start by a launcher that checks the pointer's signature (HM_BENCH_SIGNED_INSTALL,
// following the test channel, whose documents are signed), beside the plain one; and what checking
// a pointer's signature costs on its own, beside reading the pointer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "machine_load.hpp"
#include "platform/files.hpp"
#include "platform/held_lock.hpp"
#include "platform/process.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"
#include "wire/channel.hpp"
#include "wire/manifest.hpp"
#include "wire/signature.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_install;
fs::path g_signed_install;
std::string g_origin;
std::vector<std::string> g_files;  // every recorded file, native paths

bool run(const fs::path& program, std::vector<std::string> arguments) {
  auto started = hm_platform::start({.program = program, .arguments = std::move(arguments)});
  if (!started) return false;
  auto exited = hm_platform::wait(*started);
  return exited && exited->success;
}

void BM_LauncherQuickStart(benchmark::State& state) {
  const fs::path launcher = g_install / "Hollowmere.app/Contents/MacOS/hollowmere-launcher";
  for (auto _ : state) {
    if (!run(launcher, {"--install-root", g_install.native(), "--origin", g_origin})) {
      state.SkipWithError("the launcher failed");
    }
  }
}

void BM_SigningLauncherQuickStart(benchmark::State& state) {
  const fs::path launcher = g_signed_install / "Hollowmere.app/Contents/MacOS/hollowmere-launcher";
  for (auto _ : state) {
    if (!run(launcher, {"--install-root", g_signed_install.native(), "--origin", g_origin,
                        "--channel", "test"})) {
      state.SkipWithError("the signing launcher failed");
    }
  }
}

void BM_TwoThreadStatThenTrivialProcess(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t present[2] = {0, 0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([t, &present] {
          struct stat status;
          for (std::size_t i = t; i < g_files.size(); i += 2) {
            if (::stat(g_files[i].c_str(), &status) == 0 && S_ISREG(status.st_mode)) ++present[t];
          }
        });
      }
    }
    if (present[0] + present[1] != g_files.size()) state.SkipWithError("a file is missing");
    if (!run("/bin/true", {})) state.SkipWithError("/bin/true failed");
  }
}

// A pointer as the publishing tool writes it, and its signature by a key made here.
struct SignedPointer {
  std::string text;
  std::string signature;
  hm_wire::Trust trust;
};

const SignedPointer& signed_pointer() {
  static const SignedPointer pointer = [] {
    SignedPointer made;
    made.text =
        "{\n  \"schema\": 1,\n  \"platform\": \"macos-arm64\",\n  \"channel\": \"stable\",\n"
        "  \"version\": \"2026.09.18.1\",\n  \"published\": \"2026-09-18T12:00:00Z\",\n"
        "  \"total_bytes\": 1073741824,\n  \"bootstrap\": {\n    \"sha256\": \"" +
        std::string(64, 'b') +
        "\",\n    \"size\": 20000000,\n    \"name\": \"Hollowmere-2026.09.18.1.zip\"\n  }\n}\n";
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    hm_wire::PublicKey::Bytes bytes{};
    std::size_t size = bytes.size();
    EVP_PKEY_get_raw_public_key(key, bytes.data(), &size);
    const hm_wire::PublicKey public_key(bytes);
    hm_wire::SignatureFile file{
        .statement = {.document = "channel/stable/macos-arm64.json",
                      .sha256 = hm_wire::Digest::of_bytes(made.text),
                      .serial = 17,
                      .expires = hm_wire::Timestamp::parse("2027-02-02T10:00:00Z").value()},
        .signatures = {}};
    const std::string statement = file.statement.to_text();
    hm_wire::Signature signature{.key_id = public_key.id()};
    size = signature.bytes.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(context, signature.bytes.data(), &size,
                   reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    file.add(signature);
    made.signature = file.to_text();
    made.trust = hm_wire::Trust({public_key});
    return made;
  }();
  return pointer;
}

void BM_CheckThePointersSignature(benchmark::State& state) {
  const SignedPointer& pointer = signed_pointer();
  const std::optional<std::string> signature = pointer.signature;
  for (auto _ : state) {
    auto checked = pointer.trust.check("channel/stable/macos-arm64.json",
                                       "/channel/stable/macos-arm64.json", pointer.text, signature);
    if (!checked) state.SkipWithError("the signature did not check");
  }
}

void BM_ReadThePointer(benchmark::State& state) {
  const SignedPointer& pointer = signed_pointer();
  for (auto _ : state) {
    auto read = hm_wire::ChannelPointer::from_json(pointer.text);
    if (!read) state.SkipWithError("the pointer did not read");
    benchmark::DoNotOptimize(read);
  }
}

// What keeping other launchers away costs a start: the logs folder made (it is there) and the
// install's lock taken, then let go; beside merely opening and closing the same file.
void BM_TakeTheInstallLock(benchmark::State& state) {
  const auto layout = hm_update::InstallLayout::bundled(g_install, g_install);
  for (auto _ : state) {
    if (!hm_platform::files().make_folders(layout.logs())) state.SkipWithError("no logs folder");
    auto held = hm_platform::HeldLock::take(layout.launcher_lock());
    if (!held || !*held) state.SkipWithError("the lock was not taken");
  }
}

void BM_OpenAndCloseTheLockFile(benchmark::State& state) {
  const auto layout = hm_update::InstallLayout::bundled(g_install, g_install);
  const std::string path = layout.launcher_lock().native();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) state.SkipWithError("the file did not open");
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* install = std::getenv("HM_BENCH_INSTALL");
  const char* signed_install = std::getenv("HM_BENCH_SIGNED_INSTALL");
  const char* origin = std::getenv("HM_ORIGIN");
  if (!install || !signed_install || !origin) {
    std::fprintf(stderr,
                 "run through bench/quick-start (HM_BENCH_INSTALL, HM_BENCH_SIGNED_INSTALL, "
                 "HM_ORIGIN)\n");
    return 1;
  }
  g_install = install;
  g_signed_install = signed_install;
  g_origin = origin;
  const auto layout = hm_update::InstallLayout::bundled(g_install, g_install);
  auto record = hm_update::Installed::read(layout);
  if (!record || !*record) {
    std::fprintf(stderr, "no install record under %s\n", install);
    return 1;
  }
  for (const auto& file : (*record)->files) g_files.push_back(file.path.to_native(layout.root));
  std::printf("%zu files; load %s\n", g_files.size(), hm_bench::load_average().c_str());

  benchmark::RegisterBenchmark("launcher_quick_start", BM_LauncherQuickStart)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("signing_launcher_quick_start", BM_SigningLauncherQuickStart)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("two_thread_stat_then_true", BM_TwoThreadStatThenTrivialProcess)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("take_the_install_lock", BM_TakeTheInstallLock)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("open_and_close_the_lock_file", BM_OpenAndCloseTheLockFile)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("check_the_pointers_signature", BM_CheckThePointersSignature)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("read_the_pointer", BM_ReadThePointer)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("load after %s\n", hm_bench::load_average().c_str());
  return 0;
}
