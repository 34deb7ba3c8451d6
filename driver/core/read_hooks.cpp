// The hook points in front of the two read operations. Board hooks are added to these tables; the
// read operations themselves do not change when they are.
#include "core/variable_read.h"

const GetVariableHook GetVariableHooks[] = {nullptr};
const GetNextNameProvider GetNextNameProviders[] = {nullptr};
