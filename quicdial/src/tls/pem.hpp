// pem.hpp: a strict reader of PEM text (RFC 7468 sections with Base64 bodies), used for
// the client certificate and key of a request and for the compiled-in root set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quicdial {

// PemSection: one "-----BEGIN <label>-----" ... "-----END <label>-----" section with its
// body Base64-decoded.
struct PemSection {
  std::string label;
  std::string der;
};

// PemReader: yields the sections of a PEM text in order. Text outside sections is
// skipped. A section is read completely (its body decoded) before it is returned, so a
// section with a label nobody wants still fails the read when it is malformed. After an
// error the reader stays at the faulty section; callers stop there.
class PemReader {
 public:
  // `text` must outlive the reader.
  explicit PemReader(std::string_view text) : text_(text) {}

  // next: the next section, nullopt at the end of the text, or the error text:
  //   no end line for section "<label>"
  //   malformed begin line "<line>"
  //   end line "<line>" does not close section "<label>"
  //   invalid Base64 in section "<label>": <what>
  Result<std::optional<PemSection>, std::string> next();

 private:
  std::optional<std::string_view> next_line();

  std::string_view text_;
  std::size_t pos_ = 0;
};

// decode_base64: strict standard Base64 (RFC 4648 section 4): alphabet A-Z a-z 0-9 + /,
// length a multiple of 4, at most two '=' and only at the end, unused bits zero.
// The error says what was wrong and at which offset of `text`.
Result<std::string, std::string> decode_base64(std::string_view text);

}  // namespace quicdial
