// An SMM driver of the platform that uses the variable service's NVRAM update protocol, as a firmware
// update driver does: it locates the protocol in the SMM protocol database and calls it, with the
// image in a buffer of its own from the SMM pool.
#pragma once

#include <cstdint>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"

namespace sim {

class Platform;

inline constexpr EFI_GUID kNvramUpdateProtocolName = {
    0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};

class NvramUpdateClient {
 public:
  explicit NvramUpdateClient(Platform& platform) : platform_(platform) {}

  // True when the protocol is installed.
  bool Located() const;
  // MergeIntoImage over a copy of image in SMM pool; the copy (as the call left it) comes back into
  // image. EFI_NOT_FOUND when the protocol is not installed, EFI_OUT_OF_RESOURCES without pool.
  EFI_STATUS Merge(std::vector<uint8_t>& image, bool replace);
  // MergeIntoImage with exactly these arguments (a null or short buffer included).
  EFI_STATUS MergeAt(void* image, uint64_t size, bool replace);
  // SwitchNvramRegion.
  EFI_STATUS Switch(uint64_t mainBank, uint64_t backupBank, uint64_t size);

 private:
  struct Protocol;
  Protocol* Locate() const;
  Platform& platform_;
};

}  // namespace sim
