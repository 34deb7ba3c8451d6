// Test-side EFI_SIGNATURE_LIST writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "auth/signature_list_format.h"

namespace esltest {

using Bytes = std::vector<uint8_t>;

// Overwrites four bytes in place, so b must already reach at + 4.
inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLe32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// Different n give different owners, as n also fills the last eight bytes.
inline EFI_GUID Owner(uint8_t n) { return EFI_GUID{0x11111111u * n, 0x2222, 0x3333, {n, n, n, n, n, n, n, n}}; }

struct Entry {
  EFI_GUID owner;
  Bytes data;
};

struct List {
  explicit List(const EFI_GUID& t = gEfiCertSha256Guid, std::vector<Entry> e = {}) : type(t), entries(std::move(e)) {}

  EFI_GUID type;
  std::vector<Entry> entries;
  uint32_t headerSize = 0;
  // Setting either size writes that number unchanged, so a test can make a list whose fields
  // disagree with its contents.
  std::optional<uint32_t> signatureSize;  // default: 16 + the first entry's data size
  std::optional<uint32_t> listSize;       // default: the real size

  Bytes Build() const {
    // A 32-byte hash gives 16 + 32 = 48. A list without entries states that same 48.
    const uint32_t sigSize = signatureSize.value_or(entries.empty() ? 16 + 32 : 16 + entries[0].data.size());
    Bytes out(SIGNATURE_LIST_HEADER_LENGTH + headerSize, 0);
    std::memcpy(out.data(), &type, sizeof(type));
    // Each entry is written at its own length. Entries of unequal length therefore give a list
    // whose stated signature size fits the first one.
    for (const Entry& e : entries) {
      const size_t at = out.size();
      out.resize(at + 16);
      std::memcpy(out.data() + at, &e.owner, 16);
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    // The total is known after the last entry is appended: with the standard 28-byte header, one
    // SHA-256 entry makes 28 + 48 = 76.
    PutLe32(out, SIGNATURE_LIST_SIZE_OFFSET, listSize.value_or(static_cast<uint32_t>(out.size())));
    PutLe32(out, SIGNATURE_LIST_HEADER_SIZE_OFFSET, headerSize);
    PutLe32(out, SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET, sigSize);
    return out;
  }
};

inline Bytes Hash(uint8_t fill) { return Bytes(32, fill); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace esltest
