#include "classify.hpp"

#include <array>

namespace quicdial {

// lower_for_matching stands in for the full Unicode lower-case mapping (the default case
// conversion, final-sigma rule included). Every needle below is ASCII, and in UTF-8 every
// byte of a non-ASCII character is 0x80 or above, so a character can only take part in a
// match through the ASCII bytes of its lower-case form. The Unicode 15 data
// (UnicodeData.txt and SpecialCasing.txt) has exactly two characters outside ASCII whose
// locale-independent lower-case form holds ASCII: U+212A KELVIN SIGN -> "k" and U+0130
// LATIN CAPITAL LETTER I WITH DOT ABOVE -> "i" U+0307 (the other such entries are
// Lithuanian, Turkish and Azeri rules, which the default conversion does not apply).
// Every other non-ASCII character lower-cases to one or more non-ASCII characters, never
// to nothing; copying it unchanged leaves at least one byte of 0x80 or above in the same
// place, which blocks a match across it exactly as its lower-case form would. The result
// therefore holds every needle exactly where the full mapping's would.
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A
      out.push_back('k');
      i += 2;
    } else if (text.compare(i, 2, "\xC4\xB0") == 0) {  // U+0130
      out.append("i\xCC\x87");
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

enum class Outcome { tls_verify, tls_handshake, timeout, reset, refused };

struct Rule {
  std::string_view needle;
  Outcome outcome;
};

// rules: tried in this order; the first needle found decides.
constexpr std::array<Rule, 12> rules = {{
    {"certificate", Outcome::tls_verify},
    {"unknownissuer", Outcome::tls_verify},
    {"invalid peer", Outcome::tls_verify},
    {"alert", Outcome::tls_handshake},
    {"handshake", Outcome::tls_handshake},
    {"crypto", Outcome::tls_handshake},
    {"timed out", Outcome::timeout},
    {"timeout", Outcome::timeout},
    {"reset", Outcome::reset},
    {"stopped", Outcome::reset},
    {"unreachable", Outcome::refused},
    {"refused", Outcome::refused},
}};

const char* code_for(Outcome outcome, std::string_view stage) {
  switch (outcome) {
    case Outcome::tls_verify:
      return codes::tls_verify;
    case Outcome::tls_handshake:
      return codes::tls_handshake;
    case Outcome::timeout:
      return stage == stage_connect ? codes::connect_timeout : codes::idle_timeout;
    case Outcome::reset:
      return codes::reset;
    case Outcome::refused:
      return codes::connect_refused;
  }
  return codes::internal;
}

}  // namespace

RequestError classify_error(std::string_view stage, std::string_view display_text) {
  std::string message;
  message.reserve(stage.size() + 2 + display_text.size());
  message.append(stage).append(": ").append(display_text);
  const std::string lowered = lower_for_matching(message);
  for (const auto& rule : rules) {
    if (lowered.find(rule.needle) != std::string::npos) {
      return RequestError{code_for(rule.outcome, stage), std::move(message)};
    }
  }
  return RequestError{stage == stage_h3 ? codes::h3_protocol : codes::quic_transport, std::move(message)};
}

}  // namespace quicdial
