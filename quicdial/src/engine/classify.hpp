// classify.hpp: classify_error, the one place that picks the error code of a failure in
// the QUIC, TLS or HTTP/3 layers from the failure's display text.
#pragma once

#include <string>
#include <string_view>

#include "request_error.hpp"

namespace quicdial {

// Stages that classify_error knows: a QUIC connection attempt with its TLS handshake,
// and everything above an established QUIC connection.
inline constexpr std::string_view stage_connect = "connect";
inline constexpr std::string_view stage_h3 = "h3";

// classify_error: message "<stage>: <display_text>" (text kept as given); the code comes
// from fixed substring tests on the Unicode-lower-cased message, first match wins, and
// is one of tls-verify, tls-handshake, connect-timeout, idle-timeout, reset,
// connect-refused, h3-protocol, quic-transport.
RequestError classify_error(std::string_view stage, std::string_view display_text);

// lower_for_matching: `text` lower-cased exactly as far as a search for ASCII needles
// can tell (see classify.cpp). Bytes that are not valid UTF-8 are copied unchanged.
std::string lower_for_matching(std::string_view text);

}  // namespace quicdial
