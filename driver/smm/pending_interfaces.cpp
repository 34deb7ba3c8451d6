// Stand-ins for the SMM interfaces that are built later (see pending_interfaces.h).
#include "smm/pending_interfaces.h"

// No request is understood yet: the buffer is left as it came and the SMI is not claimed.
EFI_STATUS VariableCommHandler(VarDriver*, EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_UNSUPPORTED; }
