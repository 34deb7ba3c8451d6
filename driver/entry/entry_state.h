// State of the start-up inside VarDriver: what the store set-up took (so that teardown gives it
// back) and what it learnt from the NVRAM area HOB.
#pragma once

#include "common/efi_types.h"
#include "common/nvram_area.h"
#include "common/pi_tables.h"
#include "common/variable_interfaces.h"

struct EntryState {
  // The NVRAM area as the HOB described it; hasArea false when the set-up ran without one.
  bool hasArea;
  NvramAreaHobData area;
  UINT32* areaModeWord;  // the mode word inside the HOB, which the service writes back

  // SMRAM pages of the two store images, released by StoreTearDown.
  UINT8* nvImage;
  UINTN nvImagePages;
  UINT8* volatileImage;
  UINTN volatileImagePages;
  bool scratchArea;
  // Set by the driver entry before the store set-up: the set-up creates the name index but leaves it
  // detached, and the entry files it once, after the peer's images took the stores' place.
  bool indexAfterPeerImages;

  // The flash region that holds the banks (from the memory-space map; 0 and 0 when unknown or when
  // the banks do not lie inside one region). The flash-region check is armed by the driver entry.
  bool flashRegionCheckArmed;
  UINT64 flashRegionBase;
  UINT64 flashRegionLength;

  // Set by the NV store load: the store held no "StdDefaults"; the rebuild from defaults ran; it
  // rewrote the store; its status.
  bool defaultsMissing;
  bool defaultsRebuildRan;
  bool defaultsRewritten;
  EFI_STATUS defaultsStatus;

  // The driver entry's tables: the one given to it and the runtime services it fills (the SMM
  // runtime-services table when the SMM core publishes one).
  bool entered;
  EFI_SYSTEM_TABLE* systemTable;
  EFI_RUNTIME_SERVICES* bootRuntimeServices;
  EFI_RUNTIME_SERVICES* runtimeServices;
  bool runtimeSlotsFilled;
  VARIABLE_FUNCTIONS savedRuntimeSlots;

  // The peer's hand-over, copied into SMRAM; every address in it passed the buffer-validation service.
  NvramMailBoxRecord mailBox;
  bool hasPeer;
  UINT64 peerNvImage;
  UINT64 peerNvSize;
  UINT32 peerNvFirstRecordOffset;
  UINT64 peerVolatileImage;
  UINT64 peerVolatileSize;
  UINT8* syncFlags;  // the peer's two bytes
  bool SyncStopped;
  // The peer's copies were refreshed in full once; from then on only the changed ranges are copied.
  bool peerCopiesTaken;
  // Per image (NV, volatile): the offset of the free space when the copy was last refreshed (records
  // below it are in the copy, their password fields blanked), and per password-carrying variable the
  // offset of the newest record of its live chain (0: none), so that an update record appended to it
  // is known as one of its records.
  UINT32 peerSyncedFree[2];
  UINT32 peerShieldedNewest[2][2];

  // What the entry registered and installed, so that a failing entry or a teardown removes it.
  EFI_HANDLE commHandlerHandle;
  VOID* readyToLockRegistration;
  VOID* readyToBootRegistration;        // Secure Boot: the end of the pre-boot phase
  VOID* cryptoServiceRegistration;      // Secure Boot: the crypto service, when it came after the entry
  EFI_HANDLE protocolHandle;            // SMM variable, NVRAM update, check and policy interfaces
  UINT8 protocolsInstalled;             // bit i: interface i of that handle is installed
  EFI_HANDLE commProtocolHandle;        // the four-function interface under gVariableCommGuid
  bool commProtocolInstalled;
  bool runtimeAccessTableInstalled;
  VARIABLE_FUNCTIONS commInterface;
  VARIABLE_FUNCTIONS smmVariableInterface;
  NVRAM_UPDATE_PROTOCOL nvramUpdateInterface;
  UINT64 runtimeAccessControl;          // the configuration table's 8 bytes: SetRuntimeAccessCheck's address
};
