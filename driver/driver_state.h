// All state of one driver instance. The instance is reached through one VarDriver pointer that every
// operation takes first, so a process can hold several instances (an SMM one and a boot-time one) and
// boot, tear down and boot them again. Each subsystem owns the part of the structure it declares.
#pragma once

#include "auth/auth_state.h"
#include "core/core_state.h"
#include "entry/entry_state.h"
#include "base/smm_state.h"
#include "smm/access_state.h"
#include "smm/comm_state.h"
#include "smm/setup_lock_state.h"
#include "update/update_state.h"

struct VarDriver {
  SmmState smm;        // platform handles, pool, arena, status codes
  CoreState core;      // stores, store list, name index
  UpdateState update;  // flash access, scratch area, banks
  AuthState auth;      // Secure Boot state, certificate parser
  AccessState access;  // variable-check properties and handlers, variable policies
  CommState comm;      // the communication handler's flags
  SetupLockState setupLock;  // setup lock and password protection
  EntryState entry;    // what start-up took and learnt
};
