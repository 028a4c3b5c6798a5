// printJson: the client's one line of output, a compact JSON object with sorted keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace certwarden {

using JsonValue = std::variant<bool, std::int64_t, std::string>;
// JsonObject: keys are kept in ascending byte order, the order in which they are written.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// kJsonFallbackLine: printed in place of an object that cannot be serialised. It is the one
// output whose keys are not sorted.
inline constexpr std::string_view kJsonFallbackLine = "{\"ok\":false,\"error\":\"json encoding failed\"}";

// serializeJson: `object` as compact JSON (no whitespace between tokens) with each solidus
// written as "\/", or none when a key or a text is not valid UTF-8.
std::optional<std::string> serializeJson(const JsonObject& object);

// jsonLine: the serialised object, or kJsonFallbackLine, and one line feed.
std::string jsonLine(const JsonObject& object);

// printJson: writes jsonLine(object) to standard output.
void printJson(const JsonObject& object);

}  // namespace certwarden
