// h3_errors.cpp: the display names of HTTP/3 and QPACK error codes.
#include <cstdio>
#include <iterator>

#include "h3_session.hpp"

namespace quicdial {

std::string h3_error_name(std::uint64_t code) {
  static const char* const h3_names[] = {"H3_NO_ERROR",
                                         "H3_GENERAL_PROTOCOL_ERROR",
                                         "H3_INTERNAL_ERROR",
                                         "H3_STREAM_CREATION_ERROR",
                                         "H3_CLOSED_CRITICAL_STREAM",
                                         "H3_FRAME_UNEXPECTED",
                                         "H3_FRAME_ERROR",
                                         "H3_EXCESSIVE_LOAD",
                                         "H3_ID_ERROR",
                                         "H3_SETTINGS_ERROR",
                                         "H3_MISSING_SETTINGS",
                                         "H3_REQUEST_REJECTED",
                                         "H3_REQUEST_CANCELLED",
                                         "H3_REQUEST_INCOMPLETE",
                                         "H3_MESSAGE_ERROR",
                                         "H3_CONNECT_ERROR",
                                         "H3_VERSION_FALLBACK"};
  static const char* const qpack_names[] = {"QPACK_DECOMPRESSION_FAILED", "QPACK_ENCODER_STREAM_ERROR",
                                            "QPACK_DECODER_STREAM_ERROR"};
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
  const char* name = nullptr;
  if (code >= 0x100 && code < 0x100 + std::size(h3_names)) name = h3_names[code - 0x100];
  if (code >= 0x200 && code < 0x200 + std::size(qpack_names)) name = qpack_names[code - 0x200];
  if (!name) return std::string("code ") + hex;
  return std::string(name) + " (" + hex + ")";
}

}  // namespace quicdial
