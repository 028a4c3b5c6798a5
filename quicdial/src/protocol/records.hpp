// records.hpp: the JSON records of the frame protocol: the RequestHead the host sends
// with REQUEST_HEAD, the RequestError of REQUEST_ERROR and the Hello of HELLO.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "request_error.hpp"
#include "result.hpp"

namespace quicdial {

// ClientCert: the client certificate a request presents, as PEM text.
struct ClientCert {
  std::string cert_pem;  // the certificate chain
  std::string key_pem;   // the private key

  friend bool operator==(const ClientCert&, const ClientCert&) = default;
};

// RequestHead: one host request as REQUEST_HEAD describes it. Fields are in the JSON
// array form's order. The parser checks types only; the request task checks values.
// Each field has its entry (key, required, rule) in records.cpp's head_fields, whose
// count a static_assert holds to the number of members here.
struct RequestHead {
  std::string url;                                           // "url"
  std::string method;                                        // "method"
  std::optional<std::string> authority;                      // "authority"
  std::vector<std::pair<std::string, std::string>> headers;  // "headers", in order
  std::uint64_t body_bytes = 0;                              // "bodyBytes", exact body length
  bool insecure = false;                                     // "insecure"
  std::optional<ClientCert> client_cert;                     // "clientCert"
  std::optional<std::string> connect_address;                // "connectAddress"
  std::optional<std::vector<std::string>> cipher_suites;     // "cipherSuites", in order
  std::optional<std::uint64_t> idle_timeout_ms;              // "idleTimeoutMs", as given
  bool capture_network = false;                              // "captureNetwork"

  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// Hello: the HELLO payload, written once at start.
struct Hello {
  std::uint32_t protocol = 3;    // version of the frame protocol
  std::string helper = "0.1.0";  // version of quicdial
};

// parse_request_head: the whole REQUEST_HEAD payload as one JSON text, in object or
// array form, into a RequestHead. The error is one text naming what failed, ending in
// " at line L column C" for where parsing stopped.
Result<RequestHead, std::string> parse_request_head(std::span<const std::uint8_t> payload);

// serialize_error: the compact JSON {"code":...,"message":...}.
std::string serialize_error(const RequestError& error);

// write_hello: the compact JSON {"protocol":...,"helper":...}.
std::string write_hello(const Hello& hello);

}  // namespace quicdial
