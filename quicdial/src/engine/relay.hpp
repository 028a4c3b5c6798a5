// relay.hpp: carrying one HTTP/3 response to the host as frames.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dial.hpp"
#include "framing.hpp"
#include "result.hpp"
#include "send.hpp"
#include "frame_channels.hpp"

namespace quicdial {

// response_body_layout: the body pieces a connection hands out, shaped as RESPONSE_BODY
// frames: room for the frame header in front (encode_in_headroom fills it), at most
// max_body_chunk body bytes, whole pieces from frame_buffers(), which the writer refills.
BodyLayout response_body_layout();

// decode_latin1: each byte read as the code point of the same number, in UTF-8.
std::string decode_latin1(std::string_view bytes);

// response_head_json / trailers_json: the RESPONSE_HEAD and RESPONSE_TRAILERS payloads,
// with the received fields in the header map's order: names in the order of their first
// appearance, all values of one name together in the order received; values decoded as
// ISO-8859-1.
std::string response_head_json(std::uint16_t status, const HeaderFields& headers,
                               const std::optional<Capture>& capture);
std::string trailers_json(const HeaderFields& trailers);

// send_frames: queues `frames` in order as one hand-over to the writer, waiting for room
// as it comes; fails with "writer closed" once stdout_writer is gone.
asio::awaitable<Status<RequestError>> send_frames(OutputSender& out, std::vector<EncodedFrame> frames);

// relay_response: RESPONSE_HEAD, RESPONSE_BODY frames of at most 65536 bytes,
// RESPONSE_TRAILERS when the server sent trailers, and RESPONSE_END. Flow-control credit
// for a chunk goes back to the server only after its frames are queued, so a slow host
// slows the server rather than growing memory.
asio::awaitable<Status<RequestError>> relay_response(Response response, const std::optional<Capture>& capture,
                                                     OutputSender& out, std::uint32_t id);

}  // namespace quicdial
