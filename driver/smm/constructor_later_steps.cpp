// Steps 8 and 9 of the constructor list. The policy engine and the variable-check layer are not in
// this build yet, so these call points do nothing.
#include "smm/constructor_later_steps.h"

VOID ConstructorInitPolicyEngine(VarDriver*) {}

VOID ConstructorAddEndOfBootReadOnlyCheck(VarDriver*) {}

VOID ConstructorTeardownLaterSteps(VarDriver*) {}
