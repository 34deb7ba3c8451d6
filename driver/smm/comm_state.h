// State of the communication handler inside VarDriver: the flags the peer's one-shot requests set and
// the SetVariable its write requests take. AtRuntime, which the end-of-boot request sets, lives with the
// platform state (base/smm_state.h) because the lower layers read it.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// The SetVariable of requests that come through the communication buffer. The driver entry hands it
// over before it registers the handler (the memory-overwrite filter, then the write and the peer's
// copies), so that this layer needs nothing of the layer above it.
typedef EFI_STATUS (*COMM_SET_VARIABLE)(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                        UINTN dataSize, VOID* data);

struct CommState {
  COMM_SET_VARIABLE SetVariable;  // null until the entry hands it over
  // Set by the peer's request to start enforcing the setup lock; read by the setup-lock write filter.
  bool SetupLockEnforced;
  // Set with the first SetVariable request after ready-to-lock, which also locks the variable-check layer.
  bool VarCheckLockSeen;
  // True while a SetVariable that came through the communication buffer runs: the request of early
  // code or the OS, never of the platform.
  bool InCommRequest;
};
