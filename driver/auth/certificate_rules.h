// Why the certificate parser refused its input: the rule that failed, and the DER fault behind it when
// an element could not be read at all. Kept in AuthState after every parse for diagnostics.
#pragma once

#include "common/efi_types.h"

enum DerFault : UINT32 {
  DER_FAULT_NONE = 0,
  DER_FAULT_TRUNCATED,      // no byte left for the identifier, tag, length or contents
  DER_FAULT_LENGTH_FORM,    // length octet 0xFF or more than four length bytes
  DER_FAULT_BOOLEAN,        // BOOLEAN not one byte of 0x00 or 0xFF
};

enum CertRule : UINT32 {
  CERT_RULE_NONE = 0,
  CERT_RULE_ARENA_EXHAUSTED,
  CERT_RULE_CERTIFICATE_SEQUENCE,
  CERT_RULE_TBS_SEQUENCE,
  CERT_RULE_VERSION_FORM,
  CERT_RULE_VERSION_VALUE,
  CERT_RULE_SERIAL_NUMBER,
  CERT_RULE_ALGORITHM_IDENTIFIER,
  CERT_RULE_OBJECT_ID,
  CERT_RULE_NAME_STRUCTURE,
  CERT_RULE_NAME_ATTRIBUTE_LIMIT,
  CERT_RULE_VALIDITY_STRUCTURE,
  CERT_RULE_TIME_FORM,
  CERT_RULE_TIME_RANGE,
  CERT_RULE_PUBLIC_KEY_INFO,
  CERT_RULE_TBS_TAIL_CLASS,
  CERT_RULE_EXTENSIONS_VERSION,
  CERT_RULE_EXTENSIONS_STRUCTURE,
  CERT_RULE_CRITICAL_FALSE,
  CERT_RULE_KEY_USAGE,
  CERT_RULE_BASIC_CONSTRAINTS,
  CERT_RULE_SIGNATURE_VALUE,
  CERT_RULE_COUNT
};

// Short English text for a rule or a fault; never null.
const CHAR8* CertRuleText(UINT32 rule);
const CHAR8* DerFaultText(UINT32 fault);
