// The UEFI structures this platform reads from OVMF beyond the driver's tables (driver/common has
// the system table, boot, runtime and DXE services in full): the console output protocol, the
// loaded-image protocol and the memory attributes table.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/pi_tables.h"

typedef EFI_STATUS (*UEFI_FN)();  // a slot this platform never calls

// Completes the console protocol the system table points at.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  UEFI_FN Reset;
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
};

struct UEFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(UEFI_MEMORY_DESCRIPTOR) == 40);

struct UEFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  UEFI_FN Unload;
};

// The memory attributes table: this header, then NumberOfEntries descriptors of DescriptorSize bytes.
struct UEFI_MEMORY_ATTRIBUTES_TABLE {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Flags;
};

inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000;
inline constexpr UINT32 UEFI_RUNTIME_SERVICES_CODE = 5;

inline constexpr EFI_GUID gUefiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gUefiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
inline constexpr EFI_GUID gUefiMemoryAttributesTableGuid = {
    0xDCFA911D, 0x26EB, 0x469F, {0xA2, 0x20, 0x38, 0xB7, 0xDC, 0x46, 0x12, 0x20}};
