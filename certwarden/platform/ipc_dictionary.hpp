// Dictionary: the message type of the interprocess channel: text keys with string, bool or
// int64 values. Keys and strings are C strings: each is cut at its first NUL character.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace certwarden::platform::ipc {

using Value = std::variant<std::string, bool, std::int64_t>;
using Entries = std::map<std::string, Value, std::less<>>;

class Connection;
class Dictionary;
std::optional<Dictionary> createReply(const Dictionary& request);

class Dictionary {
 public:
  Dictionary() = default;
  explicit Dictionary(Entries entries) : entries_(std::move(entries)) {}

  void setString(std::string_view key, std::string_view value);
  void setBool(std::string_view key, bool value);
  void setInt64(std::string_view key, std::int64_t value);

  // The getters give no text, false and 0 when the key is missing or holds another type.
  std::optional<std::string> getString(std::string_view key) const;
  // findString: the string under `key` in place, valid while the dictionary is unchanged; null
  // when the key is missing or holds another type.
  const std::string* findString(std::string_view key) const;
  bool getBool(std::string_view key) const;
  std::int64_t getInt64(std::string_view key) const;

  const Entries& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // Equality compares the entries only, not the routing of a request or a reply.
  bool operator==(const Dictionary& other) const { return entries_ == other.entries_; }

 private:
  friend class Connection;
  friend std::optional<Dictionary> createReply(const Dictionary& request);

  Entries entries_;
  // awaitingReply_: the message id of a received request whose sender waits for a reply; 0 when
  // none is expected.
  std::uint64_t awaitingReply_ = 0;
  // replyTo_: for a reply made by createReply, the id of the request it answers; else 0.
  std::uint64_t replyTo_ = 0;
};

// createReply: an empty reply tied to `request`, or none when its sender expects no reply.
std::optional<Dictionary> createReply(const Dictionary& request);

}  // namespace certwarden::platform::ipc
