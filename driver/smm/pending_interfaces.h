// Call points of the SMM interfaces that are built later: the communication handler and the NVRAM
// update interface the entry installs. Until an
// interface is built its stand-in (pending_interfaces.cpp) answers only what holds without it.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// The SMI handler of the peer's requests.
EFI_STATUS VariableCommHandler(VarDriver* d, EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                               UINTN* commBufferSize);

// An interface whose functions are not built yet: every call answers EFI_UNSUPPORTED.
struct PENDING_INTERFACE {
  EFI_STATUS (*Unsupported)(VOID);
};
extern const PENDING_INTERFACE PendingNvramUpdateInterface;
