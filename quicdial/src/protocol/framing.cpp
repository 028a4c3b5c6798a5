#include "framing.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "platform.hpp"

namespace quicdial {

void write_frame_header(std::uint8_t* out, std::uint8_t kind, std::uint32_t id, std::uint32_t payload_len) {
  out[0] = kind;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<std::uint8_t>(payload_len >> (24 - 8 * i));
}

EncodedFrame encode_in_headroom(FrameKind kind, std::uint32_t id, std::vector<std::uint8_t> frame) {
  assert(frame.size() >= frame_header_size);
  const auto len = static_cast<std::uint32_t>(frame.size() - frame_header_size);
  write_frame_header(frame.data(), static_cast<std::uint8_t>(kind), id, len);
  return frame;
}

EncodedFrame encode_frame(std::uint8_t kind, std::uint32_t id, std::span<const std::uint8_t> payload) {
  EncodedFrame out;
  out.reserve(frame_header_size + payload.size());
  out.resize(frame_header_size);
  write_frame_header(out.data(), kind, id, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

EncodedFrame encode_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
  return encode_frame(kind, id, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

void wait_ready(int fd, short events) { (void)platform::poll_one(fd, events, -1); }

long FdSource::read(std::uint8_t* buf, std::size_t len, std::string& error) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd_, POLLIN);
      continue;
    }
    error = std::strerror(errno);
    return -1;
  }
}

namespace {

enum class Fill { full, ended, failed };

// fill: reads exactly buf.size() bytes; `ended` when the input ends first.
Fill fill(ByteSource& in, std::span<std::uint8_t> buf, std::string& error) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const long n = in.read(buf.data() + got, buf.size() - got, error);
    if (n < 0) return Fill::failed;
    if (n == 0) return Fill::ended;
    got += static_cast<std::size_t>(n);
  }
  return Fill::full;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool whole_frame_at_front(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < frame_header_size) return false;
  const std::uint32_t len = be32(bytes.data() + 5);
  return len <= max_inbound_payload && bytes.size() - frame_header_size >= len;
}

ReadResult read_frame(ByteSource& in) {
  std::uint8_t header[frame_header_size];
  std::string error;
  switch (fill(in, header, error)) {
    case Fill::full:
      break;
    case Fill::ended:
      return EndOfInput{};
    case Fill::failed:
      return ReadError{std::move(error)};
  }
  Frame frame;
  frame.kind = header[0];
  frame.id = be32(header + 1);
  const std::uint32_t len = be32(header + 5);
  if (len > max_inbound_payload) {
    return ReadError{"frame payload of " + std::to_string(len) + " bytes exceeds the " +
                     std::to_string(max_inbound_payload) + "-byte ceiling"};
  }
  frame.payload.resize(len);
  switch (fill(in, frame.payload, error)) {
    case Fill::full:
      return frame;
    case Fill::ended:
      return ReadError{"early eof"};
    case Fill::failed:
      return ReadError{std::move(error)};
  }
  return ReadError{"unreachable"};
}

}  // namespace quicdial
