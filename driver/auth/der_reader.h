// Reader for DER-encoded elements (ITU-T X.690) and object identifiers. Every read is bounded by the
// bytes the caller says remain; nothing past them is looked at.
#pragma once

#include "auth/certificate_rules.h"
#include "common/efi_types.h"

inline constexpr UINT8 DER_CLASS_UNIVERSAL = 0;
inline constexpr UINT8 DER_CLASS_APPLICATION = 1;
inline constexpr UINT8 DER_CLASS_CONTEXT = 2;
inline constexpr UINT8 DER_CLASS_PRIVATE = 3;

inline constexpr UINT32 DER_TAG_BOOLEAN = 1;
inline constexpr UINT32 DER_TAG_INTEGER = 2;
inline constexpr UINT32 DER_TAG_BIT_STRING = 3;
inline constexpr UINT32 DER_TAG_OCTET_STRING = 4;
inline constexpr UINT32 DER_TAG_OBJECT_ID = 6;
inline constexpr UINT32 DER_TAG_SEQUENCE = 16;
inline constexpr UINT32 DER_TAG_SET = 17;
inline constexpr UINT32 DER_TAG_UTC_TIME = 23;
inline constexpr UINT32 DER_TAG_GENERALIZED_TIME = 24;

inline constexpr UINT8 DER_BOOLEAN_FALSE = 0x00;
inline constexpr UINT8 DER_BOOLEAN_TRUE = 0xFF;

// One element header as read: `value` points at the first contents byte.
struct DerElement {
  const UINT8* value;
  UINT8 identifier;
  UINT8 tagClass;
  UINT8 constructed;
  UINT32 tag;
  UINT32 length;
};

inline constexpr UINTN OBJECT_ID_MAX_COMPONENTS = 20;

struct ObjectId {
  UINT32 components[OBJECT_ID_MAX_COMPONENTS];
  UINT64 count;
};

// Reads the element header at position, with `remaining` bytes available from there. False when the
// header or the contents do not fit, the length form is not accepted, or a BOOLEAN is not DER; the
// reason goes to *fault when one is given.
bool ReadDerElement(const UINT8* position, UINTN remaining, DerElement* element, DerFault* fault = nullptr);

// First byte after the element's contents.
inline const UINT8* DerEnd(const DerElement& element) { return element.value + element.length; }

// True when the element is of universal class with this tag number (the constructed bit is ignored).
inline bool DerIsUniversal(const DerElement& element, UINT32 tag) {
  return element.tagClass == DER_CLASS_UNIVERSAL && element.tag == tag;
}

// Decodes a universal OBJECT IDENTIFIER element. False for another element, an empty or cut-off
// encoding, or more than OBJECT_ID_MAX_COMPONENTS components.
bool ReadObjectId(const DerElement& element, ObjectId* oid);
