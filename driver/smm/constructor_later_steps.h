// Call points of the constructor list for steps that belong to later subsystems. They do nothing
// until those subsystems supply their bodies in constructor_later_steps.cpp.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Step 8: set up the variable-policy engine (InitPolicyEngine) and its SMI handler.
VOID ConstructorInitPolicyEngine(VarDriver* d);
// Step 9: while the variable-check layer is open, append EndOfBootReadOnlyCheck to its handler list.
VOID ConstructorAddEndOfBootReadOnlyCheck(VarDriver* d);
// Undo of steps 8 and 9 when an instance is torn down.
VOID ConstructorTeardownLaterSteps(VarDriver* d);
