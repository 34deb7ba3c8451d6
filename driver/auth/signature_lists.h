// Checks of key-database payloads (sequences of EFI_SIGNATURE_LISTs) before they are stored, and the
// removal of already-stored signatures from an append.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Checks a key-database payload list by list. EFI_SUCCESS with the number of good lists (a tail too
// short to be a whole list is left unread); EFI_SECURITY_VIOLATION for a null or oversized payload or
// one whose first list does not fit; EFI_INVALID_PARAMETER for a list of a refused type or sizes, or
// an X.509 list whose first certificate does not parse. listCount may be null.
EFI_STATUS ValidateSignatureLists(VarDriver* d, const VOID* data, UINTN size, UINTN* listCount);

// Removes, in place, every entry of the new lists whose SignatureData the existing lists already hold
// (same SignatureType and SignatureSize; owners are not compared), shrinking *newSize. A list whose
// only entry goes is removed whole; a list that loses several entries may stay as a bare header.
// EFI_SUCCESS when something is left, EFI_ALREADY_STARTED when nothing is.
EFI_STATUS RemoveKnownSignatures(VOID* newData, UINTN* newSize, const VOID* existingData, UINTN existingSize);
