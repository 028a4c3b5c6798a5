// benchhost: a host stand-in for measurements. It starts quicdial on pipes, sends GET
// requests with a fixed number in flight, reads the frames back through a large buffer
// and discards them, and prints one JSON object with what it measured.
//
//   benchhost --url URL [options]
//     --quicdial BIN      the quicdial binary (default: the one built beside this tool)
//     -n N                requests in all (default 1)
//     -p P                requests in flight at once (default 1); the heads of the first P
//                         go out in one write, each RESPONSE_END or REQUEST_ERROR sends the next
//     --rate MBPS         read quicdial's stdout at no more than MBPS * 10^6 bytes a second
//     --read-buffer B     bytes per read(2) when not throttled (default 4 MiB)
//     --pipe-bytes B      ask the kernel for a stdout pipe of B bytes (F_SETPIPE_SZ)
//     --keys K            give request i the "idleTimeoutMs" 600000 + i % K, so that the
//                         requests fall into K pool keys and K connections
//     --warm-url URL      first one GET of URL, alone and untimed, so that the timed
//                         requests find its connection pooled instead of all dialling at once
//     --idle-seconds S    after the last request, wait S seconds and measure quicdial's CPU
//                         time and context switches over that wait
//     --insecure-off      leave "insecure" out of the heads (default: "insecure": true)
//     --count-signal      send quicdial SIGUSR1 as the timed requests start and again once
//                         they have ended (a counting build then reports its allocation
//                         counters on standard error at each)
//
// Times: "wall_seconds" runs from the first head written to the last request's end;
// "window_cpu_seconds" is quicdial's CPU time (all threads, nanosecond resolution from
// /proc/<pid>/task/*/schedstat) over that same window, after any warm-up request;
// "process_seconds" from the start of quicdial to its exit after its stdin was closed.
// Memory: "peak_rss_kib" is the larger of VmHWM just before stdin is closed and the
// largest VmRSS sample (every 200 ms while requests run): the kernel updates VmHWM
// lazily, so it can miss a peak that was given back before the next unmap. "maxrss_kib"
// is the rusage figure; "rss_max_first_half_kib" / "rss_max_second_half_kib" are the
// largest VmRSS samples in each half of the run. "max_sockets" is the largest number of
// sockets quicdial held at a sample: one UDP socket per QUIC connection.
// Exit status 0 when every request ended with RESPONSE_END after a 2xx head, 1 otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/frame_kinds.hpp"

namespace {

using quicdial::test::kHello, quicdial::test::kRequestHead, quicdial::test::kResponseHead,
    quicdial::test::kResponseBody, quicdial::test::kResponseTrailers, quicdial::test::kResponseEnd,
    quicdial::test::kRequestError;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Options {
  std::string quicdial = QUICDIAL_BIN;
  std::string url;
  std::uint32_t requests = 1;
  std::uint32_t in_flight = 1;
  double rate_mbps = 0;  // 0: read as fast as possible
  std::size_t read_buffer = 4u << 20;
  int pipe_bytes = 0;
  std::uint32_t keys = 0;
  std::string warm_url;
  double idle_seconds = 0;
  bool insecure = true;
  bool count_signal = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "benchhost: %s\nusage: benchhost --url URL [-n N] [-p P] [--rate MBPS] "
               "[--read-buffer B] [--pipe-bytes B] [--keys K] [--warm-url URL] [--idle-seconds S]\n"
               "       [--quicdial BIN]\n",
               why);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--quicdial")
      o.quicdial = value();
    else if (a == "--url")
      o.url = value();
    else if (a == "-n")
      o.requests = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "-p")
      o.in_flight = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--rate")
      o.rate_mbps = std::stod(value());
    else if (a == "--read-buffer")
      o.read_buffer = std::stoul(value());
    else if (a == "--pipe-bytes")
      o.pipe_bytes = std::stoi(value());
    else if (a == "--keys")
      o.keys = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--idle-seconds")
      o.idle_seconds = std::stod(value());
    else if (a == "--warm-url")
      o.warm_url = value();
    else if (a == "--insecure-off")
      o.insecure = false;
    else if (a == "--count-signal")
      o.count_signal = true;
    else
      usage(("unknown argument " + a).c_str());
  }
  if (o.url.empty()) usage("--url is required");
  if (o.requests == 0 || o.in_flight == 0) usage("-n and -p must be at least 1");
  if (o.read_buffer < 4096) o.read_buffer = 4096;
  return o;
}

// Child: quicdial with stdin and stdout on pipes (stderr inherited). Both our ends are
// non-blocking; the child is killed and reaped when this goes away early.
struct Child {
  pid_t pid = -1;
  int in_fd = -1;   // our write end of its stdin
  int out_fd = -1;  // our read end of its stdout
  rusage usage{};
  int status = -1;

  void start(const std::string& binary, int pipe_bytes) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      std::perror("benchhost: pipe");
      std::exit(2);
    }
    if (pipe_bytes > 0) (void)::fcntl(out[1], F_SETPIPE_SZ, pipe_bytes);
    pid = ::fork();
    if (pid < 0) {
      std::perror("benchhost: fork");
      std::exit(2);
    }
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_fd = in[1];
    out_fd = out[0];
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
  }

  void close_stdin() {
    if (in_fd >= 0) ::close(in_fd);
    in_fd = -1;
  }

  // wait: reaps the child with its resource usage; kills it after `limit`.
  void wait(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
      if (r == pid) break;
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "benchhost: quicdial did not exit; killing it\n");
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
        break;
      }
      // Keep draining its stdout so that it never blocks on a full pipe while ending.
      char sink[65536];
      while (out_fd >= 0 && ::read(out_fd, sink, sizeof sink) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid = -1;
    if (out_fd >= 0) ::close(out_fd);
    out_fd = -1;
  }

  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// ProcSample: CPU time and context switches of every thread of a live process.
struct ProcSample {
  double cpu_seconds = 0;
  long long voluntary = 0;
  long long nonvoluntary = 0;
  int threads = 0;
};

double clock_ticks() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// proc_sample: utime + stime from /proc/<pid>/stat (all threads, in clock ticks) and the
// context switches summed over /proc/<pid>/task/*/status.
ProcSample proc_sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised command name: state is field 3, utime 14, stime 15.
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; rest >> field; ++n) {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    s.cpu_seconds = static_cast<double>(utime + stime) / clock_ticks();
  }
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(task_dir.c_str()), ::closedir);
  while (dir) {
    const dirent* e = ::readdir(dir.get());
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    std::ifstream st(task_dir + e->d_name + "/status");
    std::string l;
    ++s.threads;
    while (std::getline(st, l)) {
      if (l.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary += std::stoll(l.substr(24));
      if (l.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.nonvoluntary += std::stoll(l.substr(27));
    }
  }
  return s;
}

// task_cpu_seconds: the CPU time of every thread of a live process, from the run times in
// nanoseconds of /proc/<pid>/task/*/schedstat.
double task_cpu_seconds(pid_t pid) {
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(task_dir.c_str()), ::closedir);
  unsigned long long ns = 0;
  while (dir) {
    const dirent* e = ::readdir(dir.get());
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    std::ifstream st(task_dir + e->d_name + "/schedstat");
    unsigned long long run = 0;
    if (st >> run) ns += run;
  }
  return static_cast<double>(ns) / 1e9;
}

// status_kib: a "Vm...:" field of /proc/<pid>/status in KiB (VmHWM: the peak resident
// set; VmRSS: the resident set now), 0 when unknown.
long long status_kib(pid_t pid, std::string_view field) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(st, l)) {
    if (l.size() > field.size() && l.compare(0, field.size(), field) == 0 && l[field.size()] == ':') {
      return std::stoll(l.substr(field.size() + 1));
    }
  }
  return 0;
}

// socket_count: the sockets among the open descriptors of a live process.
int socket_count(pid_t pid) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fd_dir.c_str()), ::closedir);
  int n = 0;
  char target[64];
  while (dir) {
    const dirent* e = ::readdir(dir.get());
    if (!e) break;
    const ssize_t len = ::readlink((fd_dir + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 7 && std::string_view(target, 7) == "socket:") ++n;
  }
  return n;
}

}  // namespace

namespace {

// RequestState: how far one request has come. Request ids run from 1 to N.
enum class RequestState : std::uint8_t { unsent, sent, head, ended, failed };

// FrameCounter: decodes the frame stream in place. Body payloads are counted and
// dropped; every other payload (small: JSON) is kept until its frame is complete.
class FrameCounter {
 public:
  struct Frame {
    std::uint8_t kind;
    std::uint32_t id;
    const std::string& payload;
    std::uint32_t length;
  };

  template <class OnFrame>
  void feed(const std::uint8_t* p, std::size_t n, OnFrame&& on_frame) {
    while (n > 0) {
      if (header_have_ < sizeof header_) {
        const std::size_t take = std::min(n, sizeof header_ - header_have_);
        std::memcpy(header_ + header_have_, p, take);
        header_have_ += take;
        p += take;
        n -= take;
        if (header_have_ < sizeof header_) return;
        kind_ = header_[0];
        id_ = be32(header_ + 1);
        length_ = be32(header_ + 5);
        remaining_ = length_;
        payload_.clear();
      } else {
        const std::size_t take = std::min<std::size_t>(n, remaining_);
        if (kind_ != kResponseBody) payload_.append(reinterpret_cast<const char*>(p), take);
        remaining_ -= static_cast<std::uint32_t>(take);
        p += take;
        n -= take;
      }
      if (header_have_ == sizeof header_ && remaining_ == 0) {
        on_frame(Frame{kind_, id_, payload_, length_});
        header_have_ = 0;
      }
    }
  }

 private:
  static std::uint32_t be32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }

  std::uint8_t header_[9]{};
  std::size_t header_have_ = 0;
  std::uint8_t kind_ = 0;
  std::uint32_t id_ = 0;
  std::uint32_t length_ = 0;
  std::uint32_t remaining_ = 0;
  std::string payload_;
};

void append_frame(std::string& out, std::uint8_t kind, std::uint32_t id, const std::string& payload) {
  const auto len = static_cast<std::uint32_t>(payload.size());
  const char header[9] = {static_cast<char>(kind),      static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                          static_cast<char>(id >> 8),   static_cast<char>(id),       static_cast<char>(len >> 24),
                          static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len)};
  out.append(header, sizeof header);
  out.append(payload);
}

// head_status: the status of a RESPONSE_HEAD payload that starts {"status":NNN, else 0.
int head_status(const std::string& payload) {
  static const std::string prefix = "{\"status\":";
  if (payload.compare(0, prefix.size(), prefix) != 0) return 0;
  int status = 0;
  for (std::size_t i = prefix.size(); i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) {
    status = status * 10 + (payload[i] - '0');
    if (status > 999) return 0;
  }
  return status;
}

std::string request_head(const Options& o, const std::string& url, std::uint32_t id) {
  nlohmann::json h = {{"url", url}, {"method", "GET"}, {"headers", nlohmann::json::array()}, {"bodyBytes", 0}};
  if (o.insecure) h["insecure"] = true;
  if (o.keys > 0) h["idleTimeoutMs"] = 600000 + id % o.keys;
  return h.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<RequestState> state(opt.requests + 1, RequestState::unsent);
  std::uint32_t next_id = 1, finished = 0, failed = 0;
  std::uint64_t body_bytes = 0, read_bytes = 0, frames = 0;
  int errors_shown = 0;
  bool hello = false, protocol_fault = false;
  // The warm-up request has the id after the last timed one; `warm` is set once it ended.
  const std::uint32_t warm_id = opt.requests + 1;
  bool warm = opt.warm_url.empty(), started = false;
  std::string outbuf;
  std::size_t out_off = 0;

  // The heads are made once: the host stand-in must cost little next to quicdial, or the
  // benchmark measures the host. With --keys K, request i uses head i % K.
  std::vector<std::string> heads;
  for (std::uint32_t k = 0; k < std::max<std::uint32_t>(1, opt.keys); ++k)
    heads.push_back(request_head(opt, opt.url, k));
  auto send_next = [&] {
    if (next_id > opt.requests) return;
    append_frame(outbuf, kRequestHead, next_id, heads[next_id % heads.size()]);
    state[next_id++] = RequestState::sent;
  };
  auto fault = [&](const std::string& what) {
    if (errors_shown++ < 5) std::fprintf(stderr, "benchhost: %s\n", what.c_str());
    protocol_fault = true;
  };

  FrameCounter counter;
  auto on_frame = [&](const FrameCounter::Frame& f) {
    ++frames;
    if (!hello) {
      if (f.kind != kHello) fault("first frame is not HELLO");
      hello = true;
      return;
    }
    if (f.id == warm_id && !opt.warm_url.empty()) {
      if (f.kind == kRequestError) fault("warm-up request failed: " + f.payload);
      if (f.kind == kResponseEnd || f.kind == kRequestError) warm = true;
      return;
    }
    if (f.id == 0 || f.id >= next_id) {
      fault("frame for unknown id " + std::to_string(f.id));
      return;
    }
    RequestState& s = state[f.id];
    switch (f.kind) {
      case kResponseHead: {
        // quicdial writes "status" first: read it without parsing the whole head.
        const int status = head_status(f.payload);
        if (status < 200 || status > 299) fault("id " + std::to_string(f.id) + ": status " + std::to_string(status));
        s = RequestState::head;
        break;
      }
      case kResponseBody:
        if (s != RequestState::head) fault("body before head for id " + std::to_string(f.id));
        if (f.length > 65536) fault("RESPONSE_BODY over 65536 bytes");
        body_bytes += f.length;
        break;
      case kResponseTrailers:
        break;
      case kResponseEnd:
      case kRequestError:
        if (s == RequestState::ended || s == RequestState::failed) {
          fault("second end for id " + std::to_string(f.id));
          break;
        }
        if (f.kind == kRequestError) {
          ++failed;
          fault("REQUEST_ERROR for id " + std::to_string(f.id) + ": " + f.payload);
        }
        s = f.kind == kResponseEnd ? RequestState::ended : RequestState::failed;
        ++finished;
        send_next();
        break;
      default:
        fault("unexpected frame kind " + std::to_string(f.kind));
    }
  };

  const auto t_start = Clock::now();
  Child child;
  child.start(opt.quicdial, opt.pipe_bytes);
  Clock::time_point t_hello{}, t_first{}, t_last{};
  const auto deadline = t_start + std::chrono::seconds(1800);
  const double rate = opt.rate_mbps * 1e6;  // bytes per second
  constexpr double burst = 65536;
  std::vector<std::uint8_t> buf(opt.read_buffer);
  bool eof = false;
  // rss: VmRSS sampled every 200 ms while requests run, to tell a plateau from growth.
  std::vector<std::pair<double, long long>> rss;
  auto next_sample = t_start;
  int max_sockets = 0;
  double cpu_first = 0, cpu_last = 0;

  while (!eof && finished < opt.requests && Clock::now() < deadline) {
    if (Clock::now() >= next_sample) {
      rss.emplace_back(seconds_between(t_start, Clock::now()), status_kib(child.pid, "VmRSS"));
      max_sockets = std::max(max_sockets, socket_count(child.pid));
      next_sample += std::chrono::milliseconds(200);
    }
    if (hello && t_hello == Clock::time_point{}) {
      t_hello = Clock::now();
      if (!warm) append_frame(outbuf, kRequestHead, warm_id, request_head(opt, opt.warm_url, warm_id));
    }
    if (hello && warm && !started) {
      started = true;
      if (opt.count_signal) ::kill(child.pid, SIGUSR1);
      cpu_first = task_cpu_seconds(child.pid);
      for (std::uint32_t i = 0; i < opt.in_flight; ++i) send_next();
      t_first = Clock::now();
    }
    // How much may be read now: everything, or what the reading rate allows since the
    // first head went out (with one 64 KiB frame of slack).
    std::size_t allowed = buf.size();
    int wait_ms = 200;
    if (rate > 0 && started) {
      const double budget = rate * seconds_between(t_first, Clock::now()) + burst - static_cast<double>(read_bytes);
      if (budget < 1) {
        allowed = 0;
        wait_ms = std::max(1, static_cast<int>((1 - budget) / rate * 1000));
      } else {
        allowed = std::min(allowed, static_cast<std::size_t>(budget));
      }
    }
    pollfd fds[2] = {{allowed ? child.out_fd : -1, POLLIN, 0},
                     {out_off < outbuf.size() ? child.in_fd : -1, POLLOUT, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    if (fds[1].revents) {
      const ssize_t w = ::write(child.in_fd, outbuf.data() + out_off, outbuf.size() - out_off);
      if (w > 0) out_off += static_cast<std::size_t>(w);
      if (out_off == outbuf.size()) {
        outbuf.clear();
        out_off = 0;
      }
    }
    if (fds[0].revents) {
      const ssize_t r = ::read(child.out_fd, buf.data(), allowed);
      if (r == 0) eof = true;
      if (r > 0) {
        read_bytes += static_cast<std::uint64_t>(r);
        counter.feed(buf.data(), static_cast<std::size_t>(r), on_frame);
      }
    }
  }
  t_last = Clock::now();
  if (started) cpu_last = task_cpu_seconds(child.pid);
  if (started && opt.count_signal) ::kill(child.pid, SIGUSR1);
  if (finished < opt.requests) fault(eof ? "quicdial closed its stdout early" : "timed out waiting for responses");

  ProcSample idle_before, idle_after;
  if (opt.idle_seconds > 0 && !eof) {
    idle_before = proc_sample(child.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.idle_seconds));
    idle_after = proc_sample(child.pid);
  }
  const long long hwm = status_kib(child.pid, "VmHWM");
  child.close_stdin();
  child.wait(std::chrono::seconds(30));
  const auto t_exit = Clock::now();

  const double wall = seconds_between(t_first, t_last);
  const double process = seconds_between(t_start, t_exit);
  const double user = static_cast<double>(child.usage.ru_utime.tv_sec) + child.usage.ru_utime.tv_usec / 1e6;
  const double sys = static_cast<double>(child.usage.ru_stime.tv_sec) + child.usage.ru_stime.tv_usec / 1e6;
  nlohmann::ordered_json r;
  r["url"] = opt.url;
  r["requests"] = opt.requests;
  r["in_flight"] = opt.in_flight;
  r["rate_mbps"] = opt.rate_mbps;
  r["completed"] = finished - failed;
  r["failed"] = opt.requests - (finished - failed);
  r["body_bytes"] = body_bytes;
  r["stdout_bytes"] = read_bytes;
  r["frames"] = frames;
  r["hello_seconds"] = seconds_between(t_start, t_hello);
  r["start_to_last_end_seconds"] = seconds_between(t_start, t_last);
  r["wall_seconds"] = wall;
  r["process_seconds"] = process;
  r["throughput_mbps"] = wall > 0 ? static_cast<double>(body_bytes) / wall / 1e6 : 0;
  r["process_throughput_mbps"] = process > 0 ? static_cast<double>(body_bytes) / process / 1e6 : 0;
  r["requests_per_second"] = wall > 0 ? finished / wall : 0;
  r["process_requests_per_second"] = process > 0 ? finished / process : 0;
  r["cpu_user_seconds"] = user;
  r["cpu_sys_seconds"] = sys;
  r["cpu_seconds"] = user + sys;
  r["window_cpu_seconds"] = cpu_last - cpu_first;
  r["window_cpu_us_per_request"] = finished ? (cpu_last - cpu_first) * 1e6 / finished : 0;
  r["cpu_seconds_per_gib"] = body_bytes ? (user + sys) * 1073741824.0 / static_cast<double>(body_bytes) : 0;
  long long sampled_peak = 0;
  for (const auto& sample : rss) sampled_peak = std::max(sampled_peak, sample.second);
  r["peak_rss_kib"] = std::max(hwm, sampled_peak);
  r["vm_hwm_kib"] = hwm;
  r["maxrss_kib"] = child.usage.ru_maxrss;
  // The largest VmRSS sample in each half of the run: a second half well above the first
  // would mean memory growing with the amount transferred.
  long long first_half = 0, second_half = 0;
  const double half = seconds_between(t_start, t_last) / 2;
  for (const auto& [t, kib] : rss) {
    long long& slot = t < half ? first_half : second_half;
    slot = std::max(slot, kib);
  }
  r["rss_max_first_half_kib"] = first_half;
  r["rss_max_second_half_kib"] = second_half;
  r["max_sockets"] = max_sockets;
  if (opt.idle_seconds > 0) {
    r["idle_seconds"] = opt.idle_seconds;
    r["idle_cpu_seconds"] = idle_after.cpu_seconds - idle_before.cpu_seconds;
    r["idle_voluntary_switches"] = idle_after.voluntary - idle_before.voluntary;
    r["idle_nonvoluntary_switches"] = idle_after.nonvoluntary - idle_before.nonvoluntary;
    r["threads"] = idle_after.threads;
  }
  r["exit_status"] = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : 128 + WTERMSIG(child.status);
  std::printf("%s\n", r.dump().c_str());
  const bool ok = !protocol_fault && failed == 0 && finished == opt.requests && WIFEXITED(child.status) &&
                  WEXITSTATUS(child.status) == 0;
  return ok ? 0 : 1;
}
