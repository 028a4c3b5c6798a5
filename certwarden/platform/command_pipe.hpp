// makeCommandPipe: the pipe through which a command's output reaches the process that starts
// it (command.cpp). Both ends are closed in every program this process starts, except where a
// spawn gives one to the child with dup2, so that commands started at the same time by other
// threads do not hold the ends open and delay the end of the reader's stream.
#pragma once

#include "platform/unique_fd.hpp"

namespace certwarden::platform {

// makeCommandPipe: false, leaving both empty, when no pipe can be had (errno tells why).
bool makeCommandPipe(UniqueFd& readEnd, UniqueFd& writeEnd);

}  // namespace certwarden::platform
