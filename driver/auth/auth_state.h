// State of this subsystem inside VarDriver.
#pragma once

#include "auth/certificate_rules.h"
#include "common/crypto_service.h"
#include "common/efi_types.h"

inline constexpr UINTN SECURE_BOOT_SETUP_SIZE = 7;

// The Secure Boot state, loaded once at start-up (LoadSecureBootState puts in the start values).
struct SecureBootState {
  bool preBootPhase;      // true until the platform signals ready-to-boot
  UINT32 mode;            // copy of "DeploymentModeNv" (SecureBootMode)
  UINT8 vendorKeysNv;     // copy of "VendorKeysNv"
  UINT8 secureBootSetup[SECURE_BOOT_SETUP_SIZE];  // copy of "SecureBootSetup"; byte 1 is read
  // The key-management access grants, given by the platform only: set when a trusted SMM caller
  // writes "OrvSecureBootAccess" (attributes 0x02) or "SystemAccess" (0x02, value 0), cleared by any
  // other write of it. Never read from the variables, which the communication buffer could create.
  bool orvAccessGranted;
  bool systemAccessGranted;
};

struct AuthState {
  // Outcome of the last certificate parse: CERT_RULE_NONE when accepted, else the rule that refused
  // it and, when an element could not be read, the DER fault.
  CertRule certificateRefusal;
  DerFault certificateDerFault;

  SecureBootState secureBoot;
  // Null until located; never changes afterwards.
  CRYPTO_SERVICE_PROTOCOL* CryptoService;
  // Set when a key-variable write has also written the other store (mode and vendor-keys flags), so
  // that the copies kept for the peer are refreshed whole; taken by the peer sync.
  bool sideWrites;
  // The digest of the signed content and the key digest of the counter-based path; reused by every
  // write.
  UINT8 digest[MAX_DIGEST_SIZE];
  UINT8 keyDigest[SIGNER_DIGEST_SIZE];
};
