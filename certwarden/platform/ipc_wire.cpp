#include "platform/ipc_wire.hpp"

#include <cstring>
#include <string_view>

namespace certwarden::platform::ipc {
namespace {

enum : std::uint8_t { kTypeString = 1, kTypeBool = 2, kTypeInt64 = 3 };
constexpr std::uint8_t kFlagExpectsReply = 0x01;

void putUint(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void putText(std::vector<std::uint8_t>& out, std::string_view text) {
  putUint(out, text.size(), 4);
  out.insert(out.end(), text.begin(), text.end());
}

// Reader: takes values off the front of a body; every read fails once the body is short.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool atEnd() const { return bytes_.empty(); }

  std::optional<std::uint64_t> uint(std::size_t size) {
    if (bytes_.size() < size) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value = (value << 8) | bytes_[i];
    }
    bytes_ = bytes_.subspan(size);
    return value;
  }

  // text: a length-prefixed text without NUL characters.
  std::optional<std::string> text() {
    auto size = uint(4);
    if (!size || *size > bytes_.size()) {
      return std::nullopt;
    }
    std::string value(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::size_t>(*size));
    bytes_ = bytes_.subspan(static_cast<std::size_t>(*size));
    if (value.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// readValue: reads one typed value into `value`; false when it is malformed.
bool readValue(Reader& reader, Value& value) {
  auto type = reader.uint(1);
  if (!type) {
    return false;
  }
  switch (*type) {
    case kTypeString: {
      auto text = reader.text();
      if (text) {
        value.emplace<std::string>(std::move(*text));
      }
      return text.has_value();
    }
    case kTypeBool: {
      auto flag = reader.uint(1);
      if (flag && *flag <= 1) {
        value.emplace<bool>(*flag == 1);
        return true;
      }
      return false;
    }
    case kTypeInt64: {
      auto number = reader.uint(8);
      if (number) {
        value.emplace<std::int64_t>(static_cast<std::int64_t>(*number));
      }
      return number.has_value();
    }
    default:
      return false;
  }
}

}  // namespace

std::vector<std::uint8_t> encodeFrame(const WireMessage& message) {
  std::vector<std::uint8_t> out(kLengthBytes, 0);
  out.push_back(message.expectsReply ? kFlagExpectsReply : 0);
  putUint(out, message.id, 8);
  putUint(out, message.inReplyTo, 8);
  putUint(out, message.entries.size(), 4);
  for (const auto& [key, value] : message.entries) {
    putText(out, key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.push_back(kTypeString);
      putText(out, *text);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      out.push_back(kTypeBool);
      out.push_back(*flag ? 1 : 0);
    } else {
      out.push_back(kTypeInt64);
      putUint(out, static_cast<std::uint64_t>(std::get<std::int64_t>(value)), 8);
    }
  }
  const std::uint64_t bodySize = out.size() - kLengthBytes;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    out[i] = static_cast<std::uint8_t>(bodySize >> (8 * (kLengthBytes - 1 - i)));
  }
  return out;
}

std::uint32_t decodeLength(std::span<const std::uint8_t, kLengthBytes> prefix) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
         std::uint32_t{prefix[3]};
}

std::optional<WireMessage> decodeBody(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxBodyBytes) {
    return std::nullopt;
  }
  Reader reader(body);
  auto flags = reader.uint(1);
  auto id = reader.uint(8);
  auto inReplyTo = reader.uint(8);
  auto count = reader.uint(4);
  if (!flags || !id || !inReplyTo || !count || (*flags & ~kFlagExpectsReply) != 0 || *id == 0) {
    return std::nullopt;
  }
  WireMessage message{*id, *inReplyTo, (*flags & kFlagExpectsReply) != 0, {}};
  if (message.expectsReply && message.inReplyTo != 0) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = reader.text();
    if (!key) {
      return std::nullopt;
    }
    Value value;
    if (!readValue(reader, value) || !message.entries.emplace(std::move(*key), std::move(value)).second) {
      return std::nullopt;
    }
  }
  if (!reader.atEnd()) {
    return std::nullopt;
  }
  return message;
}

}  // namespace certwarden::platform::ipc
