// stdio.hpp: the two tasks that own standard input and standard output
// (frame_channels.hpp has the queues that join them to the rest of the program).
//
// Both tasks are plain threads doing blocking I/O, so no worker thread of the runtime
// ever waits on a pipe, and they work the same whether the descriptors are pipes,
// regular files or /dev/null.
#pragma once

#include "event.hpp"
#include "frame_channels.hpp"

namespace quicdial {

// stdin_reader: starts the thread that decodes frames from `fd` and sends each, in
// arrival order, on the InputChannel, waiting for room. It ends at end of input, at a
// read error or a frame over the ceiling (one line "quicdial: stdin: <text>" on standard
// error), or when the receiver is gone; its end drops `tx`, which closes the channel.
// The thread is detached: a read still waiting when the process ends is abandoned.
void stdin_reader(InputSender tx, int fd = 0);

// stdout_writer: starts the thread that writes the queued frames to `fd`, each whole and
// in queue order; the frames queued together go out in one writev(2), and each keeps its
// room in the channel until it has been written. A write error ends it silently and drops
// the receiver, so every later send fails at once. Returns an event set when the thread
// has ended. With `direct_writes`, the producing threads write queued frames themselves
// while the writer thread sleeps (see Receiver::set_direct): the same order and the same
// room in the channel, without waking it.
Event stdout_writer(OutputReceiver rx, int fd = 1, bool direct_writes = true);

}  // namespace quicdial
