// stdio.hpp: the two tasks that own standard input and standard output, and the queues
// that join them to the rest of the program.
//
// Both tasks are plain threads doing blocking I/O, so no worker thread of the runtime
// ever waits on a pipe, and they work the same whether the descriptors are pipes,
// regular files or /dev/null.
#pragma once

#include <cstddef>

#include "framing.hpp"
#include "sync.hpp"

namespace quicdial {

// input_capacity: decoded frames that may wait for the main loop.
inline constexpr std::size_t input_capacity = 16;
// output_capacity: encoded frames that may wait for stdout_writer.
inline constexpr std::size_t output_capacity = 64;

using InputSender = Sender<Frame>;
using InputReceiver = Receiver<Frame>;
using OutputSender = Sender<EncodedFrame>;
using OutputReceiver = Receiver<EncodedFrame>;

// stdin_reader: starts the thread that decodes frames from `fd` and sends each, in
// arrival order, on the InputChannel, waiting for room. It ends at end of input, at a
// read error or a frame over the ceiling (one line "quicdial: stdin: <text>" on standard
// error), or when the receiver is gone; its end drops `tx`, which closes the channel.
// The thread is detached: a read still waiting when the process ends is abandoned.
void stdin_reader(InputSender tx, int fd = 0);

// stdout_writer: starts the thread that writes each queued frame whole to `fd` before
// taking the next. A write error ends it silently and drops the receiver, so every later
// send fails at once. Returns an event set when the thread has ended.
Event stdout_writer(OutputReceiver rx, int fd = 1);

// write_stderr_line: writes `line` and a line feed to standard error in one write;
// failures are ignored.
void write_stderr_line(std::string_view line);

}  // namespace quicdial
