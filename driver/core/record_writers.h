// The operations that add records to a store: a new head record, an update record linked to an
// existing chain, the repair of the store descriptor after a write that failed half-way, and the
// read of a variable's authentication state for the writers.
//
// Every write goes through the store's StoreAccess in an order that leaves the store readable after
// a power loss at any point: GUID-table entry, record without signature, signature, link.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "core/record_format.h"
#include "core/variable_store.h"

struct VarDriver;

// Bytes a new record must stay below the lowest GUID-table entry, on top of one spare entry.
inline constexpr UINT64 NvarGuidTableGap = 10;

// What a new head record takes in a store, as NvarCreateRecord decides it before writing anything.
// A value too large for one head record beside its name (and authentication data) is written as a head
// record without data, linked to one update record that holds the value: the form every rebuild can
// write for a value an update record once took.
struct NvarHeadPlan {
  UINT64 recordSize;  // bytes of the record, or of both records of the split form
  UINT64 headSize;    // bytes of the head record (recordSize unless split)
  UINTN guidIndex;    // the GUID's index in the store's table; the current count when it is new
  bool newGuid;       // the GUID is not in the table yet (it is added unless the record holds it inline)
  bool inlineGuid;    // the record holds its GUID itself
};

// Sizes a head record of a name of nameChars characters (stored as ASCII when asciiName), with
// dataSize bytes of data after prefixSize bytes of prefix; templateInline passes on a template
// record's inline-GUID choice, haveAuth says whether authentication data comes with it.
// EFI_INVALID_PARAMETER for authenticated attributes without it; EFI_OUT_OF_RESOURCES when the value
// is too large even for the split form, or the records do not fit below the GUID table.
EFI_STATUS NvarPlanHeadRecord(const VarStoreInfo* store, UINTN nameChars, bool asciiName, const EFI_GUID* guid,
                              UINT32 attributes, UINT64 dataSize, UINT64 prefixSize, bool templateInline,
                              bool haveAuth, NvarHeadPlan* plan);

// Appends a new head record (or the split form, whose head's signature is programmed last so that
// both records appear at once). templateRecord (optional) only passes on its inline-GUID choice; auth
// is required when the attributes carry 0x10 or 0x20; prefix data (with EFI_VARIABLE_APPEND_WRITE
// only) is placed before the data.
EFI_STATUS NvarCreateRecord(VarDriver* d, VarStoreInfo* store, const CHAR16* name, const EFI_GUID* guid,
                            UINT32 attributes, UINTN dataSize, const VOID* data, const NvarRecord* templateRecord,
                            const NvarAuthInfo* auth, const VOID* prefix, UINTN prefixSize);

// True when attributes (of a write to the variable whose head is head in store) agree with what the
// head records: runtime access, non-volatile, hardware error record and authentication. An update
// keeps the head's attributes, so a write that disagrees must be refused on every path, the reclaim
// included, never stored with the request's attributes.
bool NvarUpdateAttributesMatch(const NvarRecord* head, const VarStoreInfo* store, UINT32 attributes);

// Appends an update record to the chain of head (whose name takes nameLength bytes) and links it
// behind newest. EFI_SUCCESS without writing when the data is unchanged, APPEND is clear and, for an
// authenticated variable, the stamp is the one the newest record holds.
EFI_STATUS NvarAppendUpdate(VarDriver* d, VarStoreInfo* store, NvarRecord* head, UINTN nameLength, UINT32 attributes,
                            UINTN dataSize, const VOID* data, NvarRecord* newest, const NvarAuthInfo* auth);

// Repairs freePtr and lastRecordSize after a failed write of a recordSize-byte record at freePtr
// that had been placed up to stopPosition; chainStart is where the variable's chain starts.
VOID NvarRecoverFreePointer(VarStoreInfo* store, const UINT8* stopPosition, UINTN recordSize,
                            NvarRecord* chainStart);

// Fills info (zeroed by the caller) from the variable whose head record is head.
VOID NvarReadAuthInfo(NvarRecord* head, const VarStoreInfo* store, NvarAuthInfo* info);
