// The pieces of a certificate that the parser reads one at a time. Each takes the position of its
// element and the end of the enclosing element, answers success or failure, and on success gives the
// position after the element. A failure records the rule that refused the certificate.
#pragma once

#include "auth/certificate_record.h"
#include "auth/certificate_rules.h"
#include "auth/der_reader.h"
#include "common/efi_types.h"

struct VarDriver;

// One parse in progress: the arena owner, the record being filled and the first refusal.
struct CertParse {
  VarDriver* d;
  CertificateRecord* cert;
  CertRule rule;
  DerFault fault;
};

// Records the rule (the innermost failure is kept) and answers false.
bool CertRefuse(CertParse* parse, CertRule rule);

// ReadDerElement bounded by end; a failure keeps its DER fault and refuses with `rule`.
bool CertReadElement(CertParse* parse, const UINT8* position, const UINT8* end, DerElement* element,
                     CertRule rule);

// An AlgorithmIdentifier element already read: a universal SEQUENCE starting with an OBJECT
// IDENTIFIER, which is stored. Parameters are ignored.
bool ParseAlgorithmIdentifier(CertParse* parse, const DerElement& element, ObjectId* algorithm);

// A Name (issuer or subject): a SEQUENCE of RDN SETs, of which only the first attribute is read.
bool ParseName(CertParse* parse, const UINT8* position, const UINT8* end, CertName* name, const UINT8** next);

// A Validity SEQUENCE: notBefore and notAfter.
bool ParseValidity(CertParse* parse, const UINT8* position, const UINT8* end, const UINT8** next);

// A SubjectPublicKeyInfo SEQUENCE: the algorithm and the key bits.
bool ParseSubjectPublicKeyInfo(CertParse* parse, const UINT8* position, const UINT8* end, const UINT8** next);

// The contents of the [3] element of a TBSCertificate: key usage and basic constraints are read,
// every other extension is skipped.
bool ParseExtensions(CertParse* parse, const UINT8* position, const UINT8* end);

// The extnValue contents of a basic-constraints extension.
bool ParseBasicConstraints(CertParse* parse, const UINT8* position, const UINT8* end);

// The contents of a KeyUsage BIT STRING as a bit mask: named bit n becomes bit n.
UINT32 BitStringToBits(const UINT8* contents, UINT32 length);

// The TBSCertificate SEQUENCE; *next is the first byte after it.
bool ParseTbsCertificate(CertParse* parse, const UINT8* position, const UINT8* end, const UINT8** next);
