#include "relay.hpp"

#include <algorithm>
#include <span>

#include "classify.hpp"
#include "json_writer.hpp"

namespace quicdial {

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

HeaderPairs header_pairs(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Group by name, keeping first-appearance order of names and arrival order of values.
  std::vector<std::pair<std::string_view, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == fields[i].first; });
    if (it == groups.end()) {
      groups.push_back({fields[i].first, {i}});
    } else {
      it->second.push_back(i);
    }
  }
  HeaderPairs out;
  out.reserve(fields.size());
  for (const auto& [name, idx] : groups) {
    for (std::size_t i : idx) out.emplace_back(std::string(name), decode_latin1(fields[i].second));
  }
  return out;
}

namespace {

void write_pairs(JsonWriter& w, const HeaderPairs& pairs) {
  w.begin_array();
  for (const auto& [n, v] : pairs) {
    w.begin_array();
    w.string(n);
    w.string(v);
    w.end_array();
  }
  w.end_array();
}

}  // namespace

std::string response_head_json(std::uint16_t status, const HeaderPairs& headers, const std::optional<Capture>& capture) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("status");
  w.uint64(status);
  w.key("headers");
  write_pairs(w, headers);
  if (capture) {
    w.key("socket");
    w.begin_object();
    w.key("localAddress");
    w.string(capture->socket.local_address);
    w.key("localPort");
    w.uint64(capture->socket.local_port);
    w.key("remoteAddress");
    w.string(capture->socket.remote_address);
    w.key("remotePort");
    w.uint64(capture->socket.remote_port);
    w.end_object();
    w.key("timings");
    w.begin_object();
    if (capture->timings.dns_ms) {
      w.key("dnsMs");
      w.float64(*capture->timings.dns_ms);
    }
    w.key("handshakeMs");
    w.float64(capture->timings.handshake_ms);
    w.end_object();
  }
  w.end_object();
  return out;
}

std::string trailers_json(const HeaderPairs& trailers) {
  std::string out;
  JsonWriter w(out);
  write_pairs(w, trailers);
  return out;
}

asio::awaitable<Status<>> send_frame(OutputSender& out, EncodedFrame frame) {
  auto [ec] = co_await out.async_send(std::move(frame), use_tuple);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);  // the task was aborted
  if (ec) co_return Err{RequestError{codes::internal, "writer closed"}};
  co_return Unit{};
}

asio::awaitable<Status<>> relay_response(Response response, const std::optional<Capture>& capture,
                                         OutputSender& out, std::uint32_t id) {
  RequestStream& stream = *response.stream;
  const std::string head = response_head_json(response.head.status, header_pairs(response.head.headers), capture);
  auto head_sent = co_await send_frame(out, encode_frame(FrameKind::response_head, id, head));
  if (!head_sent) co_return head_sent;

  for (;;) {
    auto chunk = co_await stream.recv_data();
    if (!chunk) co_return Err{classify_error("h3", chunk.error())};
    if (!*chunk) break;
    const std::vector<std::uint8_t>& bytes = **chunk;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      const std::size_t n = std::min(rest.size(), max_body_chunk);
      auto sent = co_await send_frame(out, encode_frame(FrameKind::response_body, id, rest.first(n)));
      if (!sent) co_return sent;
      rest = rest.subspan(n);
    }
  }

  auto trailers = co_await stream.recv_trailers();
  if (!trailers) co_return Err{classify_error("h3", trailers.error())};
  if (*trailers) {
    const std::string json = trailers_json(header_pairs(**trailers));
    auto sent = co_await send_frame(out, encode_frame(FrameKind::response_trailers, id, json));
    if (!sent) co_return sent;
  }
  auto end_sent = co_await send_frame(out, encode_frame(FrameKind::response_end, id, std::string_view()));
  co_return end_sent;
}

}  // namespace quicdial
