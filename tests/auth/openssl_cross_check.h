// Compares a CertificateRecord with what OpenSSL reads from the same DER bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "auth/certificate_record.h"

namespace realdata {

// Adds a gtest failure, naming `what`, for every field on which the record and OpenSSL disagree.
// False when OpenSSL cannot read the certificate at all.
bool CrossCheckWithOpenSsl(const std::vector<uint8_t>& der, const CertificateRecord& cert, const char* what);

}  // namespace realdata
