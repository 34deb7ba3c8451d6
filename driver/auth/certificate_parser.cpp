// Certificate, TBSCertificate, AlgorithmIdentifier, Validity and SubjectPublicKeyInfo.
#include "auth/certificate_parser.h"

#include "auth/certificate_parts.h"
#include "auth/certificate_time.h"
#include "common/bytes.h"
#include "driver_state.h"
#include "base/cert_arena.h"

namespace {

constexpr UINT32 kIssuerUniqueIdTag = 1;
constexpr UINT32 kSubjectUniqueIdTag = 2;
constexpr UINT32 kExtensionsTag = 3;
// Kept in ascending order because ParseTbsTail tests them in this order in a single pass.
constexpr UINT32 kUniqueIdTags[] = {kIssuerUniqueIdTag, kSubjectUniqueIdTag};
constexpr UINT32 kVersionLength = 1;

// A universal SEQUENCE at position, bounded by end; anything else refuses with `rule`.
bool ReadSequence(CertParse* parse, const UINT8* position, const UINT8* end, DerElement* sequence, CertRule rule) {
  if (!CertReadElement(parse, position, end, sequence, rule)) return false;
  // CertRefuse answers false, so the right-hand side records the rule and supplies the failure
  // result in one expression.
  return DerIsUniversal(*sequence, DER_TAG_SEQUENCE) || CertRefuse(parse, rule);
}

// Stores the serial number without its leading zero bytes: 00 9A 01 becomes 9A 01 with length 2. A
// serial made up of zeros alone is accepted and gets length 0.
bool ParseSerialNumber(CertParse* parse, const DerElement& serial) {
  // The upper bound is also what keeps the copy below inside the record's fixed serialNumber
  // array.
  if (!DerIsUniversal(serial, DER_TAG_INTEGER) || serial.length < 1 || serial.length > CERT_SERIAL_MAX_LENGTH) {
    return CertRefuse(parse, CERT_RULE_SERIAL_NUMBER);
  }
  UINT32 skip = 0;
  while (skip < serial.length && serial.value[skip] == 0) ++skip;
  parse->cert->serialNumberLength = serial.length - skip;
  CopyMem(parse->cert->serialNumber, serial.value + skip, serial.length - skip);
  return true;
}

bool ParseTimeElement(CertParse* parse, const DerElement& element, UINT32* seconds) {
  // ParseTime receives only the tag number, so the class has to be checked here; otherwise a
  // context-specific [23] would pass for a UTCTime.
  if (element.tagClass != DER_CLASS_UNIVERSAL) return CertRefuse(parse, CERT_RULE_VALIDITY_STRUCTURE);
  bool outOfRange = false;
  // The flag separates a well-formed text with an impossible field from a text of the wrong shape,
  // and each gets its own rule.
  if (!ParseTime(element.value, element.length, element.tag, seconds, &outOfRange)) {
    return CertRefuse(parse, outOfRange ? CERT_RULE_TIME_RANGE : CERT_RULE_TIME_FORM);
  }
  return true;
}

// After SubjectPublicKeyInfo of a version 2 or 3 certificate: the optional unique IDs, then the
// extensions, which only a version 3 certificate may carry.
bool ParseTbsTail(CertParse* parse, const UINT8* position, const UINT8* end) {
  DerElement element;
  if (!CertReadElement(parse, position, end, &element, CERT_RULE_TBS_TAIL_CLASS)) return false;
  if (element.tagClass != DER_CLASS_CONTEXT) return CertRefuse(parse, CERT_RULE_TBS_TAIL_CLASS);
  // Each match reads the following element into the same variable, which the next pass then
  // compares with the next tag. For [1], [2], [3] the loop ends with element holding the
  // extensions; with [3] alone it changes nothing.
  for (UINT32 uniqueIdTag : kUniqueIdTags) {
    if (element.tag != uniqueIdTag) continue;
    const UINT8* p = DerEnd(element);
    // A unique ID may be the last element, in which case there are no extensions to read.
    if (p >= end) return true;
    if (!CertReadElement(parse, p, end, &element, CERT_RULE_TBS_TAIL_CLASS)) return false;
    if (element.tagClass != DER_CLASS_CONTEXT) return CertRefuse(parse, CERT_RULE_TBS_TAIL_CLASS);
  }
  // Another context-specific tag at this point ends the parse successfully, with no extensions
  // read.
  if (element.tag != kExtensionsTag) return true;
  if (parse->cert->version != CERT_VERSION_3) return CertRefuse(parse, CERT_RULE_EXTENSIONS_VERSION);
  return ParseExtensions(parse, element.value, DerEnd(element));
}

}  // namespace

bool CertRefuse(CertParse* parse, CertRule rule) {
  // Callers may refuse again with a broader rule while a failure unwinds; only the first call has
  // an effect, so the most specific reason survives.
  if (parse->rule == CERT_RULE_NONE) parse->rule = rule;
  return false;
}

bool CertReadElement(CertParse* parse, const UINT8* position, const UINT8* end, DerElement* element,
                     CertRule rule) {
  DerFault fault = DER_FAULT_NONE;
  // The distance becomes an unsigned count, so position must not lie beyond end. When the two are
  // equal nothing remains, and the read fails as truncated.
  if (ReadDerElement(position, static_cast<UINTN>(end - position), element, &fault)) return true;
  // The fault has to be stored before CertRefuse sets the rule, because an unset rule is the sign
  // that this is the first failure.
  if (parse->rule == CERT_RULE_NONE) parse->fault = fault;
  return CertRefuse(parse, rule);
}

bool ParseAlgorithmIdentifier(CertParse* parse, const DerElement& element, ObjectId* algorithm) {
  if (!DerIsUniversal(element, DER_TAG_SEQUENCE)) return CertRefuse(parse, CERT_RULE_ALGORITHM_IDENTIFIER);
  DerElement oid;
  if (!CertReadElement(parse, element.value, DerEnd(element), &oid, CERT_RULE_ALGORITHM_IDENTIFIER)) return false;
  if (!DerIsUniversal(oid, DER_TAG_OBJECT_ID)) return CertRefuse(parse, CERT_RULE_ALGORITHM_IDENTIFIER);
  return ReadObjectId(oid, algorithm) || CertRefuse(parse, CERT_RULE_OBJECT_ID);
}

bool ParseValidity(CertParse* parse, const UINT8* position, const UINT8* end, const UINT8** next) {
  DerElement sequence;
  if (!ReadSequence(parse, position, end, &sequence, CERT_RULE_VALIDITY_STRUCTURE)) return false;
  const UINT8* sequenceEnd = DerEnd(sequence);
  DerElement notBefore, notAfter;
  // The element is read and converted in one condition, so notBefore is converted only after its
  // header was accepted.
  if (!CertReadElement(parse, sequence.value, sequenceEnd, &notBefore, CERT_RULE_VALIDITY_STRUCTURE) ||
      !ParseTimeElement(parse, notBefore, &parse->cert->notBefore)) {
    return false;
  }
  // notAfter starts where notBefore ended. The two times are not compared with each other, and
  // whatever follows them in the SEQUENCE is skipped.
  if (!CertReadElement(parse, DerEnd(notBefore), sequenceEnd, &notAfter, CERT_RULE_VALIDITY_STRUCTURE) ||
      !ParseTimeElement(parse, notAfter, &parse->cert->notAfter)) {
    return false;
  }
  *next = sequenceEnd;
  return true;
}

bool ParseSubjectPublicKeyInfo(CertParse* parse, const UINT8* position, const UINT8* end, const UINT8** next) {
  DerElement sequence;
  if (!ReadSequence(parse, position, end, &sequence, CERT_RULE_PUBLIC_KEY_INFO)) return false;
  const UINT8* sequenceEnd = DerEnd(sequence);
  DerElement algorithm, key;
  if (!CertReadElement(parse, sequence.value, sequenceEnd, &algorithm, CERT_RULE_ALGORITHM_IDENTIFIER) ||
      !ParseAlgorithmIdentifier(parse, algorithm, &parse->cert->publicKeyAlgorithm)) {
    return false;
  }
  if (!CertReadElement(parse, DerEnd(algorithm), sequenceEnd, &key, CERT_RULE_PUBLIC_KEY_INFO)) return false;
  // At least one contents byte is required because the key pointer skips the first one and the
  // length below subtracts it; an empty BIT STRING would make that length wrap.
  if (!DerIsUniversal(key, DER_TAG_BIT_STRING) || key.length < 1) return CertRefuse(parse, CERT_RULE_PUBLIC_KEY_INFO);
  // The leading byte counts unused trailing bits; a key is taken whatever it says.
  parse->cert->publicKey = key.value + 1;
  parse->cert->publicKeyLength = key.length - 1;
  *next = sequenceEnd;
  return true;
}

// Reads the fields in their fixed encoding order, each starting where the one before it ended, and
// writes them straight into the record. After a failure the record is therefore partly filled, and
// ParseCertificate does not hand it out.
bool ParseTbsCertificate(CertParse* parse, const UINT8* position, const UINT8* end, const UINT8** next) {
  CertificateRecord* cert = parse->cert;
  DerElement tbs;
  if (!ReadSequence(parse, position, end, &tbs, CERT_RULE_TBS_SEQUENCE)) return false;
  const UINT8* tbsEnd = DerEnd(tbs);
  DerElement element;
  // This is either the version wrapper or already the serial number; the class decides which.
  if (!CertReadElement(parse, tbs.value, tbsEnd, &element, CERT_RULE_SERIAL_NUMBER)) return false;
  if (element.tagClass == DER_CLASS_CONTEXT) {
    // The element after the version INTEGER is read right after it, inside or outside the [0].
    DerElement version;
    if (!CertReadElement(parse, element.value, DerEnd(element), &version, CERT_RULE_VERSION_FORM)) return false;
    if (!DerIsUniversal(version, DER_TAG_INTEGER) || version.length != kVersionLength) {
      return CertRefuse(parse, CERT_RULE_VERSION_FORM);
    }
    // The encoded number is one less than the version, so 0, 1 and 2 are accepted. The byte is
    // unsigned, which means 0x80 and above are refused here too.
    if (version.value[0] > CERT_VERSION_3) return CertRefuse(parse, CERT_RULE_VERSION_VALUE);
    cert->version = version.value[0];
    // In A0 03 02 01 02 the INTEGER and its wrapper end at the same byte, so this continues with
    // the serial number.
    if (!CertReadElement(parse, DerEnd(version), tbsEnd, &element, CERT_RULE_SERIAL_NUMBER)) return false;
  } else {
    cert->version = CERT_VERSION_1;
  }
  if (!ParseSerialNumber(parse, element)) return false;
  // The same variable is source and target: DerEnd is evaluated before the call overwrites
  // element.
  if (!CertReadElement(parse, DerEnd(element), tbsEnd, &element, CERT_RULE_ALGORITHM_IDENTIFIER) ||
      !ParseAlgorithmIdentifier(parse, element, &cert->tbsSignatureAlgorithm)) {
    return false;
  }
  const UINT8* p = DerEnd(element);
  // p is passed by value as the start and by address as the result, so each step moves it on for
  // the next. The order of the calls is the order of the fields.
  if (!ParseName(parse, p, tbsEnd, &cert->issuer, &p) || !ParseValidity(parse, p, tbsEnd, &p) ||
      !ParseName(parse, p, tbsEnd, &cert->subject, &p) || !ParseSubjectPublicKeyInfo(parse, p, tbsEnd, &p)) {
    return false;
  }
  *next = tbsEnd;
  // A version 1 certificate ends with its key; anything after it is not read.
  if (p >= tbsEnd || cert->version == CERT_VERSION_1) return true;
  return ParseTbsTail(parse, p, tbsEnd);
}

CertificateRecord* ParseCertificate(VarDriver* d, const UINT8* data, UINTN length) {
  CertParse parse = {d, nullptr, CERT_RULE_NONE, DER_FAULT_NONE};
  // The record lives in the arena, and a refused parse leaves it there; the function just answers
  // null.
  CertificateRecord* cert = static_cast<CertificateRecord*>(ArenaAllocate(d, sizeof(CertificateRecord)));
  bool accepted = false;
  if (cert == nullptr) {
    CertRefuse(&parse, CERT_RULE_ARENA_EXHAUSTED);
  } else {
    // The zeroed state is relied on later: StoreAttribute counts up from attributeCount 0 and
    // frees emailAddress only when it is not null.
    ZeroMem(cert, sizeof(*cert));
    parse.cert = cert;
    cert->certificateStart = data;
    DerElement outer;
    const UINT8* p = nullptr;
    DerElement element;
    if (data != nullptr && ReadSequence(&parse, data, data + length, &outer, CERT_RULE_CERTIFICATE_SEQUENCE)) {
      const UINT8* end = DerEnd(outer);
      // Measured from the first header byte to the end of the outer SEQUENCE, so trailing input is
      // not counted.
      cert->certificateLength = static_cast<UINT64>(end - data);
      cert->tbsStart = outer.value;
      if (ParseTbsCertificate(&parse, outer.value, end, &p) &&
          CertReadElement(&parse, p, end, &element, CERT_RULE_ALGORITHM_IDENTIFIER) &&
          ParseAlgorithmIdentifier(&parse, element, &cert->signatureAlgorithm) &&
          CertReadElement(&parse, DerEnd(element), end, &element, CERT_RULE_SIGNATURE_VALUE)) {
        // tbsStart is the first byte of the TBSCertificate header and p the byte after its
        // contents, so the length covers tag, length and contents, which is the range an X.509
        // signature is made over.
        cert->tbsLength = static_cast<UINT64>(p - cert->tbsStart);
        // Unlike the public key, the signature must declare zero unused bits. The length test has
        // to precede the access to the first byte.
        if (DerIsUniversal(element, DER_TAG_BIT_STRING) && element.length >= 1 && element.value[0] == 0) {
          cert->signatureValue = element.value + 1;
          cert->signatureValueLength = element.length - 1;
          accepted = true;
        } else {
          CertRefuse(&parse, CERT_RULE_SIGNATURE_VALUE);
        }
      }
    } else {
      // Covers null input. After a failed ReadSequence the rule is already set and this call
      // changes nothing.
      CertRefuse(&parse, CERT_RULE_CERTIFICATE_SEQUENCE);
    }
  }
  // Both fields are written on every path, so an accepted certificate clears the reason left by an
  // earlier refusal.
  d->auth.certificateRefusal = accepted ? CERT_RULE_NONE : parse.rule;
  d->auth.certificateDerFault = accepted ? DER_FAULT_NONE : parse.fault;
  return accepted ? cert : nullptr;
}
