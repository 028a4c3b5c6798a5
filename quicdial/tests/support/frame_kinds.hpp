// frame_kinds.hpp: the frame kinds of quicdial's host channel as the plain bytes that the
// tests and their tools read and write, taken from the program's own FrameKind so that
// both sides agree on every value.
#pragma once

#include <cstdint>

#include "framing.hpp"

namespace quicdial::test {

// k<Kind>: each FrameKind as its byte. A kind outside FrameKind (as the tests of unknown
// kinds write) is given as a plain byte.
inline constexpr std::uint8_t kHello = static_cast<std::uint8_t>(FrameKind::hello);
inline constexpr std::uint8_t kRequestHead = static_cast<std::uint8_t>(FrameKind::request_head);
inline constexpr std::uint8_t kRequestBody = static_cast<std::uint8_t>(FrameKind::request_body);
inline constexpr std::uint8_t kRequestEnd = static_cast<std::uint8_t>(FrameKind::request_end);
inline constexpr std::uint8_t kRequestCancel = static_cast<std::uint8_t>(FrameKind::request_cancel);
inline constexpr std::uint8_t kResponseHead = static_cast<std::uint8_t>(FrameKind::response_head);
inline constexpr std::uint8_t kResponseBody = static_cast<std::uint8_t>(FrameKind::response_body);
inline constexpr std::uint8_t kResponseTrailers = static_cast<std::uint8_t>(FrameKind::response_trailers);
inline constexpr std::uint8_t kResponseEnd = static_cast<std::uint8_t>(FrameKind::response_end);
inline constexpr std::uint8_t kRequestError = static_cast<std::uint8_t>(FrameKind::request_error);

}  // namespace quicdial::test
