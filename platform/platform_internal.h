// Helpers shared by the source files of the Platform class (not part of its public interface).
#pragma once

#include <cstddef>
#include <cstring>

#include "common/efi_types.h"
#include "common/guid.h"

namespace sim::detail {

inline constexpr size_t kPoolAlignment = 16;
inline constexpr size_t kImageAlignment = 64;
inline constexpr size_t kSmramAlignment = EFI_PAGE_SIZE;

inline size_t AlignUp(size_t n, size_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }

// Host memory for SMRAM regions (page-aligned blocks of `size` bytes, contents undefined); a released
// block may serve a later platform of the same size.
uint8_t* AllocateSmramBlock(size_t size);
void ReleaseSmramBlock(uint8_t* block, size_t size);

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return CompareGuid(&a, &b); }

}  // namespace sim::detail
