// stderr.hpp: quicdial's own lines on standard error.
#pragma once

#include <string_view>

namespace quicdial {

// write_stderr_line: writes `line` and a line feed to standard error in one write, without
// ever waiting for the reader: when a pipe, terminal or socket has no room, the line is
// dropped. A host that never reads standard error thus holds up neither the main loop nor
// a request. The line is cut to PIPE_BUF - 1 bytes before its line feed, so that on a pipe
// it is written whole or not at all, never mixed with another writer's. Failures are
// ignored.
void write_stderr_line(std::string_view line);

}  // namespace quicdial
