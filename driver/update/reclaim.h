// Reclaim: a full store is rebuilt from its live variables. The compacted image, with the pending
// write already in it, is built in a scratch slot before any flash is touched, and then committed:
// into the other bank (which becomes current only once it is complete), or, with one bank, by erasing
// the store in place and refilling it variable by variable.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;
struct VarStoreInfo;
struct NvarAuthInfo;

// A variable name under a GUID; the name "*" stands for every name under that GUID. Lists end with a
// null name.
struct PreservedVariableEntry {
  const CHAR16* name;
  EFI_GUID guid;
};

// Variables that survive rebuilds, and GUIDs all of whose variables do.
extern const PreservedVariableEntry PreservedVariableList[];
extern const PreservedVariableEntry PreservedGuidList[];

// True when an entry of the list matches (same GUID, and the entry's name is "*" or equal).
bool PreservedListMatch(const PreservedVariableEntry* list, const CHAR16* name, const EFI_GUID* guid);

// Chooses the variables CopyStoreVariables copies; table is the filter's own context.
typedef bool (*StoreCopyFilter)(VarDriver* d, const VOID* table, const CHAR16* name, const EFI_GUID* guid);

// What a copy hook may do with the two stores of a copy: read a variable of the source, and copy a
// named variable from the source into the destination (EFI_ALREADY_STARTED when it is there already).
struct StoreCopyCallbacks {
  VarStoreInfo* source;
  VarStoreInfo* destination;
  EFI_STATUS (*Get)(VarDriver* d, const StoreCopyCallbacks* self, const CHAR16* name, const EFI_GUID* guid,
                    UINT32* attributes, UINTN* dataSize, VOID* data);
  EFI_STATUS (*Copy)(VarDriver* d, const StoreCopyCallbacks* self, const CHAR16* name, const EFI_GUID* guid);
};
typedef EFI_STATUS (*StoreCopyHook)(VarDriver* d, const StoreCopyCallbacks* callbacks);

// The filter of PreservedListMatch, with the list as table.
bool PreservedListFilter(VarDriver* d, const VOID* table, const CHAR16* name, const EFI_GUID* guid);

// The variables every rebuild keeps: preserved variables (but not the names listed under the GUID
// whose variables are kept only with a default), preserved GUIDs, the default stores themselves and
// every variable that also exists in a default view. A reclaim's second, filtered attempt (made only
// for a write of a preserved variable) keeps these and every variable a rule protects, and drops only
// what its caller could delete itself.
bool ReclaimKeepRule(VarDriver* d, const VOID* table, const CHAR16* name, const EFI_GUID* guid);

// Copies the live variables of source (those the filter accepts) into destination, chains collapsed
// into single records; variables the destination already has are left as they are.
EFI_STATUS CopyStoreVariables(VarDriver* d, VarStoreInfo* source, VarStoreInfo* destination, StoreCopyFilter filter,
                              const VOID* table, StoreCopyHook hook);

// Makes scratch an empty memory store in a scratch slot, shaped like store (size, flags, first record).
EFI_STATUS MakeScratchStore(VarDriver* d, const VarStoreInfo* store, VarStoreInfo* scratch);

// MakeScratchStore and CopyStoreVariables; on failure the slot is released.
EFI_STATUS BuildCompactedImage(VarDriver* d, VarStoreInfo* store, VarStoreInfo* scratch, StoreCopyFilter filter,
                               const VOID* table, StoreCopyHook hook);

// Makes target hold exactly the variables of image (a scratch store shaped like it).
EFI_STATUS CommitImage(VarDriver* d, VarStoreInfo* target, VarStoreInfo* image);

// Boot-option hook of a selective merge: BootOrder and the Boot#### options it names.
EFI_STATUS CopyBootOptions(VarDriver* d, const StoreCopyCallbacks* callbacks);

// Rebuilds target with the pending write (name, guid, attributes, data) in it. When the compacted store
// has no room for it and the request names a preserved variable, a second attempt leaves out the
// variables no rule protects, reporting each through the status-code service; any other write that
// does not fit answers EFI_OUT_OF_RESOURCES with the store unchanged. writableHead is the
// variable's current head record in target, or null; existingData its current data (appended to
// before data with EFI_VARIABLE_APPEND_WRITE). statusSoFar is the write path's result that led here.
EFI_STATUS Reclaim(VarDriver* d, VarStoreInfo* target, UINT8* writableHead, const CHAR16* name,
                   const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const VOID* data,
                   const VOID* existingData, UINTN existingSize, const NvarAuthInfo* auth,
                   EFI_STATUS statusSoFar);
