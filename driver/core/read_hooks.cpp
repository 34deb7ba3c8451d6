// The hook point in front of GetNextVariableName. The GetVariable hook table (GetVariableHooks) is
// defined with the board hooks it lists (auth/board_hooks.cpp), since this layer may not include
// theirs; the read operations themselves do not change when either table does.
#include "core/variable_read.h"

const GetNextNameProvider GetNextNameProviders[] = {nullptr};
