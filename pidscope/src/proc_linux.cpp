// proc_linux.cpp: the process layer of proc.hpp over Linux's /proc file system.
//
// Sources: /proc/<pid>/stat (parent, terminal, short name, CPU ticks, start ticks, whether
// the pid leads its thread group), the wall and boot clocks (boot time), /proc/<pid>/status
// (memory) and /proc/<pid>/exe (executable path). CPU times are reported in nanoseconds, so the timebase
// is 1/1. Nothing here allocates on the heap or throws: files are read into fixed buffers.
//
// Linux keeps a /proc/<tid> directory for every thread, listed or not, while a thread id
// names no process on other systems: every function that takes a pid answers for a thread
// group's leader only (the thread whose id is the process's pid) and as for no process
// otherwise.
//
// One answer is read through one open /proc/<pid> directory, so every file read for it
// belongs to the process that had the pid when the directory was opened; once that process
// is released, each further open or read fails instead of reading a later owner of the pid.
// A stat file read while its process is being released already shows parent 0 and no CPU
// time, so every answer taken from stat is vouched for by a look at the process made after
// the read: the process was whole during the read when it is still there after it.
#include "proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

namespace pidscope::proc {
namespace {

// UniqueFd: owns one open file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// kProcPathCapacity: room for "/proc/<any int32>/<entry>" with a NUL.
constexpr std::size_t kProcPathCapacity = 64;

using ProcPath = std::array<char, kProcPathCapacity>;

// open_process_dir opens /proc/<pid> as a directory to read the process's files through;
// the descriptor is negative when there is no such process (or thread).
UniqueFd open_process_dir(std::int32_t pid) noexcept {
  if (pid <= 0) return UniqueFd(-1);
  ProcPath path{};
  std::snprintf(path.data(), path.size(), "/proc/%d", static_cast<int>(pid));
  return UniqueFd(::open(path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// read_small_file reads at most `capacity` bytes of `path` (relative to the directory `at`)
// into `buffer`; returns the byte count, or -1 when the file cannot be opened or read.
long read_small_file(int at, const char* path, char* buffer, std::size_t capacity) noexcept {
  UniqueFd fd(::openat(at, path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  std::size_t filled = 0;
  while (filled < capacity) {
    ssize_t got = ::read(fd.get(), buffer + filled, capacity - filled);
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<long>(filled);
}

// scan_lines calls `on_line` with each line of `path` (relative to the directory `at`,
// without its line feed) until it returns true or the file ends. Lines longer than the line
// buffer reach `on_line` cut to the buffer's length. Returns false when the file cannot be
// opened or read.
template <class OnLine>
bool scan_lines(int at, const char* path, OnLine&& on_line) noexcept {
  UniqueFd fd(::openat(at, path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::array<char, 4096> chunk;
  std::array<char, 256> line;
  std::size_t line_length = 0;
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char c = chunk[static_cast<std::size_t>(i)];
      if (c == '\n') {
        if (on_line(std::string_view(line.data(), line_length))) return true;
        line_length = 0;
      } else if (line_length < line.size()) {
        line[line_length++] = c;
      }
    }
  }
  if (line_length > 0) on_line(std::string_view(line.data(), line_length));
  return true;
}

// parse_integer reads a decimal integer (optionally signed) from the start of `text`
// after any blanks; false when none is there.
template <class Integer>
bool parse_integer(std::string_view text, Integer& value) noexcept {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  const char* first = text.data() + start;
  return std::from_chars(first, text.data() + text.size(), value).ec == std::errc{};
}

// StatFields: the fields of /proc/<pid>/stat that this layer uses; times in clock ticks.
struct StatFields {
  // short_name: the command name (comm), NUL-padded; the kernel keeps at most 15 bytes.
  std::array<char, kShortNameCapacity> short_name{};
  std::int64_t parent_pid = 0;
  std::int64_t terminal = 0;  // tty_nr: 0 when there is no controlling terminal
  std::int64_t user_ticks = 0;
  std::int64_t system_ticks = 0;
  std::int64_t child_user_ticks = 0;
  std::int64_t child_system_ticks = 0;
  std::int64_t start_ticks = 0;  // since boot
  // address_space_bytes: vsize, 0 once the process has let go of its memory on its way out
  // (and always for a kernel thread).
  std::int64_t address_space_bytes = 0;
  // exit_signal: the signal the parent gets at the end; -1 exactly for a thread that does
  // not lead its thread group, which is how the kernel itself tells the two apart.
  std::int64_t exit_signal = -1;

  bool leads_thread_group() const noexcept { return exit_signal >= 0; }
};

// read_stat parses the stat file at `path` (relative to the directory `at`). The command
// name in parentheses may hold any byte, blanks and ")" included: it runs from the first
// "(" to the last ")", and the fields are read after that.
bool read_stat(int at, const char* path, StatFields& fields) noexcept {
  std::array<char, 4096> buffer;
  long length = read_small_file(at, path, buffer.data(), buffer.size());
  if (length <= 0) return false;
  std::string_view text(buffer.data(), static_cast<std::size_t>(length));
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  std::string_view name = text.substr(open + 1, close - open - 1).substr(0, kShortNameCapacity);
  fields.short_name = {};
  std::copy(name.begin(), name.end(), fields.short_name.begin());
  text.remove_prefix(close + 1);

  // Field numbers as proc(5) counts them; the state (3) comes first after ")".
  constexpr int kFirst = 3, kPpid = 4, kTtyNr = 7, kUtime = 14, kStime = 15, kCutime = 16, kCstime = 17,
                kStarttime = 22, kVsize = 23, kExitSignal = 38;
  int field = kFirst;
  int found = 0;
  while (field <= kExitSignal) {
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return false;
    text.remove_prefix(begin);
    std::size_t end = std::min(text.find(' '), text.size());
    std::string_view token = text.substr(0, end);
    std::int64_t* target = nullptr;
    switch (field) {
      case kPpid:
        target = &fields.parent_pid;
        break;
      case kTtyNr:
        target = &fields.terminal;
        break;
      case kUtime:
        target = &fields.user_ticks;
        break;
      case kStime:
        target = &fields.system_ticks;
        break;
      case kCutime:
        target = &fields.child_user_ticks;
        break;
      case kCstime:
        target = &fields.child_system_ticks;
        break;
      case kStarttime:
        target = &fields.start_ticks;
        break;
      case kVsize:
        target = &fields.address_space_bytes;
        break;
      case kExitSignal:
        target = &fields.exit_signal;
        break;
      default:
        break;
    }
    if (target != nullptr) {
      if (!parse_integer(token, *target)) return false;
      ++found;
    }
    text.remove_prefix(end);
    ++field;
  }
  return found == 9;
}

// terminal_of maps tty_nr to the layer's device value: 0 means no terminal.
std::int32_t terminal_of(std::int64_t tty_nr) noexcept {
  if (tty_nr == 0) return kNoTerminal;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(tty_nr));
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t nanoseconds_of(const timespec& time) noexcept {
  return static_cast<std::int64_t>(time.tv_sec) * kNanosPerSecond + time.tv_nsec;
}

// read_boot_nanoseconds gives the boot time in nanoseconds since the epoch: the wall clock
// minus the boot clock, which counts from boot with suspend included, as the start ticks
// of /proc/<pid>/stat do. The boot clock is read between two wall-clock readings and the
// pair with the shortest gap wins, so the error is that gap, not the whole second that
// "btime" of /proc/stat is rounded to.
bool read_boot_nanoseconds(std::int64_t& boot) noexcept {
  constexpr int kAttempts = 3;
  std::int64_t best_gap = INT64_MAX;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    timespec before{}, since_boot{}, after{};
    if (::clock_gettime(CLOCK_REALTIME, &before) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0 ||
        ::clock_gettime(CLOCK_REALTIME, &after) != 0) {
      return false;
    }
    std::int64_t first = nanoseconds_of(before), last = nanoseconds_of(after);
    std::int64_t gap = last - first;
    // A negative gap: the wall clock was set back between the readings.
    if (gap < 0 || gap >= best_gap) continue;
    best_gap = gap;
    boot = first + gap / 2 - nanoseconds_of(since_boot);
  }
  return best_gap != INT64_MAX;
}

std::int64_t clock_ticks_per_second() noexcept {
  long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? ticks : 100;
}

// ticks_to_nanoseconds converts without overflow for any non-negative tick count that
// fits the result; negative counts give 0.
std::uint64_t ticks_to_nanoseconds(std::int64_t ticks, std::int64_t hz) noexcept {
  if (ticks <= 0) return 0;
  constexpr auto kNanos = static_cast<std::uint64_t>(kNanosPerSecond);
  auto t = static_cast<std::uint64_t>(ticks);
  auto h = static_cast<std::uint64_t>(hz);
  return (t / h) * kNanos + (t % h) * kNanos / h;
}

// kibibytes_field reads the kB value of a /proc/<pid>/status line "Key:   123 kB" as bytes.
bool kibibytes_field(std::string_view line, std::string_view key, std::uint64_t& bytes) noexcept {
  if (!line.starts_with(key)) return false;
  std::uint64_t kib = 0;
  if (parse_integer(line.substr(key.size()), kib)) bytes = kib * 1024;
  return true;
}

// StatusFields: the memory fields of /proc/<pid>/status, in bytes.
struct StatusFields {
  // has_address_space: the memory lines are there; the kernel leaves them out once the
  // process has let go of its memory on its way out (and always for a kernel thread).
  bool has_address_space = false;
  std::uint64_t resident = 0;   // VmRSS
  std::uint64_t anonymous = 0;  // RssAnon
  std::uint64_t swapped = 0;    // VmSwap
};

bool read_status(int dir, StatusFields& fields) noexcept {
  return scan_lines(dir, "status", [&](std::string_view line) noexcept {
    if (kibibytes_field(line, "VmRSS:", fields.resident)) fields.has_address_space = true;
    kibibytes_field(line, "RssAnon:", fields.anonymous);
    // VmSwap is the last of these in the file.
    return kibibytes_field(line, "VmSwap:", fields.swapped);
  });
}

// still_there tells whether the process whose file `path` (relative to the directory `at`)
// was read before is still there, not released; if so, it was whole during that read.
bool still_there(int at, const char* path) noexcept { return ::faccessat(at, path, F_OK, 0) == 0; }

// read_leader_stat reads the stat file of the process opened as `dir` and checks that the
// pid names a process, not one of its other threads.
bool read_leader_stat(int dir, StatFields& stat) noexcept {
  return dir >= 0 && read_stat(dir, "stat", stat) && stat.leads_thread_group();
}

}  // namespace

bool read_process_record(std::int32_t pid, ProcessRecord& record) noexcept {
  UniqueFd dir = open_process_dir(pid);
  StatFields stat;
  std::int64_t boot = 0;
  if (!read_leader_stat(dir.get(), stat) || !still_there(dir.get(), "stat") || !read_boot_nanoseconds(boot)) {
    return false;
  }
  auto since_boot = static_cast<std::int64_t>(ticks_to_nanoseconds(stat.start_ticks, clock_ticks_per_second()));
  // started: nanoseconds since the epoch; floor division keeps the microseconds in
  // 0..999999 should the clock say the boot was before the epoch.
  std::int64_t started = boot + since_boot;
  std::int64_t seconds = started / kNanosPerSecond;
  std::int64_t nanoseconds = started % kNanosPerSecond;
  if (nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += kNanosPerSecond;
  }

  record = ProcessRecord{};
  record.parent_pid = static_cast<std::int32_t>(stat.parent_pid);
  record.started_seconds = seconds;
  record.started_microseconds = static_cast<std::int32_t>(nanoseconds / 1000);
  record.terminal = terminal_of(stat.terminal);
  // The name comes from the same read as the rest, so that a process that ends meanwhile
  // keeps it.
  record.short_name = stat.short_name;
  return true;
}

int read_executable_path(std::int32_t pid, std::array<char, kPathCapacity>& path) noexcept {
  path[0] = '\0';
  UniqueFd dir = open_process_dir(pid);
  StatFields stat;
  if (!read_leader_stat(dir.get(), stat)) return 0;
  ssize_t length = ::readlinkat(dir.get(), "exe", path.data(), path.size() - 1);
  if (length <= 0) return 0;
  auto size = static_cast<std::size_t>(length);
  path[size] = '\0';

  // The kernel appends " (deleted)" to the path of a file that was removed. A file's own
  // name may end that way too, so the suffix goes only when the path does not name the
  // running executable itself (same device and inode as the link's target).
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(path.data(), size).ends_with(kDeleted)) {
    struct stat running {
    }, named{};
    bool names_running = ::fstatat(dir.get(), "exe", &running, 0) == 0 && ::stat(path.data(), &named) == 0 &&
                         running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!names_running) {
      size -= kDeleted.size();
      path[size] = '\0';
    }
  }
  return static_cast<int>(size);
}

bool read_resource_usage(std::int32_t pid, ResourceUsage& usage) noexcept {
  UniqueFd dir = open_process_dir(pid);
  // The status read follows the stat read and so vouches for it. A process lets go of its
  // memory once, on its way out; when that fell between the two reads, both are taken
  // again, so that the CPU times and the memory describe the same stage of its life.
  constexpr int kAttempts = 2;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    StatFields stat;
    StatusFields status;
    if (!read_leader_stat(dir.get(), stat) || !read_status(dir.get(), status)) return false;
    if (stat.address_space_bytes != 0 && !status.has_address_space) continue;

    std::int64_t hz = clock_ticks_per_second();
    usage.user_time = ticks_to_nanoseconds(stat.user_ticks, hz);
    usage.system_time = ticks_to_nanoseconds(stat.system_ticks, hz);
    usage.child_user_time = ticks_to_nanoseconds(stat.child_user_ticks, hz);
    usage.child_system_time = ticks_to_nanoseconds(stat.child_system_ticks, hz);
    usage.footprint_bytes = status.anonymous + status.swapped;
    usage.resident_bytes = status.resident;
    return true;
  }
  return false;
}

int list_pids(PidList list, std::uint32_t argument, std::int32_t* pids, std::size_t capacity_bytes) noexcept {
  if (list != PidList::kByParent && list != PidList::kByTerminal) return -1;
  UniqueDir dir(::opendir("/proc"));
  if (!dir) return -1;

  // Listing /proc names processes only, never the other threads of one.
  constexpr std::size_t kPidBytes = sizeof(std::int32_t);
  constexpr std::size_t kMaxBytes = static_cast<std::size_t>(INT32_MAX) / kPidBytes * kPidBytes;
  std::size_t capacity = std::min(capacity_bytes, kMaxBytes) / kPidBytes;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::int32_t pid = 0;
    std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;
    if (pids == nullptr) {
      // The size query counts every process: an upper bound for any list.
      if (count < kMaxBytes / kPidBytes) ++count;
      continue;
    }
    if (count == capacity) break;
    ProcPath stat_path{};
    std::snprintf(stat_path.data(), stat_path.size(), "%d/stat", static_cast<int>(pid));
    StatFields stat;
    if (!read_stat(::dirfd(dir.get()), stat_path.data(), stat)) continue;  // gone since the directory was read
    // A process without a controlling terminal is attached to no device, not to the
    // device value kNoTerminal stands for.
    if (list == PidList::kByTerminal && stat.terminal == 0) continue;
    std::uint32_t value = list == PidList::kByParent ? static_cast<std::uint32_t>(stat.parent_pid)
                                                     : static_cast<std::uint32_t>(terminal_of(stat.terminal));
    // A process being released would count as a child of parent 0.
    if (value == argument && still_there(::dirfd(dir.get()), stat_path.data())) pids[count++] = pid;
  }
  return static_cast<int>(count * kPidBytes);
}

int read_timebase(Timebase& timebase) noexcept {
  timebase.numer = 1;
  timebase.denom = 1;
  return 0;
}

}  // namespace pidscope::proc
