// Call points of the constructor list for the steps of the access rules: the variable-check layer
// and the policy engine (steps 8 and 9), and their undo.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Step 8: hook the variable-check layer into the write path, set up the variable-policy engine
// (InitPolicyEngine) with its check handler and SMI handler.
VOID ConstructorInitPolicyEngine(VarDriver* d);
// Step 9: while the variable-check layer is open, append EndOfBootReadOnlyCheck to its handler list.
VOID ConstructorAddEndOfBootReadOnlyCheck(VarDriver* d);
// Undo of steps 8 and 9 when an instance is torn down.
VOID ConstructorTeardownLaterSteps(VarDriver* d);
