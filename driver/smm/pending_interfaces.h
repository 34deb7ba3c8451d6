// Call points of the SMM interfaces that are built later: the communication handler. Until an
// interface is built its stand-in (pending_interfaces.cpp) answers only what holds without it.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// The SMI handler of the peer's requests.
EFI_STATUS VariableCommHandler(VarDriver* d, EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                               UINTN* commBufferSize);
