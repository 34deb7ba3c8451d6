// State of this subsystem inside VarDriver.
#pragma once

#include "common/efi_types.h"

struct SmmState {
  UINT8 unused;
};
