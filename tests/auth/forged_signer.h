// A signer that holds no private key: an X.509 certificate whose RSA key is a victim's modulus with the
// public exponent 1, and a PKCS#7 SignedData whose "signature" is the PKCS#1 v1.5 encoding of the
// digest itself (which such a key "verifies"). Built with OpenSSL, as an attacker would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/guid.h"

namespace sbtest {

struct ForgedSigner {
  std::vector<uint8_t> certificate;  // DER
  // The SignedData (a ContentInfo, detached, SHA-256, no signed attributes) over the digest.
  std::vector<uint8_t> Sign(const std::vector<uint8_t>& sha256Digest) const;
};

// A certificate for (modulus, exponent); subject and issuer are the common name given.
ForgedSigner ForgeSigner(const std::vector<uint8_t>& modulus, uint32_t exponent, const std::string& commonName);

// An EFI_VARIABLE_AUTHENTICATION_2 write of payload to the variable, signed by the forged signer: the
// digest is computed as the driver computes it over name, GUID, attributes, time stamp and payload.
std::vector<uint8_t> ForgedWrite(const ForgedSigner& signer, const std::u16string& name, const EFI_GUID& guid,
                                 uint32_t attributes, uint16_t year, const std::vector<uint8_t>& payload);

}  // namespace sbtest
