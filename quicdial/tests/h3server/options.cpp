#include "options.hpp"

#include <charconv>
#include <string_view>

namespace h3server {

namespace {

bool parse_u64(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

}  // namespace

const char* usage_text() {
  return "usage: h3testserver --cert FILE --key FILE [--addr ADDR] [--port N]\n"
         "       [--request-client-cert] [--close-after-handshake] [--lose-ping-acks]\n"
         "       [--max-streams-bidi N] [--idle-timeout-ms N]\n";
}

ParsedOptions parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    auto flag = [&](bool& target) -> bool {
      if (has_value) return false;
      target = true;
      return true;
    };
    std::uint64_t n = 0;
    if (arg == "--addr") {
      if (!take_value()) return {std::nullopt, "--addr needs a value"};
      o.addr = value;
    } else if (arg == "--port") {
      if (!take_value() || !parse_u64(value, 65535, n)) return {std::nullopt, "--port needs a number 0..65535"};
      o.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--cert") {
      if (!take_value()) return {std::nullopt, "--cert needs a file"};
      o.cert = value;
    } else if (arg == "--key") {
      if (!take_value()) return {std::nullopt, "--key needs a file"};
      o.key = value;
    } else if (arg == "--request-client-cert") {
      if (!flag(o.request_client_cert)) return {std::nullopt, "--request-client-cert takes no value"};
    } else if (arg == "--close-after-handshake") {
      if (!flag(o.close_after_handshake)) return {std::nullopt, "--close-after-handshake takes no value"};
    } else if (arg == "--lose-ping-acks") {
      if (!flag(o.lose_ping_acks)) return {std::nullopt, "--lose-ping-acks takes no value"};
    } else if (arg == "--max-streams-bidi") {
      if (!take_value() || !parse_u64(value, 1ull << 60, n)) return {std::nullopt, "--max-streams-bidi needs a number"};
      o.max_streams_bidi = n;
    } else if (arg == "--idle-timeout-ms") {
      if (!take_value() || !parse_u64(value, 1ull << 40, n)) return {std::nullopt, "--idle-timeout-ms needs a number"};
      o.idle_timeout_ms = n;
    } else {
      return {std::nullopt, "unknown option " + std::string(arg)};
    }
  }
  if (o.cert.empty() || o.key.empty()) return {std::nullopt, "--cert and --key are required"};
  return {std::move(o), {}};
}

}  // namespace h3server
