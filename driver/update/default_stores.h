// The default stores: "StdDefaults" and "MfgDefaults" are NV-store variables whose data are whole store
// images. Read-only views of them take their place in the store list, are re-pointed whenever the NV
// image changes, and can rebuild the NV store from defaults at start.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;
struct VarStoreInfo;

// The firmware defaults file: FFS file of this name, raw section, instance 0, in any firmware volume.
inline constexpr EFI_GUID gFirmwareDefaultsFileGuid = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};
// Reported at the start of every rebuild from defaults.
inline constexpr UINT32 LoadDefaultsProgressCode = 0x03108002;

// LoadDefaults mode bits.
inline constexpr UINT32 LOAD_DEFAULTS_DROP_DEFAULTED = 0x01;  // keep only variables without a standard default
inline constexpr UINT32 LOAD_DEFAULTS_KEEP_PRESERVED = 0x02;  // ... and the preserved ones and boot options
inline constexpr UINT32 LOAD_DEFAULTS_START_UP = LOAD_DEFAULTS_DROP_DEFAULTED | LOAD_DEFAULTS_KEEP_PRESERVED;

// Lays out the store-list entries ahead of the volatile store in the order StoreMode gives (default
// views and the NV store nv), makes the NV entry the NV reference, and scans the NV store's end.
VOID BuildStoreList(VarDriver* d, const VarStoreInfo* nv);
// Re-points the default views (entries with exactly the view flags whose base lies in the NV image)
// at the current data of "MfgDefaults" / "StdDefaults"; a view whose variable is gone becomes an
// empty store at the NV image's base.
VOID RelocateDefaultStores(VarDriver* d);
// Rebuilds store from defaults: the default stores (from the firmware defaults file when fromFirmware,
// else from store itself) and the variables mode keeps. Writes only when the result differs in size
// or, with the defaults from the firmware, in any byte. An unreadable firmware file changes nothing.
// written (optional) tells whether the store was rewritten.
EFI_STATUS LoadDefaults(VarDriver* d, VarStoreInfo* store, bool fromFirmware, UINT32 mode, bool* written = nullptr);

// Reads the raw section of the firmware defaults file from the first firmware volume that has it into
// a boot-services pool buffer (released with FreeFirmwareDefaults). EFI_NOT_FOUND when none has it.
EFI_STATUS ReadFirmwareDefaults(VarDriver* d, VOID** buffer, UINTN* size);
VOID FreeFirmwareDefaults(VarDriver* d, VOID* buffer);
