#include "platform/ipc_dictionary.hpp"

namespace certwarden::platform::ipc {
namespace {

// cString: `text` up to its first NUL character, as a C string would hold it.
std::string cString(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

}  // namespace

void Dictionary::setString(std::string_view key, std::string_view value) {
  entries_.insert_or_assign(cString(key), Value(cString(value)));
}

void Dictionary::setBool(std::string_view key, bool value) { entries_.insert_or_assign(cString(key), Value(value)); }

void Dictionary::setInt64(std::string_view key, std::int64_t value) {
  entries_.insert_or_assign(cString(key), Value(value));
}

std::optional<std::string> Dictionary::getString(std::string_view key) const {
  const std::string* text = findString(key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

const std::string* Dictionary::findString(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : std::get_if<std::string>(&it->second);
}

bool Dictionary::getBool(std::string_view key) const {
  auto it = entries_.find(key);
  const bool* value = it == entries_.end() ? nullptr : std::get_if<bool>(&it->second);
  return value != nullptr && *value;
}

std::int64_t Dictionary::getInt64(std::string_view key) const {
  auto it = entries_.find(key);
  const std::int64_t* value = it == entries_.end() ? nullptr : std::get_if<std::int64_t>(&it->second);
  return value != nullptr ? *value : 0;
}

std::optional<Dictionary> createReply(const Dictionary& request) {
  if (request.awaitingReply_ == 0) {
    return std::nullopt;
  }
  Dictionary reply;
  reply.replyTo_ = request.awaitingReply_;
  return reply;
}

}  // namespace certwarden::platform::ipc
