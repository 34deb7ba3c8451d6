// The firmware tables and protocols through which the driver reaches its platform: the EFI system
// table with boot and runtime services, the DXE services table, the SMM system table, and the PI
// protocols the driver locates. Each has its full UEFI or PI layout for x86-64 (checked below), so
// the driver can be handed a firmware's real tables.
#pragma once

#include "common/efi_time.h"
#include "common/efi_types.h"
#include "common/guid.h"

// The UEFI table header that opens the system table and every services table.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;  // bytes of the whole table, header included
  UINT32 CRC32;       // over HeaderSize bytes with this field zero
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;       // "IBI SYST"
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;      // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;   // "RUNTSERV"
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;           // "DXE_SERV"
inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534d53ull;                       // "SMST"

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// The full tables follow, every slot at its UEFI or PI place. A slot nothing in this project calls is
// an opaque pointer-sized member (EFI_OPAQUE_SLOT): the driver cannot call it without a cast, so the
// slots a platform may leave null are exactly these.
typedef VOID* EFI_OPAQUE_SLOT;

typedef EFI_STATUS (EFIAPI* EFI_GET_VARIABLE)(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                       VOID* data);
typedef EFI_STATUS (EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
typedef EFI_STATUS (EFIAPI* EFI_SET_VARIABLE)(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                       VOID* data);
typedef EFI_STATUS (EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                                              UINT64* maxVariable);
typedef EFI_STATUS (EFIAPI* EFI_CONVERT_POINTER)(UINTN debugDisposition, VOID** address);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_OPAQUE_SLOT GetTime;
  EFI_OPAQUE_SLOT SetTime;
  EFI_OPAQUE_SLOT GetWakeupTime;
  EFI_OPAQUE_SLOT SetWakeupTime;
  EFI_OPAQUE_SLOT SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_OPAQUE_SLOT GetNextHighMonotonicCount;
  EFI_OPAQUE_SLOT ResetSystem;
  EFI_OPAQUE_SLOT UpdateCapsule;
  EFI_OPAQUE_SLOT QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);

typedef VOID (EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT event, VOID* context);

inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_OPAQUE_SLOT RaiseTPL;
  EFI_OPAQUE_SLOT RestoreTPL;
  EFI_STATUS (EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS (EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_OPAQUE_SLOT GetMemoryMap;
  EFI_STATUS (EFIAPI* AllocatePool)(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS (EFIAPI* FreePool)(VOID* buffer);
  EFI_STATUS (EFIAPI* CreateEvent)(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event);
  EFI_OPAQUE_SLOT SetTimer;
  EFI_OPAQUE_SLOT WaitForEvent;
  EFI_OPAQUE_SLOT SignalEvent;
  EFI_STATUS (EFIAPI* CloseEvent)(EFI_EVENT event);
  EFI_OPAQUE_SLOT CheckEvent;
  EFI_STATUS (EFIAPI* InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                         EFI_INTERFACE_TYPE type, VOID* interface);
  EFI_OPAQUE_SLOT ReinstallProtocolInterface;
  EFI_OPAQUE_SLOT UninstallProtocolInterface;
  EFI_STATUS (EFIAPI* HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
  VOID* Reserved;
  // Signals event whenever an interface of the protocol is installed.
  EFI_STATUS (EFIAPI* RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  EFI_OPAQUE_SLOT LocateHandle;
  EFI_OPAQUE_SLOT LocateDevicePath;
  EFI_STATUS (EFIAPI* InstallConfigurationTable)(const EFI_GUID* guid, VOID* table);
  EFI_OPAQUE_SLOT LoadImage;
  EFI_OPAQUE_SLOT StartImage;
  EFI_OPAQUE_SLOT Exit;
  EFI_OPAQUE_SLOT UnloadImage;
  EFI_OPAQUE_SLOT ExitBootServices;
  EFI_OPAQUE_SLOT GetNextMonotonicCount;
  EFI_OPAQUE_SLOT Stall;
  EFI_OPAQUE_SLOT SetWatchdogTimer;
  EFI_OPAQUE_SLOT ConnectController;
  EFI_OPAQUE_SLOT DisconnectController;
  EFI_OPAQUE_SLOT OpenProtocol;
  EFI_OPAQUE_SLOT CloseProtocol;
  EFI_OPAQUE_SLOT OpenProtocolInformation;
  EFI_OPAQUE_SLOT ProtocolsPerHandle;
  // The handle buffer comes from pool; the caller releases it with FreePool.
  EFI_STATUS (EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                                   UINTN* noHandles, EFI_HANDLE** buffer);
  EFI_STATUS (EFIAPI* LocateProtocol)(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_OPAQUE_SLOT InstallMultipleProtocolInterfaces;
  EFI_OPAQUE_SLOT UninstallMultipleProtocolInterfaces;
  EFI_STATUS (EFIAPI* CalculateCrc32)(const VOID* data, UINTN size, UINT32* crc);
  EFI_OPAQUE_SLOT CopyMem;
  EFI_OPAQUE_SLOT SetMem;
  EFI_STATUS (EFIAPI* CreateEventEx)(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                              const EFI_GUID* eventGroup, EFI_EVENT* event);
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);

// The console output protocol; only the firmware platform's own messages use it.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;  // null once ExitBootServices has succeeded
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

// PI SMM CPU I/O: the driver's only way to reach I/O ports.
enum EFI_SMM_IO_WIDTH : UINT32 { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2 };
struct EFI_SMM_IO_ACCESS2 {
  EFI_STATUS (EFIAPI* Read)(const struct EFI_SMM_CPU_IO2_PROTOCOL* self, EFI_SMM_IO_WIDTH width, UINT64 address,
                     UINTN count, VOID* buffer);
  EFI_STATUS (EFIAPI* Write)(const struct EFI_SMM_CPU_IO2_PROTOCOL* self, EFI_SMM_IO_WIDTH width, UINT64 address,
                      UINTN count, const VOID* buffer);
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);

typedef EFI_STATUS (EFIAPI* EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE dispatchHandle, const VOID* context,
                                                    VOID* commBuffer, UINTN* commBufferSize);
typedef EFI_STATUS (EFIAPI* EFI_SMM_NOTIFY_FN)(const EFI_GUID* protocol, VOID* interface, EFI_HANDLE handle);

// The head of a message to an SMI handler through the SMM communication protocol: the handler type,
// then MessageLength bytes of data, which the handler receives as its communication buffer.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  // the data follows
};
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 24);

// Answers of SMI handlers.
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_PENDING = 1;
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_QUIESCED = 2;
inline constexpr EFI_STATUS EFI_INTERRUPT_PENDING = EfiError(0);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS (EFIAPI* SmmInstallConfigurationTable)(const struct EFI_SMM_SYSTEM_TABLE2* self, const EFI_GUID* guid,
                                             VOID* table, UINTN tableSize);
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_STATUS (EFIAPI* SmmAllocatePool)(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS (EFIAPI* SmmFreePool)(VOID* buffer);
  EFI_STATUS (EFIAPI* SmmAllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS (EFIAPI* SmmFreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_OPAQUE_SLOT SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_STATUS (EFIAPI* SmmInstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                            EFI_INTERFACE_TYPE type, VOID* interface);
  EFI_STATUS (EFIAPI* SmmUninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface);
  EFI_OPAQUE_SLOT SmmHandleProtocol;
  EFI_STATUS (EFIAPI* SmmRegisterProtocolNotify)(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                          VOID** registration);
  EFI_OPAQUE_SLOT SmmLocateHandle;
  EFI_STATUS (EFIAPI* SmmLocateProtocol)(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS (EFIAPI* SmiManage)(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer,
                          UINTN* commBufferSize);
  EFI_STATUS (EFIAPI* SmiHandlerRegister)(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                   EFI_HANDLE* dispatchHandle);
  EFI_STATUS (EFIAPI* SmiHandlerUnRegister)(EFI_HANDLE dispatchHandle);
};
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 96);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 104);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 176);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS (EFIAPI* InSmm)(const EFI_SMM_BASE2_PROTOCOL* self, BOOLEAN* inSmram);
  EFI_STATUS (EFIAPI* GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL* self, EFI_SMM_SYSTEM_TABLE2** smst);
};

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_STATUS (EFIAPI* Open)(EFI_SMM_ACCESS2_PROTOCOL* self);
  EFI_STATUS (EFIAPI* Close)(EFI_SMM_ACCESS2_PROTOCOL* self);
  EFI_STATUS (EFIAPI* Lock)(EFI_SMM_ACCESS2_PROTOCOL* self);
  EFI_STATUS (EFIAPI* GetCapabilities)(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* smramMapSize,
                                EFI_SMRAM_DESCRIPTOR* smramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33);

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  UINT32 GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_OPAQUE_SLOT AddMemorySpace;
  EFI_OPAQUE_SLOT AllocateMemorySpace;
  EFI_OPAQUE_SLOT FreeMemorySpace;
  EFI_OPAQUE_SLOT RemoveMemorySpace;
  EFI_STATUS (EFIAPI* GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out);
  EFI_STATUS (EFIAPI* SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
  EFI_OPAQUE_SLOT GetMemorySpaceMap;
  EFI_OPAQUE_SLOT AddIoSpace;
  EFI_OPAQUE_SLOT AllocateIoSpace;
  EFI_OPAQUE_SLOT FreeIoSpace;
  EFI_OPAQUE_SLOT RemoveIoSpace;
  EFI_OPAQUE_SLOT GetIoSpaceDescriptor;
  EFI_OPAQUE_SLOT GetIoSpaceMap;
  EFI_OPAQUE_SLOT Dispatch;
  EFI_OPAQUE_SLOT Schedule;
  EFI_OPAQUE_SLOT Trust;
  EFI_OPAQUE_SLOT ProcessFirmwareVolume;
  EFI_STATUS (EFIAPI* SetMemorySpaceCapabilities)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
};
static_assert(sizeof(DXE_SERVICES) == 168);
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceAttributes) == 64);
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceCapabilities) == 160);

// Status codes.
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
// The head of a report's extended data (PI): its own size, the size of the bytes that follow it and
// the GUID that says what they are.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
struct EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_STATUS (EFIAPI* ReportStatusCode)(const EFI_SMM_STATUS_CODE_PROTOCOL* self, EFI_STATUS_CODE_TYPE type,
                                 EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID* callerId,
                                 const EFI_STATUS_CODE_DATA* data);
};
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS (EFIAPI* ReportStatusCode)(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                 const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data);
};

// Buffer-validation service: its first operation checks that a buffer lies outside SMRAM.
struct BUFFER_VALIDATION_PROTOCOL {
  EFI_STATUS (EFIAPI* ValidateBuffer)(const VOID* buffer, UINTN size);
};

// HOB list.
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // data follows
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

// HOB list: the hand-off header that opens every list.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

// SMRAM region states reported in EFI_SMRAM_DESCRIPTOR.RegionState.
inline constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
inline constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
inline constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
inline constexpr UINT64 EFI_CACHEABLE = 0x00000008;
inline constexpr UINT64 EFI_ALLOCATED = 0x00000010;

// GCD memory types reported by GetMemorySpaceDescriptor.
inline constexpr UINT32 EfiGcdMemoryTypeNonExistent = 0;
inline constexpr UINT32 EfiGcdMemoryTypeReserved = 1;
inline constexpr UINT32 EfiGcdMemoryTypeSystemMemory = 2;
inline constexpr UINT32 EfiGcdMemoryTypeMemoryMappedIo = 3;

// UEFI memory attributes and capabilities (EFI_GCD_MEMORY_SPACE_DESCRIPTOR).
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000;

// Status-code types.
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;

// PI and UEFI identifiers of the services above.
inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
inline constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};
inline constexpr EFI_GUID gEfiHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gEfiDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
inline constexpr EFI_GUID gEfiSmmStatusCodeProtocolGuid = {
    0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
inline constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
inline constexpr EFI_GUID gBufferValidationProtocolGuid = {
    0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};
inline constexpr EFI_GUID gEfiSmmExitBootServicesProtocolGuid = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
inline constexpr EFI_GUID gEfiEventExitBootServicesGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
// GUID HOB left by an earlier phase when the power-management timer no longer needs the start-up
// settling wait.
inline constexpr EFI_GUID gPmTimerReadyHobGuid = {
    0x3FCA54F6, 0xE1A2, 0x4B20, {0xBE, 0x76, 0x92, 0x6B, 0x4B, 0x48, 0xBF, 0xAA}};

// GUID HOB that the boot phase leaves to describe the NVRAM flash area; its data follows the 24-byte
// GUID HOB header.
inline constexpr EFI_GUID gNvramAreaHobGuid = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
struct NvramAreaHobData {
  UINT64 MainAddress;    // flash address of the main bank
  UINT64 BackupAddress;  // flash address of the backup bank; 0 when there is none
  UINT32 NvStoreSize;    // bytes of one bank's store
  UINT32 Unused;
  UINT32 Mode;           // the store mode word; the service clears its rebuild bit here after reading it
};
static_assert(offsetof(NvramAreaHobData, BackupAddress) == 8);
static_assert(offsetof(NvramAreaHobData, NvStoreSize) == 16);
static_assert(offsetof(NvramAreaHobData, Mode) == 24);

// Hand-over from the non-SMM half of the variable driver (the peer): the variable "NvramMailBox"
// under gVariableCommGuid holds an NvramMailBoxRecord. All addresses are the peer's, outside SMRAM.
inline constexpr EFI_GUID gVariableCommGuid = {
    0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
inline constexpr CHAR16 NvramMailBoxName[] = u"NvramMailBox";
typedef EFI_STATUS (EFIAPI* PEER_COMPLETION_FUNCTION)(VOID);
struct NvramMailBoxRecord {
  UINT64 PeerContext;         // see PEER_CONTEXT_*_OFFSET
  UINT64 CompletionFunction;  // a PEER_COMPLETION_FUNCTION, called once the service is ready
  UINT64 SyncFlags;           // 2 bytes: byte 0 stops the mirroring, byte 1 tells which images were refreshed
  UINT8 RewriteNvStore;       // nonzero: the service rewrites its NV store from the peer's at start
  UINT8 Unused[7];
};
static_assert(sizeof(NvramMailBoxRecord) == 32);
// In the peer's context: the address of its NV store descriptor (a VarStoreInfo) and the address of a
// PeerVolatileStore.
inline constexpr UINTN PEER_CONTEXT_NV_STORE_OFFSET = 0x2E0;
inline constexpr UINTN PEER_CONTEXT_VOLATILE_STORE_OFFSET = 0x2E8;
struct PeerVolatileStore {
  UINT64 Address;  // the peer's volatile store image
  UINT64 Size;
};

// PI firmware-volume protocol, as the boot phase publishes it on one handle per firmware volume.
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_WRITE_POLICY;
typedef UINT8 EFI_SECTION_TYPE;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
struct EFI_FV_WRITE_FILE_DATA;
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS (EFIAPI* GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS (EFIAPI* SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS (EFIAPI* ReadFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, VOID** Buffer,
                         UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                         UINT32* AuthenticationStatus);
  // With *Buffer null the section is returned in a new pool buffer, which the caller releases.
  EFI_STATUS (EFIAPI* ReadSection)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                            EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                            UINT32* AuthenticationStatus);
  EFI_STATUS (EFIAPI* WriteFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 NumberOfFiles,
                          EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA* FileData);
  EFI_STATUS (EFIAPI* GetNextFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                            EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_STATUS (EFIAPI* GetInfo)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                        UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS (EFIAPI* SetInfo)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                        UINTN BufferSize, const VOID* Buffer);
};
inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

// SMM configuration table that holds the runtime-services table of SMM; the variable service fills
// its variable slots for other SMM drivers.
inline constexpr EFI_GUID gEfiSmmRuntimeServicesTableGuid = {
    0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};
