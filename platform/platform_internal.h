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

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return CompareGuid(&a, &b); }

}  // namespace sim::detail
