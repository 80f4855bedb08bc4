// Exact-data-match fingerprints: SHA-256 of normalised word shingles.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "qvdetect/internal.h"

namespace qvdetect::internal {

namespace {

inline bool isFPSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The 34 bytes trimmed from both ends of a normalised shingle.
const std::array<bool, 256>& trimSet() {
  static const auto t = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view(" \t\n\r\f\v.,;:!?\"'()[]{}<>/|@#*=+~^&%$")) t[c] = true;
    return t;
  }();
  return t;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void fingerprintSet(const std::vector<std::string>& in, FingerprintSet& out) {
  for (const auto& raw : in) {
    std::string_view t = trimSpace(raw);
    if (t.size() != 64) continue;
    unsigned char bytes[32];
    bool ok = true;
    for (size_t i = 0; i < 32 && ok; i++) {
      int hi = hexVal(char(lowerASCII(t[2 * i]))), lo = hexVal(char(lowerASCII(t[2 * i + 1])));
      if (hi < 0 || lo < 0) ok = false;
      else bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (!ok) continue;
    Digest d;
    std::memcpy(d.w, bytes, 32);
    out.insert(d);
  }
}

std::string fingerprintNormalize(std::string_view s) {
  std::string out;
  bool space = false;
  for (unsigned char c : s) {
    if (isFPSpace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(char(c));
  }
  const auto& trim = trimSet();
  size_t b = 0, e = out.size();
  while (b < e && trim[static_cast<unsigned char>(out[b])]) b++;
  while (e > b && trim[static_cast<unsigned char>(out[e - 1])]) e--;
  return out.substr(b, e - b);
}

struct Shingler::Impl {
  std::vector<std::pair<uint32_t, uint32_t>> words;
  std::string buf;
};

Shingler::Shingler() : impl_(std::make_unique<Impl>()) {}
Shingler::~Shingler() = default;

void Shingler::scan(std::string_view view, int n, const FingerprintSet& set, std::vector<uint8_t>& matched) {
  if (n < 1) n = 1;
  if (n > 8) n = 8;
  auto& words = impl_->words;
  words.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(view.data());
  size_t len = view.size();
  for (size_t i = 0; i < len;) {
    while (i < len && isFPSpace(p[i])) i++;
    size_t st = i;
    while (i < len && !isFPSpace(p[i])) i++;
    if (i > st) words.emplace_back(uint32_t(st), uint32_t(i));
  }
  const auto& trim = trimSet();
  std::string& buf = impl_->buf;
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (size_t i = 0; i < words.size(); i++) {
    buf.clear();
    for (int k = 1; k <= n && i + k - 1 < words.size(); k++) {
      auto [ws, we] = words[i + k - 1];
      if (k > 1) buf.push_back(' ');
      buf.append(view.data() + ws, we - ws);
      // Words hold no white space and are joined by single spaces, so the
      // shingle is already normalised up to the trimming of its ends.
      size_t b = 0, e = buf.size();
      while (b < e && trim[static_cast<unsigned char>(buf[b])]) b++;
      while (e > b && trim[static_cast<unsigned char>(buf[e - 1])]) e--;
      if (e - b < 4) continue;
      SHA256(reinterpret_cast<const unsigned char*>(buf.data() + b), e - b, md);
      Digest d;
      std::memcpy(d.w, md, 32);
      if (size_t slot = set.find(d)) matched[slot - 1] = 1;
    }
  }
}

}  // namespace qvdetect::internal
