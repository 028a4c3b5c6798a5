#include "routes.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace h3server {

namespace {

std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

}  // namespace

Route parse_route(std::string_view path) {
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty() || path.front() != '/') return {};
  const auto seg = segments(path);
  if (seg.empty()) return {};
  const std::string_view head = seg[0];
  const std::size_t args = seg.size() - 1;
  Route bad{RouteKind::BadRequest};

  if (args == 0) {
    static constexpr std::pair<std::string_view, RouteKind> kFixed[] = {
        {"echo", RouteKind::Echo},
        {"inspect", RouteKind::Inspect},
        {"trailers", RouteKind::Trailers},
        {"trailers-empty", RouteKind::TrailersEmpty},
        {"dup-header", RouteKind::DupHeader},
        {"close-after-response", RouteKind::CloseAfterResponse},
        {"close-now", RouteKind::CloseNow},
        {"refuse", RouteKind::Refuse},
        {"connections", RouteKind::Connections},
        {"hang", RouteKind::Hang},
    };
    for (const auto& [name, kind] : kFixed) {
      if (head == name) return {kind};
    }
    if (head == "stop-sending") return {RouteKind::StopSending, kH3RequestRejected};
    return {};
  }
  if (head == "stop-sending") {
    if (args != 2) return {};
    auto code = number(seg[1], kMaxAppErrorCode);
    if (!code || (seg[2] != "head" && seg[2] != "held")) return bad;
    Route r{RouteKind::StopSending, *code};
    r.stop_at = seg[2] == "head" ? StopAt::Head : StopAt::Held;
    return r;
  }
  if (head == "bytes" || head == "reset-after") {
    if (args != 1) return {};
    auto n = number(seg[1], kMaxBodyBytes);
    if (!n) return bad;
    return {head == "bytes" ? RouteKind::Bytes : RouteKind::ResetAfter, *n};
  }
  if (head == "status") {
    if (args != 1) return {};
    auto n = number(seg[1], 599);
    if (!n || seg[1].size() != 3 || *n < 200) return bad;
    return {RouteKind::Status, *n};
  }
  if (head == "slow") {
    if (args != 3) return {};
    auto chunks = number(seg[1], kMaxSlowChunks);
    auto bytes = number(seg[2], kMaxSlowChunkBytes);
    auto ms = number(seg[3], kMaxSlowIntervalMs);
    if (!chunks || !bytes || !ms) return bad;
    Route r{RouteKind::Slow};
    r.chunks = *chunks;
    r.bytes = *bytes;
    r.ms = *ms;
    return r;
  }
  return {};
}

}  // namespace h3server
