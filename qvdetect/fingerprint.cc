// Exact-data-match fingerprints: SHA-256 of normalised word shingles.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cpuid.h>
#include <immintrin.h>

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

// SHA-256 of short messages with the processor's SHA instructions. A shingle
// nearly always fits one block, and two blocks worked on together keep the
// instructions busy while each waits on its own previous round.
alignas(16) const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// N padded single-block messages to their digests.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void oneBlock(const unsigned char (*blocks)[64], unsigned char (*out)[32]) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The initial state as ABEF and CDGH.
  const __m128i init0 = _mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c);
  const __m128i init1 = _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19);
  __m128i s0[N], s1[N], w[N][4];
  for (int n = 0; n < N; n++) {
    s0[n] = init0;
    s1[n] = init1;
    for (int g = 0; g < 4; g++)
      w[n][g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[n] + 16 * g)), swap);
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; g++) {
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g]));
    for (int n = 0; n < N; n++) {
      __m128i m = _mm_add_epi32(w[n][g & 3], k);
      s1[n] = _mm_sha256rnds2_epu32(s1[n], s0[n], m);
      s0[n] = _mm_sha256rnds2_epu32(s0[n], s1[n], _mm_shuffle_epi32(m, 0x0E));
    }
    if (g >= 3 && g < 15) {
      // The schedule's next four words, into the slot of the oldest.
      int a = (g + 1) & 3;
      for (int n = 0; n < N; n++)
        w[n][a] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[n][a], w[n][(g + 2) & 3]),
                                                     _mm_alignr_epi8(w[n][g & 3], w[n][(g + 3) & 3], 4)),
                                       w[n][g & 3]);
    }
  }
  for (int n = 0; n < N; n++) {
    __m128i a = _mm_add_epi32(s0[n], init0), c = _mm_add_epi32(s1[n], init1);
    __m128i feba = _mm_shuffle_epi32(a, 0x1B), dchg = _mm_shuffle_epi32(c, 0xB1);
    __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0), hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[n]), _mm_shuffle_epi8(dcba, swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[n] + 16), _mm_shuffle_epi8(hgfe, swap));
  }
}

bool haveSHAInstructions() {
  static const bool have = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    bool sha = (b >> 29) & 1;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
    return sha && sse41 && ssse3;
  }();
  return have;
}

// A message of at most 55 bytes as its one padded block.
void padBlock(std::string_view msg, unsigned char block[64]) {
  std::memset(block, 0, 64);
  std::memcpy(block, msg.data(), msg.size());
  block[msg.size()] = 0x80;
  uint64_t bits = uint64_t(msg.size()) * 8;
  for (int i = 0; i < 8; i++) block[63 - i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace

void sha256(std::string_view msg, unsigned char out[32]) {
  if (msg.size() <= 55 && haveSHAInstructions()) {
    unsigned char block[1][64];
    padBlock(msg, block[0]);
    oneBlock<1>(block, reinterpret_cast<unsigned char(*)[32]>(out));
    return;
  }
  // The low-level calls: no algorithm fetch or lock per message.
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, msg.data(), msg.size());
  SHA256_Final(out, &ctx);
}

void sha256Pair(std::string_view a, std::string_view b, unsigned char outA[32], unsigned char outB[32]) {
  if (a.size() <= 55 && b.size() <= 55 && haveSHAInstructions()) {
    unsigned char blocks[2][64], out[2][32];
    padBlock(a, blocks[0]);
    padBlock(b, blocks[1]);
    oneBlock<2>(blocks, out);
    std::memcpy(outA, out[0], 32);
    std::memcpy(outB, out[1], 32);
    return;
  }
  sha256(a, outA);
  sha256(b, outB);
}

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
  // Of the first view: where each word begins, whether it holds a quote
  // character, whether it is nothing but quote characters.
  std::vector<uint8_t> quoted, allQuotes;
  std::vector<uint32_t> kept;  // first-view index of each word left when quotes go
  std::vector<uint32_t> run;
  bool first = true;
  std::string buf;
};

Shingler::Shingler() : impl_(std::make_unique<Impl>()) {}
Shingler::~Shingler() = default;

namespace {
inline bool isQuoteByte(unsigned char c) { return c == '`' || c == '\'' || c == '"' || c == '\\'; }
}  // namespace

void Shingler::scan(std::string_view view, int n, const FingerprintSet& set, std::vector<uint8_t>& matched,
                    bool quoteless) {
  if (n < 1) n = 1;
  if (n > 8) n = 8;
  Impl& im = *impl_;
  auto& words = im.words;
  words.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(view.data());
  size_t len = view.size();
  for (size_t i = 0; i < len;) {
    while (i < len && isFPSpace(p[i])) i++;
    size_t st = i;
    while (i < len && !isFPSpace(p[i])) i++;
    if (i > st) words.emplace_back(uint32_t(st), uint32_t(i));
  }
  const bool first = im.first;
  im.first = false;
  if (first) {
    // Remember which words quote removal changes, so that the quoteless view
    // hashes only the shingles it does not share with this one.
    im.quoted.assign(words.size(), 0);
    im.allQuotes.assign(words.size(), 0);
    im.kept.clear();
    for (size_t w = 0; w < words.size(); w++) {
      size_t q = 0;
      for (size_t b = words[w].first; b < words[w].second; b++) q += isQuoteByte(p[b]);
      im.quoted[w] = q > 0;
      im.allQuotes[w] = q == words[w].second - words[w].first;
      if (!im.allQuotes[w]) im.kept.push_back(uint32_t(w));
    }
  }
  // In the quoteless view, the shingles of up to run[i] words from word i are
  // the same words, next to each other and without quotes, in the first view,
  // and were hashed there.
  auto& run = im.run;
  run.assign(words.size() + 1, 0);
  if (quoteless && !first && im.kept.size() == words.size()) {
    for (size_t i = words.size(); i-- > 0;) {
      uint32_t w = im.kept[i];
      if (im.quoted[w]) continue;
      bool next = i + 1 < words.size() && im.kept[i + 1] == w + 1;
      run[i] = next ? run[i + 1] + 1 : 1;
    }
  }

  // Short shingles go into padded blocks hashed two at a time.
  const bool fast = haveSHAInstructions();
  unsigned char blocks[2][64], out[2][32];
  int queued = 0;
  auto look = [&](const unsigned char* md) {
    Digest d;
    std::memcpy(d.w, md, 32);
    if (size_t slot = set.find(d)) matched[slot - 1] = 1;
  };
  auto submit = [&](const char* sh, size_t len) {
    if (!fast || len > 55) {
      sha256(std::string_view(sh, len), out[0]);
      look(out[0]);
      return;
    }
    padBlock(std::string_view(sh, len), blocks[queued]);
    if (++queued == 2) {
      oneBlock<2>(blocks, out);
      look(out[0]);
      look(out[1]);
      queued = 0;
    }
  };

  const auto& trim = trimSet();
  std::string& buf = im.buf;
  for (size_t i = 0; i < words.size(); i++) {
    int from = int(run[i]) + 1;  // the first length not hashed already
    int last = int(std::min<size_t>(n, words.size() - i));
    if (from > last) continue;
    buf.clear();
    for (int k = 1; k <= last; k++) {
      auto [ws, we] = words[i + k - 1];
      if (k > 1) buf.push_back(' ');
      buf.append(view.data() + ws, we - ws);
      if (k < from) continue;
      // Words hold no white space and are joined by single spaces, so the
      // shingle is already normalised up to the trimming of its ends.
      size_t b = 0, e = buf.size();
      while (b < e && trim[static_cast<unsigned char>(buf[b])]) b++;
      while (e > b && trim[static_cast<unsigned char>(buf[e - 1])]) e--;
      if (e - b >= 4) submit(buf.data() + b, e - b);
    }
  }
  if (queued) {
    oneBlock<1>(blocks, out);
    look(out[0]);
  }
}

}  // namespace qvdetect::internal
