#include "frame_channels.hpp"

namespace quicdial {

BufferRecycler& frame_buffers() {
  static BufferRecycler buffers(frame_header_size + max_body_chunk, 64);
  return buffers;
}

}  // namespace quicdial
