/*
 * Turns the numeric refusal codes of a certificate parse into fixed English text for diagnostics.
 * Both lookups index a constant table directly with the code and fall back to a fixed string when
 * it is out of range, so callers can pass a stored number unchecked and must not free the result.
 */
#include "auth/certificate_rules.h"

namespace {

// Entries follow the order of CertRule. The explicit size rejects surplus texts at compile time,
// but a forgotten one would leave a null pointer at the end.
constexpr const CHAR8* kRuleTexts[CERT_RULE_COUNT] = {
    "accepted",
    "certificate arena exhausted",
    "certificate is not a SEQUENCE within the input",
    "TBSCertificate is not a SEQUENCE",
    "version is not a one-byte INTEGER",
    "version above 3",
    "serial number is not an INTEGER of 1 to 20 bytes",
    "AlgorithmIdentifier is not a SEQUENCE starting with an OBJECT IDENTIFIER",
    "OBJECT IDENTIFIER empty, cut off or of more than 20 components",
    "Name is not a SEQUENCE of SETs of type-and-value SEQUENCEs",
    "more than 20 recognised attributes in one Name",
    "Validity is not a SEQUENCE of two universal elements",
    "time is not a UTCTime of 13 or a GeneralizedTime of 15 or more characters ending in Z",
    "time field out of range",
    "SubjectPublicKeyInfo is not a SEQUENCE of an AlgorithmIdentifier and a BIT STRING",
    "element after the public key is not context-specific",
    "extensions in a certificate below version 3",
    "extensions are not a SEQUENCE of Extension SEQUENCEs with an OCTET STRING value",
    "extension marked critical with an explicit FALSE",
    "key usage does not hold a BIT STRING",
    "basic constraints are not a SEQUENCE of an optional BOOLEAN and an INTEGER",
    "signature value is not a BIT STRING with a zero leading byte",
};

// Entries follow the order of DerFault; the lookup takes its bound from the table itself.
constexpr const CHAR8* kFaultTexts[] = {
    "",
    "element cut off by the end of its enclosing element",
    "length octet 0xFF or more than four length bytes",
    "BOOLEAN not one byte of 0x00 or 0xFF",
};

}  // namespace

const CHAR8* CertRuleText(UINT32 rule) { return rule < CERT_RULE_COUNT ? kRuleTexts[rule] : "unknown rule"; }

const CHAR8* DerFaultText(UINT32 fault) {
  return fault < sizeof(kFaultTexts) / sizeof(kFaultTexts[0]) ? kFaultTexts[fault] : "unknown fault";
}
