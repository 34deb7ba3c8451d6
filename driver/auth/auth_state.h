// State of this subsystem inside VarDriver.
#pragma once

#include "common/efi_types.h"

struct AuthState {
  UINT8 unused;
};
