// Name parsing: issuer and subject. Each RDN contributes its first attribute; the recognised kinds are
// copied into the certificate arena, everything else is skipped.
#include "auth/certificate_parts.h"
#include "common/bytes.h"
#include "driver_state.h"
#include "base/cert_arena.h"

namespace {

// id-at (2.5.4) and the attribute numbers under it that are kept.
constexpr UINT32 kIdAt[] = {2, 5, 4};
constexpr UINTN kIdAtAttributeComponents = 4;
constexpr UINT32 kIdAtCommonName = 3;
constexpr UINT32 kIdAtCountry = 6;
constexpr UINT32 kIdAtLocality = 7;
constexpr UINT32 kIdAtStateOrProvince = 8;
constexpr UINT32 kIdAtOrganisation = 10;
constexpr UINT32 kIdAtOrganisationalUnit = 11;
// 0.9.2342.19200300.100.1.25 domainComponent, 1.2.840.113549.1.9.1 emailAddress.
constexpr UINT32 kDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr UINT32 kEmailAddress[] = {1, 2, 840, 113549, 1, 9, 1};

// Email goes to the name's own field and Kept into its attribute array; an Ignored attribute is
// dropped without failing the parse.
enum class AttributeRole { Ignored, Email, Kept };

template <UINTN N>
bool OidIs(const ObjectId& oid, const UINT32 (&components)[N]) {
  // The counts must match exactly, so a longer identifier that begins with the same components is
  // no match. Testing this first also keeps the loop within the decoded components.
  if (oid.count != N) return false;
  for (UINTN i = 0; i < N; ++i) {
    if (oid.components[i] != components[i]) return false;
  }
  return true;
}

// Writes *kind only when the answer is Kept, so the caller has to give it a starting value.
AttributeRole Classify(const ObjectId& oid, NameAttributeKind* kind) {
  // The count is tested first because ReadObjectId fills just that many components; ParseName
  // passes an ObjectId whose remaining entries are uninitialised.
  if (oid.count == kIdAtAttributeComponents && oid.components[0] == kIdAt[0] &&
      oid.components[1] == kIdAt[1] && oid.components[2] == kIdAt[2]) {
    switch (oid.components[3]) {
      case kIdAtCommonName: *kind = NAME_COMMON_NAME; return AttributeRole::Kept;
      case kIdAtCountry: *kind = NAME_COUNTRY; return AttributeRole::Kept;
      case kIdAtLocality: *kind = NAME_LOCALITY; return AttributeRole::Kept;
      case kIdAtStateOrProvince: *kind = NAME_STATE_OR_PROVINCE; return AttributeRole::Kept;
      case kIdAtOrganisation: *kind = NAME_ORGANISATION; return AttributeRole::Kept;
      case kIdAtOrganisationalUnit: *kind = NAME_ORGANISATIONAL_UNIT; return AttributeRole::Kept;
      default: return AttributeRole::Ignored;
    }
  }
  if (OidIs(oid, kDomainComponent)) {
    *kind = NAME_DOMAIN_COMPONENT;
    return AttributeRole::Kept;
  }
  if (OidIs(oid, kEmailAddress)) return AttributeRole::Email;
  return AttributeRole::Ignored;
}

// Stores one attribute value. Arena blocks come zero-filled, so the terminator is already there.
bool StoreAttribute(CertParse* parse, CertName* name, AttributeRole role, NameAttributeKind kind,
                    const DerElement& value) {
  VarDriver* d = parse->d;
  if (role == AttributeRole::Email) {
    // A later e-mail address replaces an earlier one. The pointer is cleared before the new
    // allocation so that a failure there does not leave it leading to the freed block.
    if (name->emailAddress != nullptr) ArenaFree(d, name->emailAddress);
    name->emailAddress = nullptr;
    // The length is widened before the addition; with a 64-bit UINTN the extra terminator byte
    // cannot wrap a 32-bit length to zero.
    CHAR8* text = static_cast<CHAR8*>(ArenaAllocate(d, static_cast<UINTN>(value.length) + 1));
    if (text == nullptr) return CertRefuse(parse, CERT_RULE_ARENA_EXHAUSTED);
    CopyMem(text, value.value, value.length);
    text[value.length] = 0;
    name->emailAddress = text;
    return true;
  }
  // Tested before the slot is indexed: with 20 attributes stored, the next index would lie past
  // the array. E-mail addresses do not count towards this limit.
  if (name->attributeCount >= CERT_NAME_MAX_ATTRIBUTES) return CertRefuse(parse, CERT_RULE_NAME_ATTRIBUTE_LIMIT);
  CHAR8* text = static_cast<CHAR8*>(ArenaAllocate(d, static_cast<UINTN>(value.length) + 1));
  if (text == nullptr) return CertRefuse(parse, CERT_RULE_ARENA_EXHAUSTED);
  UINTN n = 0;
  // Zero bytes are dropped, so two-byte text such as 00 41 00 42 is stored as "AB". The result can
  // be shorter than the block but not longer.
  for (UINT32 i = 0; i < value.length; ++i) {
    if (value.value[i] != 0) text[n++] = static_cast<CHAR8>(value.value[i]);
  }
  text[n] = 0;
  name->attributes[name->attributeCount].kind = kind;
  name->attributes[name->attributeCount].value = text;
  ++name->attributeCount;
  return true;
}

}  // namespace

bool ParseName(CertParse* parse, const UINT8* position, const UINT8* end, CertName* name, const UINT8** next) {
  constexpr CertRule kRule = CERT_RULE_NAME_STRUCTURE;
  DerElement sequence;
  if (!CertReadElement(parse, position, end, &sequence, kRule)) return false;
  if (!DerIsUniversal(sequence, DER_TAG_SEQUENCE)) return CertRefuse(parse, kRule);
  const UINT8* p = sequence.value;
  const UINT8* nameEnd = DerEnd(sequence);
  // An empty SEQUENCE skips the loop and is accepted as a Name without attributes.
  while (p < nameEnd) {
    DerElement rdn, attribute, type, value;
    if (!CertReadElement(parse, p, nameEnd, &rdn, kRule)) return false;
    if (!DerIsUniversal(rdn, DER_TAG_SET)) return CertRefuse(parse, kRule);
    if (!CertReadElement(parse, rdn.value, DerEnd(rdn), &attribute, kRule)) return false;
    if (!DerIsUniversal(attribute, DER_TAG_SEQUENCE)) return CertRefuse(parse, kRule);
    if (!CertReadElement(parse, attribute.value, DerEnd(attribute), &type, kRule)) return false;
    if (!DerIsUniversal(type, DER_TAG_OBJECT_ID)) return CertRefuse(parse, kRule);
    ObjectId oid;
    if (!ReadObjectId(type, &oid)) return CertRefuse(parse, CERT_RULE_OBJECT_ID);
    if (!CertReadElement(parse, DerEnd(type), DerEnd(attribute), &value, kRule)) return false;
    // Any universal tag is accepted for the value; the string type is not recorded.
    if (value.tagClass != DER_CLASS_UNIVERSAL) return CertRefuse(parse, kRule);
    NameAttributeKind kind = NAME_COMMON_NAME;
    const AttributeRole role = Classify(oid, &kind);
    if (role != AttributeRole::Ignored && !StoreAttribute(parse, name, role, kind, value)) return false;
    // Stepping from the end of the SET passes over any further attributes in the same RDN.
    p = DerEnd(rdn);
  }
  *next = nameEnd;
  return true;
}
