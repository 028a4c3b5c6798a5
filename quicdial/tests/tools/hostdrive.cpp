// hostdrive: plays the host's part. It starts quicdial on pipes, sends request frames and
// prints the frames it gets back in readable form.
//
//   hostdrive [--quicdial BIN] [--insecure] [--method M] [--body TEXT] URL...
//       one request per URL, all sent at once; every frame printed as it arrives.
//   hostdrive --demo [--quicdial BIN]
//       a guided tour: malformed heads, refused targets, then real requests to a local
//       HTTP/3 test server started on a free loopback port with a certificate made now.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "support/test_server.hpp"

using quicdial::test::Child;
using quicdial::test::kHello, quicdial::test::kRequestHead, quicdial::test::kRequestBody, quicdial::test::kRequestEnd,
    quicdial::test::kResponseHead, quicdial::test::kResponseBody, quicdial::test::kResponseTrailers,
    quicdial::test::kResponseEnd, quicdial::test::kRequestError;
using quicdial::test::OutFrame;

namespace {

const char* kind_name(std::uint8_t k) {
  switch (k) {
    case kHello:
      return "HELLO";
    case kResponseHead:
      return "RESPONSE_HEAD";
    case kResponseBody:
      return "RESPONSE_BODY";
    case kResponseTrailers:
      return "RESPONSE_TRAILERS";
    case kResponseEnd:
      return "RESPONSE_END";
    case kRequestError:
      return "REQUEST_ERROR";
    default:
      return "UNKNOWN";
  }
}

// printable: the payload as text, with bytes outside printable ASCII escaped, cut at `limit`.
std::string printable(const std::string& s, std::size_t limit = 300) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// mostly_text: whether a body chunk is worth showing as text.
bool mostly_text(const std::string& s) {
  std::size_t text = 0;
  for (unsigned char c : s) text += (c >= 0x20 && c < 0x7f) || c == '\n';
  return text * 10 >= s.size() * 9;
}

void print_frame(const OutFrame& f) {
  std::string shown = printable(f.payload);
  if (f.kind == kResponseBody) {
    shown = "[" + std::to_string(f.payload.size()) + " bytes]";
    if (mostly_text(f.payload)) shown += " " + printable(f.payload, 120);
  }
  std::printf("  <- %-17s id=%-3u %s\n", kind_name(f.kind), f.id, shown.c_str());
}

void send(Child& c, std::uint8_t kind, std::uint32_t id, const std::string& payload, const char* what) {
  std::printf("  -> %-17s id=%-3u %s\n", what, id, printable(payload, 200).c_str());
  c.write_frame(kind, id, payload);
}

// run_until_done: prints frames until every id in `open` has its RESPONSE_END or
// REQUEST_ERROR. Returns the number of failed requests.
int run_until_done(Child& c, std::map<std::uint32_t, bool> open) {
  int failed = 0;
  std::size_t body_bytes = 0;
  while (!open.empty()) {
    auto f = c.read_frame(std::chrono::seconds(60));
    if (!f) {
      std::printf("  (no answer within 60 s)\n");
      return failed + static_cast<int>(open.size());
    }
    if (f->kind == kResponseBody) body_bytes += f->payload.size();
    print_frame(*f);
    if (f->kind == kResponseEnd || f->kind == kRequestError) {
      open.erase(f->id);
      if (f->kind == kRequestError) ++failed;
    }
  }
  if (body_bytes) std::printf("  (%zu body bytes in all)\n", body_bytes);
  return failed;
}

std::string head(const std::string& url, const std::string& method, std::size_t body, bool insecure,
                 bool capture = false) {
  nlohmann::json h = {{"url", url},
                      {"method", method},
                      {"headers", nlohmann::json::array({{"user-agent", "hostdrive"}})},
                      {"bodyBytes", body}};
  if (insecure) h["insecure"] = true;
  if (capture) h["captureNetwork"] = true;
  return h.dump();
}

// demo_with_server: real requests through quicdial to our HTTP/3 test server.
void demo_with_server(Child& c, std::uint32_t& id) {
  quicdial::test::TestServer server;
  const std::string base = "https://localhost:" + std::to_string(server.port());
  std::printf(
      "\n4. an HTTP/3 server on %s with a self-signed certificate: without \"insecure\" the\n"
      "   certificate is checked against the built-in roots and refused\n",
      base.c_str());
  send(c, kRequestHead, id, head(base + "/inspect", "GET", 0, false), "REQUEST_HEAD");
  run_until_done(c, {{id, true}});
  ++id;
  std::printf("\n5. the same with \"insecure\": true, asking for the socket and timings\n");
  send(c, kRequestHead, id, head(base + "/inspect", "GET", 0, true, true), "REQUEST_HEAD");
  run_until_done(c, {{id, true}});
  ++id;
  std::printf("\n6. a POST with a body; its connection stays in the pool\n");
  send(c, kRequestHead, id, head(base + "/echo", "POST", 11, true), "REQUEST_HEAD");
  send(c, kRequestBody, id, "hello, h3!\n", "REQUEST_BODY");
  send(c, kRequestEnd, id, "", "REQUEST_END");
  run_until_done(c, {{id, true}});
  ++id;
  std::printf("\n7. a response with trailers and a 200 kB download at once, on the pooled connection\n");
  send(c, kRequestHead, id, head(base + "/trailers", "GET", 0, true), "REQUEST_HEAD");
  send(c, kRequestHead, id + 1, head(base + "/bytes/200000", "GET", 0, true), "REQUEST_HEAD");
  run_until_done(c, {{id, true}, {id + 1, true}});
  id += 2;
  std::printf(
      "\n8. the server counts the handshakes it completed: one for the capture request, one\n   for the pooled "
      "connection (and one for step 4 if the server finished it first)\n");
  send(c, kRequestHead, id, head(base + "/connections", "GET", 0, true), "REQUEST_HEAD");
  run_until_done(c, {{id, true}});
  ++id;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string bin = QUICDIAL_BIN, method = "GET", body;
  bool demo = false, insecure = false;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--demo")
      demo = true;
    else if (a == "--insecure")
      insecure = true;
    else if (a == "--quicdial" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--method" && i + 1 < argc)
      method = argv[++i];
    else if (a == "--body" && i + 1 < argc)
      body = argv[++i];
    else
      urls.push_back(a);
  }

  Child c(bin);
  std::printf("quicdial started (pid %d)\n", c.pid());
  if (auto hello = c.read_frame()) print_frame(*hello);

  int failed = 0;
  std::uint32_t id = 1;
  if (demo) {
    std::printf("\n1. a head that is not JSON, and one that misses its method\n");
    send(c, kRequestHead, id, "{not json", "REQUEST_HEAD");
    send(c, kRequestHead, id + 1, R"({"url":"https://example.test/","headers":[],"bodyBytes":0})", "REQUEST_HEAD");
    run_until_done(c, {{id, true}, {id + 1, true}});
    id += 2;
    std::printf("\n2. a body longer than announced\n");
    send(c, kRequestHead, id, head("https://example.test/", "POST", 4, false), "REQUEST_HEAD");
    send(c, kRequestBody, id, "too long", "REQUEST_BODY");
    run_until_done(c, {{id, true}});
    ++id;
    std::printf("\n3. targets that are not https\n");
    send(c, kRequestHead, id, head("http://example.test/", "GET", 0, false), "REQUEST_HEAD");
    send(c, kRequestHead, id + 1, head("https://", "GET", 0, false), "REQUEST_HEAD");
    run_until_done(c, {{id, true}, {id + 1, true}});
    id += 2;
    demo_with_server(c, id);
  }
  std::map<std::uint32_t, bool> open;
  for (const auto& url : urls) {
    send(c, kRequestHead, id, head(url, method, body.size(), insecure), "REQUEST_HEAD");
    if (!body.empty()) {
      send(c, kRequestBody, id, body, "REQUEST_BODY");
      send(c, kRequestEnd, id, "", "REQUEST_END");
    }
    open[id++] = true;
  }
  failed += run_until_done(c, open);
  c.close_stdin();
  const int status = c.wait_exit();
  std::printf("\nstdin closed; quicdial exited with status %d\n", status);
  const std::string err = c.stderr_text();
  if (!err.empty()) std::printf("its standard error:\n%s", err.c_str());
  return demo ? 0 : (failed ? 1 : 0);
}
