// The NVRAM update protocol as the driver entry publishes it: the two operations of the update layer,
// each followed by the refresh of the peer's copies when the NV store changed.
#pragma once

#include "common/variable_interfaces.h"

struct VarDriver;

// Fills protocol with the instance's functions; false when the instance has no callbacks.
bool FillNvramUpdateProtocol(VarDriver* d, NVRAM_UPDATE_PROTOCOL* protocol);
