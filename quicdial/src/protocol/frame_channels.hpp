// frame_channels.hpp: the two bounded queues that join standard input and output to the
// rest of the program, and the buffers whole RESPONSE_BODY frames are built in.
//
//   InputChannel   decoded Frame records, from stdin_reader (its only sender) to the main
//                  loop; capacity input_capacity
//   OutputChannel  encoded frames, from the main loop and every request task (each with a
//                  sender of its own) to stdout_writer; capacity output_capacity
#pragma once

#include <cstddef>

#include "buffer_recycler.hpp"
#include "channel.hpp"
#include "framing.hpp"

namespace quicdial {

// input_capacity: decoded frames that may wait for the main loop.
inline constexpr std::size_t input_capacity = 16;
// output_capacity: encoded frames that may wait for stdout_writer.
inline constexpr std::size_t output_capacity = 64;

using InputSender = Sender<Frame>;
using InputReceiver = Receiver<Frame>;
using OutputSender = Sender<EncodedFrame>;
using OutputReceiver = Receiver<EncodedFrame>;

using InputChannel = Channel<Frame>;
using OutputChannel = Channel<EncodedFrame>;

// frame_buffers: the recycler of buffers for whole RESPONSE_BODY frames of
// max_body_chunk payload bytes (frame_header_size + max_body_chunk bytes). Whoever builds
// such frames takes buffers here; stdout_writer gives back every frame of that capacity
// once written. At most 64 spare buffers (4 MiB) are kept.
BufferRecycler& frame_buffers();

}  // namespace quicdial
