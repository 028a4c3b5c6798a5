#include "support/test_server.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef H3TESTSERVER_BIN
#define H3TESTSERVER_BIN ""
#endif

namespace quicdial::test {

namespace {

struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivkeyDeleter>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

std::string take_datum(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return s;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

Privkey new_key() {
  gnutls_x509_privkey_t raw = nullptr;
  check(gnutls_x509_privkey_init(&raw), "gnutls_x509_privkey_init");
  Privkey key(raw);
  check(gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "gnutls_x509_privkey_generate");
  return key;
}

// CertSpec: what distinguishes the three kinds of certificate the helpers make.
struct CertSpec {
  std::string common_name;
  std::string organization;  // empty: none
  bool ca = false;
  bool server_names = false;  // localhost, 127.0.0.1, ::1
  const char* purpose = nullptr;
};

// issue: a certificate for `key` as `spec` says, signed by `issuer` (self-signed when null).
Crt issue(const CertSpec& spec, gnutls_x509_privkey_t key, gnutls_x509_crt_t issuer, gnutls_x509_privkey_t issuer_key) {
  gnutls_x509_crt_t raw = nullptr;
  check(gnutls_x509_crt_init(&raw), "gnutls_x509_crt_init");
  Crt crt(raw);
  check(gnutls_x509_crt_set_version(raw, 3), "set_version");
  unsigned char serial[16];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "gnutls_rnd");
  serial[0] &= 0x7f;  // a positive integer
  check(gnutls_x509_crt_set_serial(raw, serial, sizeof serial), "set_serial");
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(raw, now - 3600), "set_activation_time");
  check(gnutls_x509_crt_set_expiration_time(raw, now + 2 * 86400), "set_expiration_time");
  if (!spec.organization.empty()) {
    check(gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, spec.organization.data(),
                                        static_cast<unsigned>(spec.organization.size())),
          "set_dn O");
  }
  check(gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, spec.common_name.data(),
                                      static_cast<unsigned>(spec.common_name.size())),
        "set_dn CN");
  check(gnutls_x509_crt_set_key(raw, key), "set_key");
  check(gnutls_x509_crt_set_basic_constraints(raw, spec.ca ? 1 : 0, -1), "set_basic_constraints");
  unsigned usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
  if (spec.ca) usage |= GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN;
  check(gnutls_x509_crt_set_key_usage(raw, usage), "set_key_usage");
  if (spec.purpose) check(gnutls_x509_crt_set_key_purpose_oid(raw, spec.purpose, 0), "set_key_purpose_oid");
  if (spec.server_names) {
    static const unsigned char kV4[4] = {127, 0, 0, 1};
    static const unsigned char kV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    check(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND),
          "SAN localhost");
    check(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_IPADDRESS, kV4, sizeof kV4, GNUTLS_FSAN_APPEND),
          "SAN 127.0.0.1");
    check(gnutls_x509_crt_set_subject_alt_name(raw, GNUTLS_SAN_IPADDRESS, kV6, sizeof kV6, GNUTLS_FSAN_APPEND),
          "SAN ::1");
  }
  unsigned char id[64];
  std::size_t id_len = sizeof id;
  check(gnutls_x509_crt_get_key_id(raw, 0, id, &id_len), "get_key_id");
  check(gnutls_x509_crt_set_subject_key_id(raw, id, id_len), "set_subject_key_id");
  if (issuer) {
    id_len = sizeof id;
    check(gnutls_x509_crt_get_subject_key_id(issuer, id, &id_len, nullptr), "issuer key id");
    check(gnutls_x509_crt_set_authority_key_id(raw, id, id_len), "set_authority_key_id");
    check(gnutls_x509_crt_sign2(raw, issuer, issuer_key, GNUTLS_DIG_SHA256, 0), "sign");
  } else {
    check(gnutls_x509_crt_sign2(raw, raw, key, GNUTLS_DIG_SHA256, 0), "self-sign");
  }
  return crt;
}

CertKey store(const std::string& dir, const std::string& stem, gnutls_x509_crt_t crt, gnutls_x509_privkey_t key) {
  CertKey out;
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d), "export certificate");
  out.cert_pem = take_datum(d);
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d), "export key");
  out.key_pem = take_datum(d);
  out.cert_path = dir + "/" + stem + ".crt";
  out.key_path = dir + "/" + stem + ".key";
  write_file(out.cert_path, out.cert_pem);
  write_file(out.key_path, out.key_pem);
  return out;
}

Crt import_cert(const std::string& pem) {
  gnutls_x509_crt_t raw = nullptr;
  check(gnutls_x509_crt_init(&raw), "gnutls_x509_crt_init");
  Crt crt(raw);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
  check(gnutls_x509_crt_import(raw, &d, GNUTLS_X509_FMT_PEM), "import certificate");
  return crt;
}

Privkey import_key(const std::string& pem) {
  gnutls_x509_privkey_t raw = nullptr;
  check(gnutls_x509_privkey_init(&raw), "gnutls_x509_privkey_init");
  Privkey key(raw);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
  check(gnutls_x509_privkey_import(raw, &d, GNUTLS_X509_FMT_PEM), "import key");
  return key;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CertKey make_server_cert(const std::string& dir, const std::string& stem) {
  Privkey key = new_key();
  Crt crt = issue({"localhost", "", true, true, GNUTLS_KP_TLS_WWW_SERVER}, key.get(), nullptr, nullptr);
  return store(dir, stem, crt.get(), key.get());
}

CertKey make_ca(const std::string& dir, const std::string& common_name, const std::string& stem) {
  Privkey key = new_key();
  Crt crt = issue({common_name, "", true, false, nullptr}, key.get(), nullptr, nullptr);
  return store(dir, stem, crt.get(), key.get());
}

CertKey make_client_cert(const std::string& dir, const CertKey& ca, const std::string& common_name,
                         const std::string& stem) {
  Crt ca_crt = import_cert(ca.cert_pem);
  Privkey ca_key = import_key(ca.key_pem);
  Privkey key = new_key();
  Crt crt = issue({common_name, "quicdial tests", false, false, GNUTLS_KP_TLS_WWW_CLIENT}, key.get(), ca_crt.get(),
                  ca_key.get());
  return store(dir, stem, crt.get(), key.get());
}

TestServer::TestServer(TestServerOptions options) : TestServer(std::move(options), H3TESTSERVER_BIN) {}

SpawnedServer spawn_h3testserver(std::vector<std::string> args, const std::string& err_path) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The server must not outlive a test process that dies without running destructors.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(null_in, 0);
    dup2(out[1], 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err);
  ::close(null_in);
  if (pid < 0) {
    ::close(out[0]);
    throw std::runtime_error("fork failed");
  }

  SpawnedServer spawned{pid, out[0], 0};
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{spawned.out_fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(spawned.out_fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (std::sscanf(line.c_str(), "PORT %u", &spawned.port) != 1) spawned.port = 0;
  return spawned;
}

TestServer::TestServer(TestServerOptions options, std::string binary)
    : dir_("h3testserver"), options_(std::move(options)) {
  if (binary.empty()) throw std::runtime_error("h3testserver binary path unknown (H3TESTSERVER_BIN)");
  if (!options_.cert) options_.cert = make_server_cert(dir_.path());
  std::vector<std::string> args = {binary,
                                   "--addr",
                                   options_.addr,
                                   "--port",
                                   "0",
                                   "--cert",
                                   options_.cert->cert_path,
                                   "--key",
                                   options_.cert->key_path};
  if (options_.request_client_cert) args.push_back("--request-client-cert");
  if (options_.close_after_handshake) args.push_back("--close-after-handshake");
  if (options_.lose_ping_acks) args.push_back("--lose-ping-acks");
  if (options_.max_streams_bidi) {
    args.push_back("--max-streams-bidi");
    args.push_back(std::to_string(*options_.max_streams_bidi));
  }
  if (options_.idle_timeout_ms) {
    args.push_back("--idle-timeout-ms");
    args.push_back(std::to_string(*options_.idle_timeout_ms));
  }
  err_path_ = dir_.file("stderr.txt");
  const SpawnedServer spawned = spawn_h3testserver(std::move(args), err_path_);
  pid_ = spawned.pid;
  out_fd_ = spawned.out_fd;
  const unsigned port = spawned.port;
  if (port == 0 || port > 65535) {
    const std::string err_text = stderr_text();
    stop();
    ::close(out_fd_);
    out_fd_ = -1;
    throw std::runtime_error("h3testserver did not start: " + err_text);
  }
  port_ = static_cast<std::uint16_t>(port);
}

TestServer::~TestServer() {
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string TestServer::authority() const {
  const bool v6 = options_.addr.find(':') != std::string::npos;
  return (v6 ? "[" + options_.addr + "]" : options_.addr) + ":" + std::to_string(port_);
}

std::string TestServer::url(std::string_view path) const { return "https://" + authority() + std::string(path); }

std::string TestServer::stderr_text() const {
  std::ifstream f(err_path_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TestServer::running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int TestServer::stop() {
  if (status_ || pid_ <= 0) return status_.value_or(-1);
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    usleep(2000);
  }
  return *status_;
}

}  // namespace quicdial::test
