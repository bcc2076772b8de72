/*
 * Computes SHA-256 over a buffer in one call. digest_with feeds the full 64-byte blocks straight
 * from the input to a compress function, pads the rest in a local buffer, and writes the state out
 * as bytes. The compress function is a parameter: sha256 uses the one pick_compress chose for this
 * CPU, sha256_portable names the plain C++ one, and both must give the same digest.
 */
#include "kv/digest.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define KV_SHA_EXTENSIONS 1
#include <immintrin.h>
#endif

namespace kv {
namespace {

// The alignment is required: compress_sha reads four entries at a time with an aligned load.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using Compress = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, size_t count);

// n must be from 1 to 31, as a shift by 32 is undefined; the callers here use 2 to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The casts come before the shifts because a byte promotes to signed int, which a value of 0x80 or
// more shifted by 24 would overflow. Bytes 00 00 01 02 give 258 on any host.
inline std::uint32_t load_be(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Updates state in place and needs no alignment of blocks; a count of 0 leaves state as it was.
void compress_portable(std::uint32_t state[8], const std::uint8_t* blocks, size_t count) {
  for (; count; --count, blocks += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be(blocks + 4 * t);
    // Extends the 16 input words to 64: w[16] is built from w[0], w[1], w[9] and w[14]. Sums wrap
    // modulo 2^32, as the algorithm wants.
    for (int t = 16; t < 64; ++t) {
      std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: the shift runs from h back to a, so that a variable is read before it
      // is overwritten.
      h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}

#ifdef KV_SHA_EXTENSIONS
// The SHA extensions keep the state as the lane pairs ABEF and CDGH and take two rounds per
// instruction; the message schedule of four words at a time is msg1, one add and msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha(std::uint32_t state[8], const std::uint8_t* blocks,
                                                                size_t count) {
  // Shuffle mask that reverses the bytes in each 32-bit lane, doing load_be for four words at
  // once.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // Vector names read from the highest lane to the lowest, so loading a, b, c, d gives dcba. The
  // shuffles regroup the two halves into the pairs the instructions expect.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; count; --count, blocks += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
      } else {
        // w is a ring of the last four groups of four words. For i = 5 the oldest is w[1], which
        // is overwritten, and the newest is w[0].
        const __m128i back4 = w[i & 3], back3 = w[(i + 1) & 3], back2 = w[(i + 2) & 3], back1 = w[(i + 3) & 3];
        // The alignr picks the words seven back: for words 16 to 19 it yields 9 to 12.
        __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(back4, back3), _mm_alignr_epi8(back1, back2, 4));
        w[i & 3] = _mm_sha256msg2_epu32(x, back1);
      }
      __m128i msg = _mm_add_epi32(w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      // Two rounds turn the old ABEF into the new CDGH, so the variables swap roles here and the
      // second call swaps them back. It uses the two low lanes of msg, hence the shuffle that
      // brings the high ones down.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  // Undoes the regrouping, so state is again a to h in memory order.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

Compress pick_compress() {
#ifdef KV_SHA_EXTENSIONS
  __builtin_cpu_init();
  // Running compress_sha on a CPU without these instructions would fault. SSE4.1 implies the SSSE3
  // it also uses.
  if (__builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1")) return compress_sha;
#endif
  return compress_portable;
}

Sha256Digest digest_with(Compress compress, const void* data, size_t size) {
  std::uint32_t state[8];
  std::memcpy(state, kInitial, sizeof state);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  size_t whole = size / 64;
  if (whole) compress(state, bytes, whole);
  // the tail, the 0x80 marker and the bit length fill one or two last blocks
  std::uint8_t last[128] = {};
  size_t tail = size % 64;
  // With size 0 neither this copy nor the call above touches data, so it may be null then.
  if (tail) std::memcpy(last, bytes + whole * 64, tail);
  last[tail] = 0x80;
  // The marker and the length take 9 bytes: a tail of 55 just fills one block, a tail of 56 needs
  // a second.
  size_t last_size = tail < 56 ? 64 : 128;
  std::uint64_t bits = std::uint64_t(size) * 8;
  // The length goes big-endian into the last 8 bytes: for size 3 it is 24 bits, so last[63] is 24
  // and the seven bytes before it are 0.
  for (int i = 0; i < 8; ++i) last[last_size - 1 - i] = std::uint8_t(bits >> (8 * i));
  compress(state, last, last_size / 64);
  Sha256Digest out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = std::uint8_t(state[i] >> (24 - 8 * j));
  return out;
}

}  // namespace

Sha256Digest sha256(const void* data, size_t size) {
  // Chosen once, on the first call; initialisation of a local static is thread-safe.
  static const Compress compress = pick_compress();
  return digest_with(compress, data, size);
}

Sha256Digest sha256_portable(const void* data, size_t size) { return digest_with(compress_portable, data, size); }

std::string sha256_hex(const void* data, size_t size, size_t chars) {
  static constexpr char kHex[] = "0123456789abcdef";
  Sha256Digest digest = sha256(data, size);
  // A digest of 32 bytes has 64 hex digits, so larger requests are cut to that.
  if (chars > 64) chars = 64;
  std::string out(chars, '0');
  // Even positions take the high half of a byte, odd ones the low half: a digest starting ab cd
  // with chars 3 gives "abc".
  for (size_t i = 0; i < chars; ++i) out[i] = kHex[(digest[i / 2] >> (i % 2 ? 0 : 4)) & 0xF];
  return out;
}

}  // namespace kv
