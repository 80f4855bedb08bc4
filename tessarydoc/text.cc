/*
 * Turns raw bytes into UTF-8 text and caps its length. decodeText tries the decodings in a fixed
 * order: a UTF-16 byte-order mark, then a UTF-8 mark, which is dropped, then the zero-byte test
 * for unmarked little-endian UTF-16, then strict UTF-8. Only input that fails all of these is
 * repaired, and only then is a note returned. readText runs decodeText and then capText.
 */
#include "tessarydoc/text.h"

#include <cstdint>

#include "base/text.h"

namespace tessarydoc {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not
// form one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // A lead byte of E0 needs a second byte of A0 or more, which rules out overlong forms, and ED
    // needs 9F or less, which rules out surrogates; F0 and F4 do the same for four bytes and for
    // the U+10FFFF top.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool isUTF8(std::string_view data) {
  for (size_t i = 0; i < data.size();) {
    size_t n = utf8Len(data, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool looksUTF16(std::string_view data) {
  std::string_view sample = data.substr(0, 1024);
  if (sample.size() < 16) return false;
  size_t zeros = 0;
  for (size_t i = 1; i < sample.size(); i += 2) {
    if (sample[i] == 0) zeros++;
  }
  // More than a quarter of the sample must be zeros at odd offsets, and fewer than 16 bytes never
  // pass. In 16 bytes that means 5 of the 8 high bytes of little-endian units.
  return zeros * 4 > sample.size();
}

std::string fromUTF16(std::string_view data, bool bigEndian) {
  size_t units = data.size() / 2;
  std::string out;
  out.reserve(units + units / 2);
  auto unit = [&](size_t k) -> uint32_t {
    auto a = static_cast<uint8_t>(data[2 * k]), b = static_cast<uint8_t>(data[2 * k + 1]);
    return bigEndian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
  };
  for (size_t k = 0; k < units; k++) {
    uint32_t u = unit(k);
    // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600. An unpaired surrogate becomes U+FFFD, and an odd trailing byte is ignored.
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < units) {
      uint32_t v = unit(k + 1);
      if (v >= 0xDC00 && v < 0xE000) {
        base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        k++;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    base::AppendRune(out, u);
  }
  return out;
}

std::pair<std::string, std::string> decodeText(std::string_view data) {
  if (startsWith(data, "\xFF\xFE")) return {fromUTF16(data.substr(2), false), ""};
  if (startsWith(data, "\xFE\xFF")) return {fromUTF16(data.substr(2), true), ""};
  if (startsWith(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  if (looksUTF16(data)) return {fromUTF16(data, false), ""};
  if (isUTF8(data)) return {std::string(data), ""};
  std::string out;
  out.reserve(data.size());
  bool inBad = false;
  for (size_t i = 0; i < data.size();) {
    size_t n = utf8Len(data, i);
    // Each run of invalid bytes becomes a single space, so "a\x80\x80b" gives "a b".
    if (n == 0) {
      if (!inBad) out += ' ';
      inBad = true;
      i++;
      continue;
    }
    inBad = false;
    out.append(data.substr(i, n));
    i += n;
  }
  return {std::move(out), "this file is not valid UTF-8, so parts of it were replaced before it was examined"};
}

bool capText(std::string& text) {
  if (text.size() <= kMaxText) return false;
  // Steps back over UTF-8 continuation bytes so that the cut lands on a lead byte and no character
  // is split.
  size_t cut = kMaxText;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) cut--;
  text.resize(cut);
  return true;
}

Doc readText(std::string_view data) {
  auto [text, note] = decodeText(data);
  Doc d;
  d.Truncated = capText(text);
  d.Text = std::move(text);
  d.Kind = "text";
  d.Note = std::move(note);
  return d;
}

}  // namespace tessarydoc
