// State of this subsystem inside VarDriver.
#pragma once

#include "auth/certificate_rules.h"
#include "common/efi_types.h"

struct AuthState {
  // Outcome of the last certificate parse: CERT_RULE_NONE when accepted, else the rule that refused
  // it and, when an element could not be read, the DER fault.
  CertRule certificateRefusal;
  DerFault certificateDerFault;
};
