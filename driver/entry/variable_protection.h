// The question a reclaim's filtered attempt asks before it leaves a variable out of the rebuilt
// store: does any rule protect it? The rules live above the write path (properties, policies and the
// check chain in smm/, the setup lock in smm/, the Secure Boot variables in auth/), so the driver
// entry hands this answer to the update layer (UpdateState::variableProtected).
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// True when a variable-check property or a variable policy matches (name, guid), when a lock-on-state
// policy reads it as its state, when the check chain refuses a delete of it, when it belongs to the setup lock (the setup settings, the password
// state, its mailbox, the password names) or when it is a Secure Boot key or recovery variable.
bool VariableUnderRule(VarDriver* d, const CHAR16* name, const EFI_GUID* guid);
