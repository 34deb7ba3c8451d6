// Extensions of a version 3 certificate. Only key usage and basic constraints are read; their
// meaning is not checked here.
#include "auth/certificate_parts.h"

namespace {

// id-ce (2.5.29) and the two extensions that are read.
constexpr UINT32 kIdCe[] = {2, 5, 29};
// At least four components are required, so that ParseExtension may read components[3] once IsIdCe
// has returned true.
constexpr UINTN kIdCeMinComponents = 4;
constexpr UINT32 kIdCeKeyUsage = 15;
constexpr UINT32 kIdCeBasicConstraints = 19;
constexpr UINT32 kKeyUsageBytes = 4;

// Mirrors the bit order of a byte, so 0x80 becomes 0x01. DER numbers the bits of a BIT STRING from
// the most significant end, and mirroring puts named bit n at mask bit n.
UINT8 ReverseBits(UINT8 b) {
  UINT8 r = 0;
  for (int i = 0; i < 8; ++i) {
    r = static_cast<UINT8>(r << 1 | (b & 1));
    b >>= 1;
  }
  return r;
}

bool IsIdCe(const ObjectId& oid) {
  return oid.count >= kIdCeMinComponents && oid.components[0] == kIdCe[0] && oid.components[1] == kIdCe[1] &&
         oid.components[2] == kIdCe[2];
}

// Unwraps the BIT STRING held inside the extension's OCTET STRING. At least one content byte is
// required, the count of unused bits that BitStringToBits skips.
bool ParseKeyUsage(CertParse* parse, const DerElement& extnValue) {
  DerElement bits;
  if (!CertReadElement(parse, extnValue.value, DerEnd(extnValue), &bits, CERT_RULE_KEY_USAGE)) return false;
  if (!DerIsUniversal(bits, DER_TAG_BIT_STRING) || bits.length < 1) return CertRefuse(parse, CERT_RULE_KEY_USAGE);
  CertificateRecord* cert = parse->cert;
  cert->extensionFlags |= CERT_EXT_KEY_USAGE;
  cert->keyUsage = BitStringToBits(bits.value, bits.length);
  return true;
}

// One Extension SEQUENCE: extnID, optional critical BOOLEAN (TRUE only), extnValue OCTET STRING.
bool ParseExtension(CertParse* parse, const DerElement& extension) {
  constexpr CertRule kRule = CERT_RULE_EXTENSIONS_STRUCTURE;
  const UINT8* end = DerEnd(extension);
  DerElement id, element;
  if (!CertReadElement(parse, extension.value, end, &id, kRule)) return false;
  if (!DerIsUniversal(id, DER_TAG_OBJECT_ID)) return CertRefuse(parse, kRule);
  ObjectId oid;
  // The identifier is decoded before it is known whether the extension matters, so a malformed one
  // refuses the certificate even for an extension that would be passed over.
  if (!ReadObjectId(id, &oid)) return CertRefuse(parse, CERT_RULE_OBJECT_ID);
  if (!CertReadElement(parse, DerEnd(id), end, &element, kRule)) return false;
  if (element.tagClass != DER_CLASS_UNIVERSAL) return CertRefuse(parse, kRule);
  // The element after the identifier is either the optional critical flag or already the value.
  // When it is the flag, the next read replaces element, so both paths meet at the OCTET STRING
  // check.
  if (element.tag == DER_TAG_BOOLEAN) {
    // DER leaves out a FALSE default, so an explicit FALSE is not DER.
    if (element.value[0] != DER_BOOLEAN_TRUE) return CertRefuse(parse, CERT_RULE_CRITICAL_FALSE);
    if (!CertReadElement(parse, DerEnd(element), end, &element, kRule)) return false;
  }
  if (!DerIsUniversal(element, DER_TAG_OCTET_STRING)) return CertRefuse(parse, kRule);
  // Extensions that are not read still had to pass the structure checks above, but the contents of
  // their OCTET STRING are not parsed.
  if (!IsIdCe(oid)) return true;
  if (oid.components[3] == kIdCeKeyUsage) return ParseKeyUsage(parse, element);
  if (oid.components[3] == kIdCeBasicConstraints) return ParseBasicConstraints(parse, element.value, DerEnd(element));
  return true;
}

}  // namespace

// Byte 0 holds the unused-bit count, so the loop starts at 1. Contents {0x05, 0xA0} give 0x05,
// which is bits 0 and 2. Bytes past the fourth data byte are ignored, and a string with no data
// bytes gives 0.
UINT32 BitStringToBits(const UINT8* contents, UINT32 length) {
  UINT32 bits = 0;
  for (UINT32 i = 1; i <= kKeyUsageBytes && i < length; ++i) {
    bits |= static_cast<UINT32>(ReverseBits(contents[i])) << (8 * (i - 1));
  }
  return bits;
}

bool ParseBasicConstraints(CertParse* parse, const UINT8* position, const UINT8* end) {
  constexpr CertRule kRule = CERT_RULE_BASIC_CONSTRAINTS;
  CertificateRecord* cert = parse->cert;
  DerElement sequence, element;
  if (!CertReadElement(parse, position, end, &sequence, kRule)) return false;
  if (!DerIsUniversal(sequence, DER_TAG_SEQUENCE)) return CertRefuse(parse, kRule);
  // Set before the contents are looked at, so an empty SEQUENCE, where both fields take their
  // defaults, still records the extension as present.
  cert->extensionFlags |= CERT_EXT_BASIC_CONSTRAINTS;
  if (sequence.length == 0) return true;
  const UINT8* sequenceEnd = DerEnd(sequence);
  if (!CertReadElement(parse, sequence.value, sequenceEnd, &element, kRule)) return false;
  if (element.tagClass != DER_CLASS_UNIVERSAL) return CertRefuse(parse, kRule);
  // Both fields are optional. Without a leading BOOLEAN, the same element goes on to the INTEGER
  // check as the path length, and isCa is not touched here.
  if (element.tag == DER_TAG_BOOLEAN) {
    cert->isCa = element.value[0];
    if (DerEnd(element) >= sequenceEnd) return true;
    if (!CertReadElement(parse, DerEnd(element), sequenceEnd, &element, kRule)) return false;
    if (element.tagClass != DER_CLASS_UNIVERSAL) return CertRefuse(parse, kRule);
  }
  if (element.tag != DER_TAG_INTEGER) return CertRefuse(parse, kRule);
  UINT32 pathLength = 0;
  // The INTEGER is big-endian, so the bytes 0x01 0x00 give 256.
  for (UINT32 i = 0; i < element.length; ++i) pathLength = pathLength << 8 | element.value[i];
  cert->pathLengthConstraint = pathLength;
  // The flag tells a path length of 0 apart from an absent one.
  cert->extensionFlags |= CERT_EXT_PATH_LENGTH;
  return true;
}

// Walks the SEQUENCE of extensions, with each read bounded by the end of that SEQUENCE. The first
// extension refused ends the walk, while fields already stored in the certificate record stay set.
// An empty SEQUENCE is accepted.
bool ParseExtensions(CertParse* parse, const UINT8* position, const UINT8* end) {
  constexpr CertRule kRule = CERT_RULE_EXTENSIONS_STRUCTURE;
  DerElement sequence;
  if (!CertReadElement(parse, position, end, &sequence, kRule)) return false;
  if (!DerIsUniversal(sequence, DER_TAG_SEQUENCE)) return CertRefuse(parse, kRule);
  const UINT8* p = sequence.value;
  const UINT8* sequenceEnd = DerEnd(sequence);
  while (p < sequenceEnd) {
    DerElement extension;
    if (!CertReadElement(parse, p, sequenceEnd, &extension, kRule)) return false;
    if (!DerIsUniversal(extension, DER_TAG_SEQUENCE)) return CertRefuse(parse, kRule);
    if (!ParseExtension(parse, extension)) return false;
    p = DerEnd(extension);
  }
  return true;
}
