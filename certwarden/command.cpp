#include "command.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/command_pipe.hpp"
#include "platform/unique_fd.hpp"
#include "utf8.hpp"

extern char** environ;

namespace certwarden {
namespace {

using platform::UniqueFd;

struct FileActionsDeleter {
  void operator()(posix_spawn_file_actions_t* actions) const {
    posix_spawn_file_actions_destroy(actions);
    delete actions;
  }
};
using FileActions = std::unique_ptr<posix_spawn_file_actions_t, FileActionsDeleter>;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// makePipe: a pipe whose ends are closed in every child but the one that dup2 gives them to, so
// that commands started at the same time by other threads do not hold them open.
bool makePipe(Pipe& pipe) { return platform::makeCommandPipe(pipe.read, pipe.write); }

CommandOutput launchFailure(const std::string& path, int error) {
  return CommandOutput{127, "", path + ": " + std::strerror(error)};
}

// drain: reads both pipes until each has reached its end, whichever has data first.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer{};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (got <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      } else {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
  }
}

std::int32_t waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return 127;
    }
  }
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

}  // namespace

CommandOutput runCommand(const std::string& path, const std::vector<std::string>& arguments) {
  Pipe out;
  Pipe err;
  if (!makePipe(out) || !makePipe(err)) {
    return launchFailure(path, errno);
  }
  FileActions actions(new posix_spawn_file_actions_t);
  if (int error = posix_spawn_file_actions_init(actions.get()); error != 0) {
    delete actions.release();
    return launchFailure(path, error);
  }
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int error = posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ); error != 0) {
    return launchFailure(path, error);
  }
  out.write.reset();
  err.write.reset();

  CommandOutput output;
  drain(out.read.get(), err.read.get(), output.standardOutput, output.standardError);
  output.code = waitForExit(pid);
  if (!isValidUtf8(output.standardOutput)) {
    output.standardOutput.clear();
  }
  if (!isValidUtf8(output.standardError)) {
    output.standardError.clear();
  }
  return output;
}

}  // namespace certwarden
