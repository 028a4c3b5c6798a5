// UTF-8 helpers: strict validation, decoding with U+FFFD for ill-formed sequences, encoding,
// and full Unicode upper-casing.
#pragma once

#include <string>
#include <string_view>

namespace certwarden {

// isValidUtf8: whether `bytes` is well-formed UTF-8 as a whole (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// decodeNext: the scalar of `bytes` at byte offset `pos` (< bytes.size()), or U+FFFD for a
// maximal ill-formed subpart there; advances `pos` past what it read. Scanning a text with it
// gives the scalars of decodeUtf8 without a copy of the text.
char32_t decodeNext(std::string_view bytes, std::size_t& pos);

// decodeUtf8: the scalars of `bytes`; each maximal ill-formed subpart becomes one U+FFFD.
std::u32string decodeUtf8(std::string_view bytes);

// encodeUtf8: the UTF-8 bytes of `text`.
std::string encodeUtf8(std::u32string_view text);

// repairUtf8: `bytes` with each maximal ill-formed subpart replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// uppercased: `text` upper-cased by the full Unicode mapping, in which one character can become
// several (U+00DF becomes "SS", U+FB00 becomes "FF").
std::u32string uppercased(std::u32string_view text);

}  // namespace certwarden
