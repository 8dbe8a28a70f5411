#include "support/sample_origin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <thread>
#include <vector>

#include "support/run_program.hpp"

namespace hm_testing {
namespace {

namespace fs = std::filesystem;

// Both tools are given by full path, since neither run_program nor execv searches PATH.
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// `size` bytes that differ for every seed and do not compress, the same on every run.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9e3779b97f4a7c15u + 1;
  // Each step makes eight bytes, lowest first, so the result does not depend on the machine's byte
  // order. The last step is cut to fit: a size of 10 takes two bytes from the second number.
  for (std::size_t i = 0; i < size; i += 8) {
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8 && i + b < size; ++b)
      bytes[i + b] = static_cast<char>(z >> (8 * b));
  }
  return bytes;
}

// Runs a tool that must succeed; its output is shown when it does not.
bool must_run(const fs::path& program, const std::vector<std::string>& arguments) {
  const RunResult ran = run_program(program, arguments);
  // A tool that hung or died by a signal has status -1, so it fails here as well.
  if (ran.status == 0) return true;
  ADD_FAILURE() << program.native() << " failed (" << ran.status << "):\n" << ran.out << ran.err;
  return false;
}

}  // namespace

// Reads the whole file again every 5 ms until it holds at least the wanted number of start marks,
// or fails after 30 seconds. As the mark is the first thing a start writes, the text returned may
// stop short of what the last start goes on to write.
std::string game_output(const fs::path& file, int starts) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  for (;;) {
    text = read_file(file);
    int seen = 0;
    // Every start writes its working directory first.
    for (std::size_t at = 0; (at = text.find("cwd: ", at)) != std::string::npos; ++at) ++seen;
    if (seen >= starts) return text;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the game did not run " << starts << " times: " << text;
  return text;
}

SampleOrigin::SampleOrigin(fs::path publish, fs::path game)
    : publish_(std::move(publish)), game_(std::move(game)) {
  const fs::path tls = folder_ / "tls";
  fs::create_directories(tls);
  fs::create_directories(served());
  fs::create_directories(folder_ / "nginx" / "temp");
  const std::string ca_key = (tls / "ca.key").native(), ca = authority().native(),
                    key = (tls / "server.key").native(), csr = (tls / "server.csr").native(),
                    ext = (tls / "ext.cnf").native(), certificate = (tls / "server.pem").native();
  write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  // The order matters: the authority's key and certificate come first, then the server's key and
  // request, which the last command signs with the authority. The first failure skips the rest,
  // and no server is started.
  const bool authority_made =
      must_run(kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3650", "-subj",
                          "/CN=Hollowmere sample authority", "-keyout", ca_key, "-out", ca}) &&
      must_run(kOpenssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr}) &&
      must_run(kOpenssl,
               {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days",
                "3650", "-extfile", ext, "-out", certificate});
  if (!authority_made) return;

  // A port nobody listens on: a few from a start that differs between test programs.
  const int first = 20000 + static_cast<int>(::getpid() * 7 % 20000);
  // Process 5000 begins at 20000 + 35000 % 20000 = 35000 and tries up to 35039. When a port is
  // taken, nginx ends, start_server returns false and the next port is tried.
  for (int port = first; port < first + 40 && nginx_ <= 0; ++port) start_server(port);
  if (nginx_ <= 0)
    ADD_FAILURE() << "nginx would not start:\n" << read_file(folder_ / "nginx/error.log");
}

// The server has to end before folder_, which holds its files, is destroyed.
SampleOrigin::~SampleOrigin() { stop(); }

bool SampleOrigin::start_server(int port) {
  const fs::path nginx = folder_ / "nginx";
  std::string user;
  if (::geteuid() == 0) {
    // Workers would otherwise run as nobody, who cannot read a scratch folder.
    if (const passwd* entry = ::getpwuid(0)) user = std::string("user ") + entry->pw_name + ";";
  }
  // Each request's range, status and body bytes are logged after the request line, which
  // `requests` reads as the combined format has it.
  std::string conf = R"(@USER@
worker_processes 2;
pid @ROOT@/nginx/nginx.pid;
error_log @ROOT@/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format ranges '"$request" $status $body_bytes_sent "$http_range" "$upstream_cache_status"';
  access_log @ROOT@/nginx/access.log ranges;
  default_type application/octet-stream;
  types { application/json json; application/zip zip; }
  sendfile on;
  keepalive_requests 10000;
  client_body_temp_path @ROOT@/nginx/temp/body;
  proxy_temp_path @ROOT@/nginx/temp/proxy;
  fastcgi_temp_path @ROOT@/nginx/temp/fastcgi;
  uwsgi_temp_path @ROOT@/nginx/temp/uwsgi;
  scgi_temp_path @ROOT@/nginx/temp/scgi;
  @CACHE@
  server {
    listen 127.0.0.1:@PORT@ ssl;
    ssl_certificate @ROOT@/tls/server.pem;
    ssl_certificate_key @ROOT@/tls/server.key;
    @RANGES@
    @LOCATION@
  }
}
)";
  std::string cache, location = "root @ROOT@/origin;\n    location / { try_files $uri =404; }";
  if (!serving_.cache_in_front_of.empty()) {
    // The usual CDN set-up for big objects: fixed slices, each cached under its own key, the
    // upstream asked for the slice whatever the client asked for. What the upstream says not to
    // keep (the channel pointer's no-cache) is asked for again every time.
    cache =
        "proxy_cache_path @ROOT@/nginx/cache levels=1:2 keys_zone=origin:10m max_size=2g "
        "inactive=1h use_temp_path=off;";
    location = R"(location / {
      slice 1m;
      proxy_cache origin;
      proxy_cache_key $uri$slice_range;
      proxy_set_header Range $slice_range;
      proxy_cache_valid 200 206 1h;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass @UPSTREAM@/;
    })";
  }
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"@CACHE@", cache},
        {"@LOCATION@", location},
        {"@RANGES@", std::string(serving_.whole_bodies ? "max_ranges 0;" : "") +
                         (serving_.rate.empty() ? "" : " limit_rate " + serving_.rate + ";")},
        {"@UPSTREAM@", serving_.cache_in_front_of},
        {"@USER@", user},
        {"@ROOT@", folder_.path().native()},
        {"@PORT@", std::to_string(port)}}) {
    for (std::size_t at; (at = conf.find(mark)) != std::string::npos;) {
      conf.replace(at, mark.size(), value);
    }
  }
  write_file(nginx / "nginx.conf", conf);
  const fs::path pid_file = nginx / "nginx.pid";
  fs::remove(pid_file);

  // In the foreground, as this process's child, told to stop when this process ends however it
  // ends (a test killed at its time limit included), so no server outlives its test.
  std::vector<std::string> arguments = {kNginx,
                                        "-p",
                                        nginx.native(),
                                        "-c",
                                        (nginx / "nginx.conf").native(),
                                        "-e",
                                        (nginx / "error.log").native(),
                                        "-g",
                                        "daemon off;"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);  // the test ended before the line above
    const int null = ::open("/dev/null", O_RDWR);
    // What it has to say goes to its error log; it holds no other descriptor of this process
    // (a pipe it kept open would keep its reader waiting for as long as the server runs).
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0u, 0);
    ::execv(kNginx, argv.data());
    ::_exit(127);
  }
  // nginx writes its pid once it listens; a port it cannot bind ends it first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(pid_file)) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  nginx_ = child;
  port_ = port;
  return true;
}

bool SampleOrigin::serve() {
  if (nginx_ > 0) return true;
  // A port of 0 means that no server ever started, so there is no address to return to. Otherwise
  // the old port is used again, which keeps addresses handed out earlier valid.
  if (port_ == 0 || !start_server(port_)) {
    ADD_FAILURE() << "nginx would not serve again on " << port_ << ":\n"
                  << read_file(folder_ / "nginx/error.log");
    return false;
  }
  return true;
}

void SampleOrigin::stop() {
  // Makes a second call harmless, such as the destructor's after a test has stopped the server
  // itself.
  if (nginx_ <= 0) return;
  // A fast shutdown: the listening socket is closed when the server has ended.
  ::kill(nginx_, SIGTERM);
  int status = 0;
  while (::waitpid(nginx_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be given to another process, so it is forgotten here.
  nginx_ = -1;
}

bool SampleOrigin::serve_as(Serving serving) {
  stop();
  serving_ = std::move(serving);
  return serve();
}

std::string SampleOrigin::address() const { return "https://127.0.0.1:" + std::to_string(port_); }

// The same arguments give the same contents each time, as long as the game program does not
// change.
BuildFiles SampleOrigin::build(int files, std::size_t total_bytes) const {
  BuildFiles build;
  build.emplace(kGame, read_file(game_));
  // Sizes follow weights 1 to 11, scaled to the total.
  std::size_t weights = 0;
  // Files 0 to 3 weigh 1, 5, 9 and 2, together 17. A total of 1700 bytes makes each unit 100, so
  // they get 100, 500, 900 and 200 bytes.
  for (int i = 0; i < files; ++i) weights += 1 + (i * 37) % 11;
  auto name = [](int i) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "Game/Data/level-%d/chunk-%04d.pak", i % 8, i);
    return std::string(buffer);
  };
  for (int i = 0; i < files; ++i) {
    // Every tenth file repeats an earlier one under another name: file 9 has the content of file
    // 4, and file 19 that of file 14. The source is always made already and is never a copy
    // itself.
    if (i % 10 == 9) {
      build.emplace(name(i), build.at(name(i - 5)));
    } else {
      // The division rounds down, and a total smaller than the weights gives empty files. Copies
      // have their source's size and not that of their own weight, so the total is only
      // approximate.
      const std::size_t size = total_bytes / weights * (1 + (i * 37) % 11);
      // Each index has its own seed, so files that are not copies differ in content and not just
      // in size.
      build.emplace(name(i), noise(size, static_cast<std::uint64_t>(i) + 1));
    }
  }
  build.emplace("Game/readme.txt",
                "Hollowmere sample build, " + std::to_string(files) + " files\n");
  return build;
}

bool SampleOrigin::publish(const BuildFiles& files, std::string_view version,
                           std::string_view channel, const std::optional<fs::path>& launcher) {
  const fs::path build = folder_ / "builds" / std::string(version);
  fs::remove_all(build);
  for (const auto& [path, content] : files) write_file(build / path, content);
  if (files.contains(std::string(kGame))) fs::permissions(build / kGame, fs::perms(0755));
  std::vector<std::string> arguments = {
      "--build",   build.native(),       "--game",    std::string(kGame),
      "--version", std::string(version), "--channel", std::string(channel),
      "--out",     served().native(),    "--commit",  "sample"};
  if (launcher) arguments.insert(arguments.end(), {"--launcher", launcher->native()});
  for (const auto& key : signing_keys_) {
    arguments.insert(arguments.end(), {"--signing-key", key.native()});
  }
  return must_run(publish_, arguments);
}

// Gives the paths in the order nginx logged them, whatever the answer was, so a 404 is listed too.
// Requests by other methods are left out.
std::vector<std::string> SampleOrigin::requests() const {
  std::vector<std::string> paths;
  std::istringstream log(read_file(folder_ / "nginx" / "access.log"));
  // The combined format: ... "GET /path HTTP/1.1" ...
  for (std::string line; std::getline(log, line);) {
    const auto start = line.find("\"GET ");
    if (start == std::string::npos) continue;
    const auto end = line.find(' ', start + 5);
    // The path begins five characters after the quote, past the quote, GET and the space. With the
    // quote at 40 and the next space at 52, it is the 7 characters from 45, such as /a.json.
    paths.push_back(line.substr(start + 5, end - start - 5));
  }
  return paths;
}

std::vector<SampleOrigin::Logged> SampleOrigin::logged() const {
  std::vector<Logged> entries;
  std::istringstream log(read_file(folder_ / "nginx" / "access.log"));
  // "GET /path HTTP/1.1" 206 1024 "bytes=0-1023" "MISS"; nginx writes "-" for a value it has not.
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string request, range, cache;
    Logged entry;
    if (!(fields >> std::quoted(request) >> entry.status >> entry.bytes >> std::quoted(range) >>
          std::quoted(cache))) {
      continue;
    }
    const auto path = request.find(' ');
    entry.path = request.substr(path + 1, request.find(' ', path + 1) - path - 1);
    entry.range = range == "-" ? "" : range;
    entry.cache = cache == "-" ? "" : cache;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace hm_testing
