// Running the certwarden program from tests: one client run with its input and output, or a
// daemon kept running for the length of a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace certwarden::test {

struct RunOptions {
  std::string input;           // written to standard input, which is then closed
  bool holdInputOpen = false;  // keep standard input open (and empty) until the run ends
  std::chrono::milliseconds timeout{15000};
};

struct RunResult {
  bool timedOut = false;
  int exitStatus = -1;  // -1 unless the process exited
  int signal = 0;       // the signal that ended it, else 0
  std::string out;
  std::string err;
};

// run: runs `path` with `arguments` (argv[0] is `path`) in this process's environment.
RunResult run(const std::string& path, const std::vector<std::string>& arguments, const RunOptions& options = {});

// RunningProcess: a process started without arguments (as the daemon); it gets SIGTERM at the
// end of its scope if it is still running. Its standard error goes to the test's.
class RunningProcess {
 public:
  explicit RunningProcess(const std::string& path);
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  ~RunningProcess();

  pid_t pid() const { return pid_; }

  // waitForExit: the exit status (or 128 + signal) once it has ended, none on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// statusField: a number from /proc/<pid>/status ("Threads"; "VmRSS" or "VmHWM" in KiB), or -1.
long statusField(pid_t pid, const std::string& name);

// waitForSocket: whether something accepts connections at `path` within `timeout`.
bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace certwarden::test
