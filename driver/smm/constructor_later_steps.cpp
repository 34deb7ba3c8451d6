// Steps 8 and 9 of the constructor list: the variable-check layer joins the write path, the policy
// engine starts with its SMI handler and check handler, and the end-of-boot read-only check follows it.
#include "smm/constructor_later_steps.h"

#include "smm/variable_check.h"
#include "smm/variable_policy.h"

VOID ConstructorInitPolicyEngine(VarDriver* d) {
  VarCheckSetUp(d);
  InitPolicyEngine(d);
}

VOID ConstructorAddEndOfBootReadOnlyCheck(VarDriver* d) { VarCheckAddEndOfBootReadOnlyCheck(d); }

VOID ConstructorTeardownLaterSteps(VarDriver* d) {
  PolicyEngineTearDown(d);
  VarCheckTearDown(d);
}
