// fuzz_request_head: parse_request_head on arbitrary payloads. Besides memory safety it
// checks that every error names its position, and that an accepted head written back as
// JSON parses to the same head.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "json_writer.hpp"
#include "records.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string write_head(const quicdial::RequestHead& head) {
  std::string out;
  quicdial::JsonWriter w(out);
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    value ? w.string(*value) : w.null();
  };
  w.begin_object();
  w.key("url").string(head.url).key("method").string(head.method);
  optional_text("authority", head.authority);
  w.key("headers").begin_array();
  for (const auto& [name, value] : head.headers) w.begin_array().string(name).string(value).end_array();
  w.end_array();
  w.key("bodyBytes").uint64(head.body_bytes).key("insecure").boolean(head.insecure);
  w.key("clientCert");
  if (head.client_cert) {
    w.begin_object().key("certPem").string(head.client_cert->cert_pem);
    w.key("keyPem").string(head.client_cert->key_pem).end_object();
  } else {
    w.null();
  }
  optional_text("connectAddress", head.connect_address);
  w.key("cipherSuites");
  if (head.cipher_suites) {
    w.begin_array();
    for (const auto& name : *head.cipher_suites) w.string(name);
    w.end_array();
  } else {
    w.null();
  }
  w.key("idleTimeoutMs");
  head.idle_timeout_ms ? w.uint64(*head.idle_timeout_ms) : w.null();
  w.key("captureNetwork").boolean(head.capture_network).end_object();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto head = quicdial::parse_request_head(std::span<const std::uint8_t>(data, size));
  if (!head) {
    const std::string& error = head.error();
    check(error.find(" at line ") != std::string::npos);
    check(error.rfind(" column ") != std::string::npos);
    return 0;
  }
  const std::string again = write_head(*head);
  auto reparsed = quicdial::parse_request_head(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
  check(reparsed.ok());
  check(*reparsed == *head);
  return 0;
}
