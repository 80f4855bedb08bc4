#pragma once
// Text helpers with the exact behaviour of their Go counterparts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Go's %q: a double-quoted literal with Go escapes (\a \b \f \n \r \t \v \\ \",
// \xNN for invalid bytes, \uNNNN / \UNNNNNNNN for non-printable runes).
std::string Quote(std::string_view s);
// Text from a page or a peer for a log line: as Quote escapes it, without the
// quotes around it and with double quotes as they are, so that a line break
// or a control character in it cannot start or forge a line of its own.
std::string LogSafe(std::string_view s);

// Go's time.Duration.String: "0s", "50ms", "1.5s", "1m0s", "2h3m4.5s", "1µs", "10ns".
std::string DurationText(std::chrono::nanoseconds d);

std::string Base36(uint64_t n);
std::string HexLower(std::string_view bytes);

// UTF-8.
bool ValidUTF8(std::string_view s);
// Decodes one rune at s[i]; returns the rune (0xFFFD for an invalid byte) and sets
// size (1 for an invalid byte). Go's utf8.DecodeRuneInString.
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
void AppendRune(std::string& out, char32_t r);  // invalid runes as U+FFFD
// The longest prefix of at most n bytes that does not end inside a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t n);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Go's unicode.IsSpace.
bool IsSpace(char32_t r);
// Go's strings.TrimSpace (Unicode white space).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Unicode simple lower-casing (ICU u_tolower per rune), Go's strings.ToLower for
// most text.
std::string ToLower(std::string_view s);

// Standard base64 (RFC 4648) with padding.
std::string Base64Encode(std::string_view bytes);
// Strict: the alphabet, '=' padding to a multiple of 4, no white space, zero
// unused bits. Go's base64.StdEncoding.DecodeString minus its newline skipping.
std::optional<std::string> Base64Decode(std::string_view text);

// Digests as raw bytes.
std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);
std::string SHA256Hex(std::string_view data);

// n bytes from the kernel's cryptographic source, or an error.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t n);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);

}  // namespace base
