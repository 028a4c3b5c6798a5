#include "relay.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>
#include <span>

#include "classify.hpp"
#include "json_scan.hpp"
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

namespace {

// header_map_order: the indices of `fields` in the header map's order: names by first
// appearance, all values of one name together in arrival order. For the usual few fields
// see for_each_in_map_order; for more, a stable sort by name
// groups each name's fields with their indices ascending, the first being the name's
// first appearance; the groups are then put in the order of those first indices. Costs
// O(n log n) name comparisons however many distinct names a server sends, and hashes
// nothing that a server could make collide.
std::vector<std::size_t> header_map_order(const HeaderFields& fields) {
  std::vector<std::size_t> by_name(fields.size());
  std::iota(by_name.begin(), by_name.end(), std::size_t{0});
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](std::size_t a, std::size_t b) { return fields[a].first < fields[b].first; });
  // groups: [begin, end) ranges of by_name, one per name.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t begin = 0; begin < by_name.size();) {
    std::size_t end = begin + 1;
    while (end < by_name.size() && fields[by_name[end]].first == fields[by_name[begin]].first) ++end;
    groups.emplace_back(begin, end);
    begin = end;
  }
  std::sort(groups.begin(), groups.end(),
            [&](const auto& a, const auto& b) { return by_name[a.first] < by_name[b.first]; });
  std::vector<std::size_t> order;
  order.reserve(fields.size());
  for (const auto& [begin, end] : groups) {
    order.insert(order.end(), by_name.begin() + static_cast<std::ptrdiff_t>(begin),
                 by_name.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return order;
}

// for_each_in_map_order: calls `f(i)` for the indices of `fields` in the order
// header_map_order gives. A head of at most kFewFields fields (nearly every one) is
// ordered on the stack, each name compared with the names after it, which allocates
// nothing; more go through header_map_order, whose cost grows as n log n.
template <class F>
void for_each_in_map_order(const HeaderFields& fields, F&& f) {
  constexpr std::size_t kFewFields = 32;
  const std::size_t n = fields.size();
  if (n > kFewFields) {
    for (std::size_t i : header_map_order(fields)) f(i);
    return;
  }
  bool done[kFewFields] = {};
  for (std::size_t i = 0; i < n; ++i) {
    if (done[i]) continue;
    f(i);
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!done[j] && fields[j].first == fields[i].first) {
        done[j] = true;
        f(j);
      }
    }
  }
}

// latin1_view: `bytes` decoded as ISO-8859-1 into UTF-8: the bytes themselves when all are
// ASCII (the usual case: no copy), otherwise their decoding, kept in `scratch`.
std::string_view latin1_view(std::string_view bytes, std::string& scratch) {
  const std::size_t plain = json_scan::plain_words(bytes.data(), bytes.size(), true);  // no byte of 0x80 or above
  if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(plain), bytes.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return bytes;
  }
  scratch = decode_latin1(bytes);
  return scratch;
}

// write_fields: `fields` as a JSON array of [name, value] pairs in the header map's order
// (names by first appearance, the values of one name together in arrival order), values
// decoded as ISO-8859-1, written straight from the fields without an intermediate copy.
void write_fields(JsonWriter& w, const HeaderFields& fields) {
  std::string scratch;
  w.begin_array();
  for_each_in_map_order(fields,
                        [&](std::size_t i) { w.string_pair(fields[i].first, latin1_view(fields[i].second, scratch)); });
  w.end_array();
}

}  // namespace

BodyLayout response_body_layout() { return BodyLayout{frame_header_size, max_body_chunk, &frame_buffers()}; }

namespace {

// plain_text: whether `text` goes into JSON as it is and reads as ISO-8859-1 as it is:
// bytes from 0x20 to 0x7f but the quotation mark and the reverse solidus.
bool plain_text(std::string_view text) {
  return json_scan::plain_prefix(text.data(), text.size(), true) == text.size();
}

// plain_head_size: the size of the usual head's text, which write_plain_head writes in
// one pass: when the status has three digits, no field name repeats and every name and
// value is plain_text, the text is the fields in arrival order between fixed pieces, so
// its size is known up front and each piece is copied once into room made once. Nothing
// for any other head, which write_response_head writes field by field. Nearly every
// response head passes, and this is a step of every request on the connection's loop.
constexpr std::string_view kPlainOpen = R"({"status":)";
constexpr std::string_view kPlainHeaders = R"(,"headers":[)";
constexpr std::string_view kPlainClose = "]}";

std::optional<std::size_t> plain_head_size(std::uint16_t status, const HeaderFields& fields) {
  constexpr std::size_t kMaxFields = 32;  // the duplicate check compares every pair
  if (status < 100 || status > 999 || fields.size() > kMaxFields) return std::nullopt;
  std::size_t size = kPlainOpen.size() + 3 + kPlainHeaders.size() + kPlainClose.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (!plain_text(name) || !plain_text(value)) return std::nullopt;
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].first == name) return std::nullopt;
    }
    size += (i ? 1 : 0) + name.size() + value.size() + 7;  // [",","] and the comma before
  }
  return size;
}

// write_plain_head: writes the text that plain_head_size measured to `out`, which has
// room for exactly that many bytes; returns the end of what it wrote.
char* write_plain_head(char* out, std::uint16_t status, const HeaderFields& fields) {
  const auto put = [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put(kPlainOpen);
  *out++ = static_cast<char>('0' + status / 100);
  *out++ = static_cast<char>('0' + status / 10 % 10);
  *out++ = static_cast<char>('0' + status % 10);
  put(kPlainHeaders);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) *out++ = ',';
    put("[\"");
    put(fields[i].first);
    put("\",\"");
    put(fields[i].second);
    put("\"]");
  }
  put(kPlainClose);
  return out;
}

// write_response_head: response_head_json's text, appended to `out`.
void write_response_head(std::string& out, std::uint16_t status, const HeaderFields& headers,
                         const std::optional<Capture>& capture) {
  if (!capture) {
    if (const auto size = plain_head_size(status, headers)) {
      const std::size_t at = out.size();
      out.resize(at + *size);
      [[maybe_unused]] const char* end = write_plain_head(out.data() + at, status, headers);
      assert(end == out.data() + out.size() && "write_plain_head fills the room plain_head_size measured");
      return;
    }
  }
  JsonWriter w(out);
  w.begin_object();
  w.key("status");
  w.uint64(status);
  w.key("headers");
  write_fields(w, headers);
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
}

// response_head_frame: the RESPONSE_HEAD frame. The usual head's text is written into the
// frame itself, behind the room for its header; any other into a buffer that the thread
// keeps, and copied from there, so that the frame is the only allocation either way.
EncodedFrame response_head_frame(std::uint32_t id, std::uint16_t status, const HeaderFields& headers,
                                 const std::optional<Capture>& capture) {
  if (!capture) {
    if (const auto size = plain_head_size(status, headers)) {
      EncodedFrame frame(frame_header_size + *size);
      auto* text = reinterpret_cast<char*>(frame.data() + frame_header_size);
      [[maybe_unused]] const char* end = write_plain_head(text, status, headers);
      assert(end == text + *size && "write_plain_head fills the room plain_head_size measured");
      write_frame_header(frame.data(), static_cast<std::uint8_t>(FrameKind::response_head), id,
                         static_cast<std::uint32_t>(*size));
      return frame;
    }
  }
  thread_local std::string scratch;
  scratch.clear();
  write_response_head(scratch, status, headers, capture);
  EncodedFrame frame = encode_frame(FrameKind::response_head, id, scratch);
  // A head of many fields leaves no large buffer behind on the thread.
  if (scratch.capacity() > 64 * 1024) std::string().swap(scratch);
  return frame;
}

}  // namespace

std::string response_head_json(std::uint16_t status, const HeaderFields& headers,
                               const std::optional<Capture>& capture) {
  std::string out;
  out.reserve(256);
  write_response_head(out, status, headers, capture);
  return out;
}

std::string trailers_json(const HeaderFields& trailers) {
  std::string out;
  JsonWriter w(out);
  write_fields(w, trailers);
  return out;
}

asio::awaitable<Status<RequestError>> send_frames(OutputSender& out, std::vector<EncodedFrame> frames) {
  auto [ec] = co_await out.async_send_all(std::move(frames), use_tuple);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);  // the task was aborted
  if (ec) co_return Err{RequestError{codes::internal, "writer closed"}};
  co_return Unit{};
}

asio::awaitable<Status<RequestError>> relay_response(Response response, const std::optional<Capture>& capture,
                                                     OutputSender& out, std::uint32_t id) {
  RequestStream& stream = *response.stream;
  // Frames that find room in the channel (the usual case) are queued at once, without a
  // wait or a completion; send_frames waits for room for the others.
  const auto ex = co_await asio::this_coro::executor;
  // The frames of one step go to the writer together (one hand-over, one wake-up): the
  // head with the whole body when it came along, each chunk's body frames, and the last
  // ones with the trailers and the end.
  std::vector<EncodedFrame> batch;
  // Room for the usual whole response (head, its body pieces, trailers and end) in one
  // allocation.
  batch.reserve(3 + (response.head.whole_body ? response.head.whole_body->pieces.size() : 1));
  batch.push_back(response_head_frame(id, response.head.status, response.head.headers, capture));
  std::optional<BodyChunk> chunk = std::move(response.head.whole_body);
  for (;;) {
    if (!chunk) {
      if (!batch.empty()) {
        // Queued before the next ask, which is what returns the last chunk's credit.
        if (!out.try_send_all(batch, ex)) {
          auto sent = co_await send_frames(out, std::move(batch));
          if (!sent) co_return sent;
        }
        batch.clear();
      }
      auto got = co_await stream.recv_body();
      if (!got) co_return Err{classify_error(stage_h3, got.error())};
      chunk = std::move(got).value();
    }
    for (Bytes& piece : chunk->pieces)
      batch.push_back(encode_in_headroom(FrameKind::response_body, id, std::move(piece)));
    if (chunk->end) break;
    chunk.reset();
  }
  if (chunk->trailers) batch.push_back(encode_frame(FrameKind::response_trailers, id, trailers_json(*chunk->trailers)));
  batch.push_back(encode_frame(FrameKind::response_end, id, std::string_view()));
  if (out.try_send_all(batch, ex)) co_return Unit{};
  auto sent = co_await send_frames(out, std::move(batch));
  co_return sent;
}

}  // namespace quicdial
