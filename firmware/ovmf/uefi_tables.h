// The firmware's own tables as UEFI and PI lay them out in full, as OVMF hands them to an image: the
// system table, boot and runtime services, the DXE services table, the loaded-image protocol and the
// memory attributes table. The driver's tables in driver/common are cut down to what it calls; the
// on-firmware platform takes these and fills the driver's.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/pi_tables.h"

struct UEFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

typedef EFI_STATUS (*UEFI_FN)();  // a slot this platform never calls

struct UEFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  UEFI_FN Reset;
  EFI_STATUS (*OutputString)(UEFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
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

struct UEFI_BOOT_SERVICES {
  UEFI_TABLE_HEADER Hdr;
  EFI_TPL (*RaiseTPL)(EFI_TPL tpl);
  VOID (*RestoreTPL)(EFI_TPL tpl);
  EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  UEFI_FN GetMemoryMap;
  EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS (*FreePool)(VOID* buffer);
  EFI_STATUS (*CreateEvent)(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event);
  UEFI_FN SetTimer;
  UEFI_FN WaitForEvent;
  EFI_STATUS (*SignalEvent)(EFI_EVENT event);
  EFI_STATUS (*CloseEvent)(EFI_EVENT event);
  UEFI_FN CheckEvent;
  EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                         VOID* interface);
  UEFI_FN ReinstallProtocolInterface;
  UEFI_FN UninstallProtocolInterface;
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
  VOID* Reserved;
  EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  UEFI_FN LocateHandle;
  UEFI_FN LocateDevicePath;
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID* guid, VOID* table);
  UEFI_FN LoadImage;
  UEFI_FN StartImage;
  UEFI_FN Exit;
  UEFI_FN UnloadImage;
  UEFI_FN ExitBootServices;
  UEFI_FN GetNextMonotonicCount;
  UEFI_FN Stall;
  UEFI_FN SetWatchdogTimer;
  UEFI_FN ConnectController;
  UEFI_FN DisconnectController;
  UEFI_FN OpenProtocol;
  UEFI_FN CloseProtocol;
  UEFI_FN OpenProtocolInformation;
  UEFI_FN ProtocolsPerHandle;
  EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                                   UINTN* noHandles, EFI_HANDLE** buffer);
  EFI_STATUS (*LocateProtocol)(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  UEFI_FN InstallMultipleProtocolInterfaces;
  UEFI_FN UninstallMultipleProtocolInterfaces;
  EFI_STATUS (*CalculateCrc32)(const VOID* data, UINTN size, UINT32* crc);
  UEFI_FN CopyMem;
  UEFI_FN SetMem;
  EFI_STATUS (*CreateEventEx)(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                              const EFI_GUID* eventGroup, EFI_EVENT* event);
};
static_assert(offsetof(UEFI_BOOT_SERVICES, LocateProtocol) == 24 + 37 * 8);
static_assert(offsetof(UEFI_BOOT_SERVICES, CreateEventEx) == 0x170);

struct UEFI_RUNTIME_SERVICES {
  UEFI_TABLE_HEADER Hdr;
  UEFI_FN GetTime;
  UEFI_FN SetTime;
  UEFI_FN GetWakeupTime;
  UEFI_FN SetWakeupTime;
  UEFI_FN SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  UEFI_FN GetNextHighMonotonicCount;
  UEFI_FN ResetSystem;
  UEFI_FN UpdateCapsule;
  UEFI_FN QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(offsetof(UEFI_RUNTIME_SERVICES, QueryVariableInfo) == 24 + 13 * 8);

struct UEFI_SYSTEM_TABLE {
  UEFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  UEFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  UEFI_RUNTIME_SERVICES* RuntimeServices;
  UEFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(UEFI_SYSTEM_TABLE, ConfigurationTable) == 112);

struct UEFI_DXE_SERVICES {
  UEFI_TABLE_HEADER Hdr;
  UEFI_FN AddMemorySpace;
  UEFI_FN AllocateMemorySpace;
  UEFI_FN FreeMemorySpace;
  UEFI_FN RemoveMemorySpace;
  EFI_STATUS (*GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out);
  EFI_STATUS (*SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
  UEFI_FN GetMemorySpaceMap;
  UEFI_FN AddIoSpace;
  UEFI_FN AllocateIoSpace;
  UEFI_FN FreeIoSpace;
  UEFI_FN RemoveIoSpace;
  UEFI_FN GetIoSpaceDescriptor;
  UEFI_FN GetIoSpaceMap;
  UEFI_FN Dispatch;
  UEFI_FN Schedule;
  UEFI_FN Trust;
  UEFI_FN ProcessFirmwareVolume;
  EFI_STATUS (*SetMemorySpaceCapabilities)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
};

struct UEFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  UEFI_SYSTEM_TABLE* SystemTable;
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

inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000;
inline constexpr UINT32 UEFI_RUNTIME_SERVICES_CODE = 5;

inline constexpr EFI_GUID gUefiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID gUefiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
inline constexpr EFI_GUID gUefiMemoryAttributesTableGuid = {
    0xDCFA911D, 0x26EB, 0x469F, {0xA2, 0x20, 0x38, 0xB7, 0xDC, 0x46, 0x12, 0x20}};
