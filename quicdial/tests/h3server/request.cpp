#include "request.hpp"

#include <nlohmann/json.hpp>

namespace h3server {

namespace {

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

HashHandle new_sha256() {
  gnutls_hash_hd_t h = nullptr;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) != 0) return nullptr;
  return HashHandle(h);
}

std::string finish_sha256(HashHandle& h) {
  unsigned char digest[32];
  if (!h) return sha256_hex("");
  gnutls_hash_output(h.get(), digest);
  return to_hex(digest, sizeof digest);
}

const char* error_body_text(RouteKind kind) {
  return kind == RouteKind::BadRequest ? "bad route parameter\n" : "not found\n";
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest);
  return to_hex(digest, sizeof digest);
}

void Request::add_header(std::string_view name, std::string_view value) {
  if (name == ":method") {
    method = value;
  } else if (name == ":scheme") {
    scheme = value;
  } else if (name == ":authority") {
    authority = value;
  } else if (name == ":path") {
    path = value;
  } else if (!name.empty() && name.front() == ':') {
    // Other pseudo-header fields (e.g. :protocol) are not part of what we report.
  } else {
    headers.emplace_back(name, value);
  }
}

void Request::route_selected() {
  route = parse_route(path);
  if (route.kind == RouteKind::Inspect) sha = new_sha256();
}

void Request::add_body(const std::uint8_t* data, std::size_t len) {
  body_length += len;
  if (route.kind == RouteKind::Echo) echo_body.append(reinterpret_cast<const char*>(data), len);
  if (sha) gnutls_hash(sha.get(), data, len);
}

Response Request::make_response(const ConnectionInfo& info) {
  Response r;
  auto text_body = [&](std::string text, const char* type) {
    r.headers.emplace_back("content-type", type);
    r.headers.emplace_back("content-length", std::to_string(text.size()));
    body = BodySource::text(std::move(text));
  };
  switch (route.kind) {
    case RouteKind::Echo:
      r.headers = {{"x-method", method},
                   {"x-path", path},
                   {"x-authority", authority},
                   {"x-body-length", std::to_string(body_length)},
                   {"content-type", "application/octet-stream"},
                   {"content-length", std::to_string(echo_body.size())}};
      body = BodySource::text(std::move(echo_body));
      echo_body.clear();
      break;
    case RouteKind::Inspect: {
      nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
      for (const auto& [n, v] : headers) pairs.push_back({n, v});
      nlohmann::ordered_json j = {{"method", method},
                                  {"scheme", scheme},
                                  {"authority", authority},
                                  {"path", path},
                                  {"headers", pairs},
                                  {"bodyLength", body_length},
                                  {"bodySha256", finish_sha256(sha)},
                                  {"connection", info.sequence},
                                  {"cipher", info.cipher},
                                  {"clientCert", info.client_subject}};
      text_body(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
      break;
    }
    case RouteKind::Bytes:
      r.headers = {{"content-type", "application/octet-stream"}, {"content-length", std::to_string(route.n)}};
      body = BodySource::pattern(route.n);
      break;
    case RouteKind::Trailers:
    case RouteKind::TrailersEmpty:
      text_body(std::string(kTrailerBody), "text/plain");
      trailers = route.kind == RouteKind::Trailers ? TrailerKind::Checksum : TrailerKind::Empty;
      break;
    case RouteKind::Status:
      r.status = static_cast<unsigned>(route.n);
      r.has_body = false;
      break;
    case RouteKind::DupHeader:
      r.headers = {{"x-dup", "a"}, {"x-dup", "b"}, {"x-latin", "caf\xE9"}};
      r.has_body = false;
      break;
    case RouteKind::Slow:
      r.headers = {{"content-type", "application/octet-stream"},
                   {"content-length", std::to_string(route.chunks * route.bytes)}};
      body = BodySource::paced(route.chunks, route.bytes, route.ms * kMillisecond);
      break;
    case RouteKind::ResetAfter:
      r.headers = {{"content-type", "application/octet-stream"}};
      body = BodySource::stalled_pattern(route.n);
      break;
    case RouteKind::CloseAfterResponse:
      text_body("bye", "text/plain");
      break;
    case RouteKind::Connections:
      text_body(std::to_string(info.completed), "text/plain");
      break;
    case RouteKind::BadRequest:
    case RouteKind::NotFound:
      r.status = route.kind == RouteKind::BadRequest ? 400 : 404;
      text_body(error_body_text(route.kind), "text/plain");
      break;
    case RouteKind::StopSending:
      text_body(std::string(kStoppedBody), "text/plain");
      break;
    case RouteKind::CloseNow:
    case RouteKind::Refuse:
    case RouteKind::Hang:
      r.has_body = false;
      break;
  }
  return r;
}

HeaderList Request::trailer_fields() const {
  if (trailers == TrailerKind::Checksum) return {{"x-checksum", sha256_hex(kTrailerBody)}};
  return {};
}

}  // namespace h3server
