#include "json.hpp"

#include <cstdio>

#include "utf8.hpp"

namespace certwarden {
namespace {

bool appendString(std::string& out, std::string_view text) {
  if (!isValidUtf8(text)) {
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0x0f];
          out += kHex[c & 0x0f];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return true;
}

}  // namespace

std::optional<std::string> serializeJson(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) {
      out += ',';
    }
    first = false;
    if (!appendString(out, key)) {
      return std::nullopt;
    }
    out += ':';
    if (const bool* flag = std::get_if<bool>(&value)) {
      out += *flag ? "true" : "false";
    } else if (const std::int64_t* number = std::get_if<std::int64_t>(&value)) {
      out += std::to_string(*number);
    } else if (!appendString(out, std::get<std::string>(value))) {
      return std::nullopt;
    }
  }
  out += '}';
  return out;
}

std::string jsonLine(const JsonObject& object) {
  std::optional<std::string> text = serializeJson(object);
  std::string line = text ? std::move(*text) : std::string(kJsonFallbackLine);
  line += '\n';
  return line;
}

void printJson(const JsonObject& object) {
  const std::string line = jsonLine(object);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace certwarden
