// The on-firmware platform: what the variable service needs around it when it runs as a UEFI runtime
// driver inside OVMF. SMRAM is emulated in runtime memory (described through the SMM access
// protocol, refused by buffer validation), an SMM services table runs over it (pool and pages,
// protocol database with notifications, configuration tables, SMI handlers dispatched by a direct
// call), the NOR flash is a shared-memory PCI device backed by the host's image file, and the
// variable services of the firmware's runtime table become communication-buffer requests to the
// registered handler.
//
// Every byte here lives in the image (a runtime driver: runtime code and data) or in runtime pages,
// so that it stays reachable after ExitBootServices. After that point nothing calls a boot service.
#pragma once

#include "common/efi_types.h"
#include "common/flash_interface.h"
#include "common/pi_tables.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "firmware/ovmf/uefi_tables.h"

namespace ovmf {

inline constexpr UINTN kMaxProtocols = 32;
inline constexpr UINTN kMaxNotifications = 32;
inline constexpr UINTN kMaxConfigTables = 8;
inline constexpr UINTN kMaxSmiHandlers = 8;
inline constexpr UINTN kPoolBlockAlign = 16;

struct ProtocolEntry {
  EFI_HANDLE handle;
  EFI_GUID guid;
  VOID* interface;
  bool used;
};

struct NotifyEntry {
  EFI_GUID guid;
  EFI_SMM_NOTIFY_FN function;
  bool used;
};

struct SmiEntry {
  EFI_GUID type;
  EFI_SMM_HANDLER_ENTRY_POINT2 handler;
  bool used;
};

// The emulated SMRAM: one range of runtime pages. The first part is the page area (a bitmap), the
// rest the pool (first fit over blocks with a header each).
struct Smram {
  UINT8* base;
  UINT64 size;
  UINT8* poolBase;
  UINT64 poolSize;
  UINT64 pageCount;
  UINT8 pageMap[4096];  // one bit a page: up to 128 MiB of pages
};

// The flash: the BAR of the shared-memory device, whose bytes are the host's image file.
struct NorFlash {
  volatile UINT8* bytes;
  UINT64 address;  // the flash address the driver uses: the BAR's physical address
  UINT64 size;
  bool writeEnabled;
  UINT64 programs;
  UINT64 erases;
};

// The layout the host hands in through the firmware configuration device.
struct Layout {
  UINT32 banks;
  UINT64 storeSize;
  UINT64 fileSize;
  UINT64 cryptoSize;
};

struct Peer {
  UINT8 context[0x300];
  VarStoreInfo nvDescriptor;
  PeerVolatileStore volatileStore;
  UINT8 syncFlags[2];
  NvramMailBoxRecord record;
  UINT8* nvImage;
  UINT8* volatileImage;
};

struct Platform {
  EFI_HANDLE image;
  EFI_SYSTEM_TABLE* st;
  EFI_BOOT_SERVICES* bs;
  EFI_RUNTIME_SERVICES* rt;
  DXE_SERVICES* dxe;
  UEFI_LOADED_IMAGE_PROTOCOL* loadedImage;
  bool bootServicesGone;
  bool readyToBootSignalled;
  bool runtimeEntered;

  // What OVMF has not: the SMM runtime-services table (an SMM configuration table). The driver is
  // handed OVMF's own system table, boot, runtime and DXE services.
  EFI_RUNTIME_SERVICES smmRuntimeServices;

  EFI_SMM_SYSTEM_TABLE2 smst;
  EFI_SMM_BASE2_PROTOCOL smmBase;
  EFI_SMM_ACCESS2_PROTOCOL smmAccess;
  EFI_SMRAM_DESCRIPTOR smramDescriptor;
  BUFFER_VALIDATION_PROTOCOL bufferValidation;
  EFI_SMM_STATUS_CODE_PROTOCOL statusCode;
  FlashInterface flashInterface;
  FlashProviderProtocol flashProvider;
  UINT8 signalToken;
  ProtocolEntry protocols[kMaxProtocols];
  NotifyEntry notifications[kMaxNotifications];
  EFI_CONFIGURATION_TABLE smmConfigTables[kMaxConfigTables];
  SmiEntry smiHandlers[kMaxSmiHandlers];
  UINTN nextHandle;

  Smram smram;
  NorFlash flash;
  Layout layout;
  Peer peer;

  // The communication buffer the runtime variable services build their requests in: runtime pages
  // outside SMRAM, as the OS-facing half of a real service has them.
  UINT8* commBuffer;
  UINT64 commBufferSize;

  VarDriver driver;
};

Platform& P();
VOID* SystemTableEntry(const EFI_GUID* guid);  // in OVMF's configuration table

// freestanding.cpp / console
VOID DebugText(const CHAR8* text);
VOID DebugHex(const CHAR8* label, UINT64 value);
VOID Print(const CHAR16* text);

// smram.cpp
EFI_STATUS SmramSetUp(UINT64 bytes);
EFI_STATUS SmramAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
EFI_STATUS SmramFreePool(VOID* buffer);
EFI_STATUS SmramAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
EFI_STATUS SmramFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
bool OverlapsSmram(const VOID* buffer, UINTN size);

// smm_services.cpp
VOID SmmServicesSetUp();
EFI_STATUS SmmInstallProtocol(const EFI_GUID* guid, VOID* interface);
EFI_STATUS SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer, UINTN* commBufferSize);

// nor_flash.cpp
EFI_STATUS FlashSetUp();
EFI_STATUS CryptoSetUp();

// crypto_bridge.cpp
EFI_STATUS CryptoBridgeSetUp(volatile UINT8* area, UINT64 size);
EFI_STATUS ReadHostLayout(Layout* layout);

// boot_tables.cpp
EFI_STATUS DriverTablesSetUp();

// peer.cpp
EFI_STATUS PeerSetUp();

// runtime_variables.cpp
EFI_STATUS RuntimeVariablesSetUp();
EFI_STATUS SendEndOfBoot();
EFI_STATUS PublishSecureBootState();

}  // namespace ovmf
