// State of the variable-update subsystem inside VarDriver: the flash access object of the NV store,
// the scratch area, and the flags of the write path.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/hooks.h"
#include "core/store_access.h"
#include "update/image_changes.h"

struct VarDriver;
// The variable-check layer's check of one write (name, GUID, attributes as asked, payload, source).
// Judges a change of one variable's default inside a default-store write: the current default and the
// new one (both as the images hold them). EFI_SUCCESS allows it.
typedef EFI_STATUS (*DEFAULT_CHANGE_RULE)(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                                          const UINT8* current, UINTN currentSize, const UINT8* next, UINTN nextSize);
typedef EFI_STATUS (*SET_VARIABLE_CHECK)(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                         UINTN dataSize, const VOID* data, UINT32 source);
// Whether any rule above the write path protects a variable (name, GUID): a property, a policy, the
// check chain's answer to a delete, the setup lock, the Secure Boot subsystem.
typedef bool (*VARIABLE_PROTECTION_QUERY)(VarDriver* d, const CHAR16* name, const EFI_GUID* guid);

struct UpdateState {
  // The NV store's flash access object; filled by start-up, changed by bank swaps and relocation.
  FlashStoreAccessData flashStoreAccess;

  // Scratch area: three slots of scratchSize / 3 bytes each, lent out for temporary images.
  UINT8* scratchBase;
  UINT32 scratchSize;
  UINT8 scratchBusy;  // bit i set: slot i is lent out

  // Set by the SMM ready-to-lock notification; from then on requests are untrusted by default.
  bool ReadyToLock;
  // Set by the SMM ready-to-lock notification when the memory-overwrite request is in force.
  bool MorEnabled;
  // True while a SetVariable made through the SMM variable protocol runs (a trusted caller).
  bool ViaSmmProtocol;

  // The variable-check layer, set by the constructor list that sets the layer up; null: no layer,
  // which is never locked and so applies no rule.
  SET_VARIABLE_CHECK setVariableCheck;
  // The setup lock (pre-write hook 1), set by the driver entry; null: no lock on this write path.
  SetVariableHook setupLockHook;
  // The setup lock's rule on the defaults of the variables it guards (the hook above never sees a
  // default-store write as a write of them); null: no such rule.
  DEFAULT_CHANGE_RULE setupLockDefaultRule;
  // The rules a reclaim's filtered attempt asks before it leaves a variable out, set by the driver
  // entry; null: every variable counts as protected, so that attempt drops nothing.
  VARIABLE_PROTECTION_QUERY variableProtected;

  // Memory-overwrite request lock, as its variable stores it: 0 unlocked, 1 locked without key, 2
  // locked with key; the unlock key, meaningful only in state 2 (any 8 bytes, zeros included).
  UINT8 MorLockState;
  UINT8 morKey[8];

  // What changed in the NV and volatile store images since the peer's copies were last refreshed.
  ImageChanges imageChanges[IMAGE_KINDS];
  // The part of each image's free space known erased since its last full check.
  KnownCleanSpace knownCleanSpace[IMAGE_KINDS];
};
