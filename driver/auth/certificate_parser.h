// X.509 certificate parser (versions 1 to 3). It checks the DER structure only: no signature, no
// validity period and no extension semantics. The record and its strings come from the certificate
// arena; the caller resets the arena before and after a parse, so nothing here is ever freed.
#pragma once

#include "auth/certificate_record.h"
#include "common/efi_types.h"

struct VarDriver;

// The parsed record, or null when the certificate is refused or the arena is exhausted. Bytes after
// the outer SEQUENCE are ignored; nothing beyond `length` is read.
CertificateRecord* ParseCertificate(VarDriver* d, const UINT8* data, UINTN length);
