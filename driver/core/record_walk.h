// Walking the records of one store, finding a variable in one store or across the StoreList, reading
// a variable's data and single steps of an enumeration inside one store.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "core/record_format.h"
#include "core/variable_store.h"

struct VarDriver;

// The next well-formed record after position p (any kind); p null or at/after freePtr gives null.
// Records that were begun and never committed, or whose checksum fails, are stepped over by size; a
// span of implausible size or one that crosses freePtr ends the walk.
NvarRecord* StoreNextRecord(NvarRecord* p, const VarStoreInfo* store);
// The next live variable record (NVAR_LIVE set, NVAR_UPDATE clear) after r.
NvarRecord* StoreNextLive(NvarRecord* r, const VarStoreInfo* store);
// The first live variable record of the store, or null.
NvarRecord* StoreFirstLive(const VarStoreInfo* store);
// The live head record that holds name/guid in the store, or null; nameLength (optional) gets the
// stored name length.
NvarRecord* StoreFindVariable(const CHAR16* name, const EFI_GUID* guid, UINTN* nameLength,
                              const VarStoreInfo* store);

// Copies the current data of the variable whose head is r. dataSize: in capacity, out data size.
EFI_STATUS NvarReadData(NvarRecord* r, UINTN nameLength, UINT32* attributes, UINTN* dataSize, VOID* data,
                        const VarStoreInfo* store);
// Finds name/guid in one store and reads it; headFound (optional) gets the head record.
EFI_STATUS StoreReadVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                             VOID* data, const VarStoreInfo* store, NvarRecord** headFound);

// One copy of a variable: head record, newest record of its chain and the store that holds it.
struct VariableCopy {
  NvarRecord* head;
  NvarRecord* newest;
  VarStoreInfo* store;
  UINTN nameLength;  // stored name length of this copy's head
};

// Searches the StoreList (through the name index when there is one). visible gets the copy the first
// store in list order holds; writable (optional) the first copy outside a default view, all null when
// there is none. True when a visible copy exists.
bool FindVariable(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameLength,
                  VariableCopy* visible, VariableCopy* writable);

// True when head records a (in sa) and b (in sb) hold the same variable: same name encoding, same
// STORE_NV, same GUID, same stored name.
bool SameVariable(const NvarRecord* a, const VarStoreInfo* sa, const NvarRecord* b, const VarStoreInfo* sb);

// The live record that follows the variable name/guid in store (the first one when name is empty).
// runtimeOnly skips records without NVAR_RUNTIME.
EFI_STATUS StoreNextVariable(const CHAR16* name, const EFI_GUID* guid, VarStoreInfo* store, bool runtimeOnly,
                             NvarRecord** record);
// True when NvarCopyName would hand out record's own name: terminated inside the record, not empty, and
// a GUID that lies inside the store.
bool NvarNameCopyable(const NvarRecord* record, const VarStoreInfo* store);
// Copies record's name (ASCII widened to UTF-16) and GUID out. nameSize: in capacity in bytes, out
// bytes needed. A record whose name has no terminator inside it is passed over for the next one.
EFI_STATUS NvarCopyName(NvarRecord* record, UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VarStoreInfo* store,
                        bool runtimeOnly);
// GetNextVariableName of a single store, runtime-only mode off.
EFI_STATUS StoreGetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VarStoreInfo* store);
