// The operations through which a variable store is written. Every store's image lives in memory;
// MemoryStoreAccess changes that image only, FlashStoreAccess (the NV store) drives the flash part
// and keeps the image equal to what the flash holds, also after a failed flash operation.
//
// Callers bracket their writes: BeginWrite, then one or more Erase/Program, then EndWrite over the
// same range. Addresses are addresses inside the store's memory image.
#pragma once

#include "common/efi_types.h"
#include "common/flash_interface.h"

struct VarDriver;
struct StoreAccess;

typedef bool (*StoreBeginWrite)(VarDriver* d, const StoreAccess* self, UINT8* address, UINTN size);
typedef bool (*StoreEndWrite)(VarDriver* d, const StoreAccess* self, UINT8* address, UINTN size);
// True when the range reads 0xFF afterwards.
typedef bool (*StoreErase)(VarDriver* d, const StoreAccess* self, UINT8* address, UINTN size);
typedef bool (*StoreProgram)(VarDriver* d, const StoreAccess* self, UINT8* address, UINTN size,
                             const VOID* source);
typedef EFI_STATUS (*StoreResetStore)(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size);
typedef EFI_STATUS (*StoreFinishReset)(VarDriver* d, const StoreAccess* self, UINT8 resetFailed, UINT8* image);
typedef EFI_STATUS (*StoreConvertPointers)(VarDriver* d, const StoreAccess* self, UINT8* newImage);
typedef EFI_STATUS (*StoreCheckBanks)(VarDriver* d, const StoreAccess* self, UINT8* image);
typedef EFI_STATUS (*StoreLoadStore)(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size,
                                     bool readOnly, UINT32* firstRecordOffset);

// The nine operations, in their slot order. Each receives the object it was reached through.
struct StoreAccess {
  StoreBeginWrite BeginWrite;            // slot 0
  StoreEndWrite EndWrite;                // slot 1
  StoreErase Erase;                      // slot 2
  StoreProgram Program;                  // slot 3
  StoreResetStore ResetStore;            // slot 4
  StoreFinishReset FinishReset;          // slot 5
  StoreConvertPointers ConvertPointers;  // slot 6
  StoreCheckBanks CheckBanks;            // slot 7
  StoreLoadStore LoadStore;              // slot 8
};

// The flash implementation's object: the nine flash operations followed by where the banks are.
struct FlashStoreAccessData {
  StoreAccess operations;
  UINT64 backupBank;      // flash address of the second bank; 0 with one bank only
  INT64 delta;            // main bank flash address minus the memory image address
  UINT64 mainBank;        // flash address of the current bank
  FlashInterface* flash;  // the platform's flash part
};

// Shared by every memory-only store; has no data beyond its operations.
extern const StoreAccess MemoryStoreAccess;
// The flash operations that start-up copies into VarDriver::update.flashStoreAccess.
extern const StoreAccess FlashStoreAccessOperations;

// Fills d->update.flashStoreAccess for a NV store image at `image` whose current bank is at
// flash address mainBank; backupBank 0 means one bank.
VOID FlashStoreAccessSetUp(VarDriver* d, FlashInterface* flash, UINT64 mainBank, UINT64 backupBank,
                           const UINT8* image);
// The image address plus delta: where an image byte lives in flash.
UINT64 FlashAddressOf(const FlashStoreAccessData* access, const UINT8* imageAddress);

// Memory ResetStore: keeps the firmware-volume and file headers, erases everything after them.
EFI_STATUS MemoryResetStore(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size);

// FlashInterface.Write of size bytes; size 0 succeeds without a call. A failure is reported as a
// status code while the boot phase lasts.
bool FlashWrite(VarDriver* d, FlashInterface* flash, UINT64 flashAddress, UINTN size, const VOID* source);
// Erases [flashAddress, flashAddress + size) and rewrites the bytes of the first and last 4 KiB
// blocks that lie outside the range, so that only the range reads 0xFF afterwards.
bool EraseRangePreserving(VarDriver* d, FlashInterface* flash, UINT64 flashAddress, UINTN size);
