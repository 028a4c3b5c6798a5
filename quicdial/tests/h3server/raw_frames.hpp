// raw_frames.hpp: HTTP/3 frames the server writes itself, for a response nghttp3 cannot
// produce: nghttp3 0.8 drops a trailer section that has no fields.
#pragma once

#include <string>
#include <string_view>

#include "request.hpp"

namespace h3server {

// encode_headers_frame: a HEADERS frame whose QPACK field section uses only literal field
// lines with literal names (no table references, so it is valid whatever the state of the
// connection's QPACK encoder). Names must be lower case.
std::string encode_headers_frame(const HeaderList& fields);

// encode_data_frame: a DATA frame carrying `body`.
std::string encode_data_frame(std::string_view body);

}  // namespace h3server
