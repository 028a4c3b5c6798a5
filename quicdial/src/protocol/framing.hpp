// framing.hpp: the binary frame format shared by both directions of the host channel.
//
// On the wire a frame is a 9-byte header, kind (1 byte), request id (4 bytes big-endian)
// and payload length (4 bytes big-endian), followed by the payload. Frames follow one
// another with nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quicdial {

// FrameKind: the kind byte. Inbound kinds come from the host, outbound ones go to it.
enum class FrameKind : std::uint8_t {
  hello = 0x01,
  request_head = 0x10,
  request_body = 0x11,
  request_end = 0x12,
  request_cancel = 0x1F,
  response_head = 0x20,
  response_body = 0x21,
  response_trailers = 0x22,
  response_end = 0x23,
  request_error = 0x2E,
};

// frame_header_size: bytes before the payload.
inline constexpr std::size_t frame_header_size = 9;
// max_inbound_payload: the largest payload read_frame accepts, inclusive (2^24 bytes).
inline constexpr std::uint32_t max_inbound_payload = 16777216;
// max_body_chunk: the largest RESPONSE_BODY payload we emit.
inline constexpr std::size_t max_body_chunk = 65536;

// Frame: one decoded inbound frame. `kind` is passed on as received, also when it is
// none of FrameKind's values; `payload` holds exactly the announced number of bytes.
struct Frame {
  std::uint8_t kind = 0;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
};

// EncodedFrame: one complete outbound frame in wire form (header and payload).
using EncodedFrame = std::vector<std::uint8_t>;

// write_frame_header: the 9-byte header of a frame of `kind` with `id` and a payload of
// `payload_len` bytes, written into `out`.
void write_frame_header(std::uint8_t* out, std::uint8_t kind, std::uint32_t id, std::uint32_t payload_len);

// encode_in_headroom: turns `frame` into a frame in wire form in place: its first
// frame_header_size bytes are room for the header (their content is overwritten), the
// rest is the payload. Spares the copy of a payload that was built behind such room.
// Invariant: frame.size() >= frame_header_size.
EncodedFrame encode_in_headroom(FrameKind kind, std::uint32_t id, std::vector<std::uint8_t> frame);

// encode_frame: the frame in wire form, in one allocation of exactly payload + 9 bytes.
EncodedFrame encode_frame(std::uint8_t kind, std::uint32_t id, std::span<const std::uint8_t> payload);
inline EncodedFrame encode_frame(FrameKind kind, std::uint32_t id, std::span<const std::uint8_t> payload) {
  return encode_frame(static_cast<std::uint8_t>(kind), id, payload);
}
EncodedFrame encode_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload);
inline EncodedFrame encode_frame(FrameKind kind, std::uint32_t id, std::string_view payload) {
  return encode_frame(static_cast<std::uint8_t>(kind), id, payload);
}

// ByteSource: where read_frame reads from. `read` blocks until at least one byte is
// available and returns how many it put into `buf` (0 at end of input), or -1 with the
// error's text in `error`. Interrupted reads are the source's to repeat.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual long read(std::uint8_t* buf, std::size_t len, std::string& error) = 0;
};

// FdSource: a ByteSource over a file descriptor (pipe, regular file, /dev/null...).
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  long read(std::uint8_t* buf, std::size_t len, std::string& error) override;

 private:
  int fd_;
};

// wait_ready: blocks until `fd` is ready for `events` (POLLIN or POLLOUT). The host may
// hand over standard input and output non-blocking; a read or write that fails with
// EAGAIN then waits here, since an empty or full pipe is neither the end nor a failure.
void wait_ready(int fd, short events);

// EndOfInput: the input ended cleanly, before or inside a header.
struct EndOfInput {};
// ReadError: the text of a failure: "early eof", the ceiling message or the platform's.
struct ReadError {
  std::string text;
};

using ReadResult = std::variant<Frame, EndOfInput, ReadError>;

// whole_frame_at_front: whether `bytes` begin with a whole frame (header and payload)
// whose payload is within the ceiling: read_frame then takes it from them alone.
bool whole_frame_at_front(std::span<const std::uint8_t> bytes);

// read_frame: decodes the next frame from `in`. Input ending inside a header is a clean
// end; inside a payload it is the error "early eof". A length over max_inbound_payload is
// an error before any payload byte is read or any buffer allocated.
ReadResult read_frame(ByteSource& in);

}  // namespace quicdial
