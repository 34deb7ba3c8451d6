/*
 * Decodes the tag, length and contents position of one DER element, and the components of an
 * object identifier, without copying contents. A cursor counts the bytes used and is compared with
 * the room left before each read. Elements point into the caller's buffer, so that buffer must
 * outlive them. ReadObjectId works on an element that ReadDerElement has already bounded.
 */
#include "auth/der_reader.h"

namespace {

constexpr UINT8 kClassShift = 6;
constexpr UINT8 kConstructedBit = 0x20;
constexpr UINT8 kLowTagMask = 0x1F;
constexpr UINT8 kHighTagForm = 0x1F;
constexpr UINT8 kMoreBit = 0x80;
constexpr UINT8 kSevenBits = 0x7F;
constexpr UINT8 kLongLengthBit = 0x80;
constexpr UINT8 kReservedLengthOctet = 0xFF;
constexpr UINT8 kMaxLengthBytes = 4;
constexpr UINT32 kOidFirstArcDivisor = 40;
constexpr UINT32 kOidMaxFirstArc = 2;

bool Fail(DerFault* fault, DerFault why) {
  if (fault != nullptr) *fault = why;
  return false;
}

}  // namespace

bool ReadDerElement(const UINT8* position, UINTN remaining, DerElement* element, DerFault* fault) {
  UINTN used = 0;
  if (position == nullptr || used >= remaining) return Fail(fault, DER_FAULT_TRUNCATED);
  const UINT8 identifier = position[used++];
  element->identifier = identifier;
  element->tagClass = static_cast<UINT8>(identifier >> kClassShift);
  element->constructed = (identifier & kConstructedBit) ? 1 : 0;
  UINT32 tag = identifier & kLowTagMask;
  // All five low bits set announce a tag number in the following bytes, seven bits each, with the
  // top bit marking continuation: 1F 81 01 gives tag 129.
  if (tag == kHighTagForm) {
    tag = 0;
    UINT8 b;
    do {
      if (used >= remaining) return Fail(fault, DER_FAULT_TRUNCATED);
      b = position[used++];
      tag = (tag << 7) | (b & kSevenBits);
    } while (b & kMoreBit);
  }
  element->tag = tag;

  if (used >= remaining) return Fail(fault, DER_FAULT_TRUNCATED);
  const UINT8 lengthOctet = position[used++];
  UINT32 length = 0;
  if ((lengthOctet & kLongLengthBit) == 0) {
    length = lengthOctet;
  } else {
    if (lengthOctet == kReservedLengthOctet) return Fail(fault, DER_FAULT_LENGTH_FORM);
    const UINT8 n = lengthOctet & kSevenBits;
    if (n > kMaxLengthBytes) return Fail(fault, DER_FAULT_LENGTH_FORM);
    // Length bytes are big-endian: 82 01 00 means two length bytes and a length of 256.
    for (UINT8 i = 0; i < n; ++i) {
      if (used >= remaining) return Fail(fault, DER_FAULT_TRUNCATED);
      length = (length << 8) | position[used++];
    }
  }
  // Lengths are 32-bit; so is the room that is compared with them.
  if (length > static_cast<UINT32>(remaining - used)) return Fail(fault, DER_FAULT_TRUNCATED);
  element->length = length;
  element->value = position + used;

  // Only a universal BOOLEAN is checked; tag 1 of another class, such as the issuer unique ID, may
  // hold any contents.
  if (element->tagClass == DER_CLASS_UNIVERSAL && tag == DER_TAG_BOOLEAN) {
    if (length != 1) return Fail(fault, DER_FAULT_BOOLEAN);
    if (element->value[0] != DER_BOOLEAN_FALSE && element->value[0] != DER_BOOLEAN_TRUE) {
      return Fail(fault, DER_FAULT_BOOLEAN);
    }
  }
  return true;
}

bool ReadObjectId(const DerElement& element, ObjectId* oid) {
  if (!DerIsUniversal(element, DER_TAG_OBJECT_ID) || element.length < 1) return false;
  oid->count = 0;
  UINT32 i = 0;
  bool first = true;
  while (i < element.length) {
    UINT32 value = 0;
    UINT8 b;
    do {
      // A component whose last byte still has the continuation bit set is cut off, and the
      // identifier is refused.
      if (i >= element.length) return false;
      b = element.value[i++];
      value = (value << 7) | (b & kSevenBits);
    } while (b & kMoreBit);
    // The first encoded number holds two components as 40 * first + second: 0x2A is 42 and gives
    // 1.2, 0x55 is 85 and gives 2.5.
    if (first) {
      UINT32 arc = value / kOidFirstArcDivisor;
      // The first component cannot exceed 2, so larger quotients belong to the second: 1079 gives
      // 2.999, not 26.39.
      if (arc > kOidMaxFirstArc) arc = kOidMaxFirstArc;
      oid->components[oid->count++] = arc;
      value -= kOidFirstArcDivisor * arc;
      first = false;
    }
    // Checked before each store, so a 21st component is refused rather than written past the
    // array.
    if (oid->count >= OBJECT_ID_MAX_COMPONENTS) return false;
    oid->components[oid->count++] = value;
  }
  return true;
}
