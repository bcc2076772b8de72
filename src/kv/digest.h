// SHA-256 digests of native bytes, as the host's hashlib.sha256 gives them, for keys built on hot
// paths without a round trip through the host. Uses the processor's SHA instructions when it has them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `size` bytes at `data`.
Sha256Digest sha256(const void* data, size_t size);
inline Sha256Digest sha256(std::string_view bytes) { return sha256(bytes.data(), bytes.size()); }

// hashlib.sha256(data).hexdigest()[:chars]: the first `chars` (at most 64) lowercase hexadecimal characters.
std::string sha256_hex(const void* data, size_t size, size_t chars = 64);
inline std::string sha256_hex(std::string_view bytes, size_t chars = 64) {
  return sha256_hex(bytes.data(), bytes.size(), chars);
}

// The same digest through the plain C++ rounds only, whatever the processor offers (for tests).
Sha256Digest sha256_portable(const void* data, size_t size);

}  // namespace kv
