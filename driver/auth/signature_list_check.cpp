/*
 * Walks a key-database payload as a chain of signature lists and refuses it at the first bad one.
 * ValidateSignatureLists first makes sure that a list lies inside the payload; CheckList relies on
 * that when it reads the sizes and parses the first X.509 certificate.
 */
#include "auth/certificate_parser.h"
#include "auth/signature_list_format.h"
#include "auth/signature_lists.h"
#include "common/bytes.h"
#include "base/cert_arena.h"
#include "common/guid.h"

bool IsAcceptedSignatureType(const EFI_GUID* type) {
  for (const EFI_GUID* accepted : AcceptedSignatureTypes) {
    if (CompareGuid(type, accepted)) return true;
  }
  return false;
}

namespace {

// The sizes and, for X.509, the first certificate of one list that fits in the payload.
EFI_STATUS CheckList(VarDriver* d, const UINT8* list) {
  EFI_GUID type;
  CopyMem(&type, list + SIGNATURE_LIST_TYPE_OFFSET, sizeof(type));
  const UINT32 listSize = ReadLe32(list + SIGNATURE_LIST_SIZE_OFFSET);
  const UINT32 headerSize = ReadLe32(list + SIGNATURE_LIST_HEADER_SIZE_OFFSET);
  const UINT32 signatureSize = ReadLe32(list + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET);
  if (!IsAcceptedSignatureType(&type)) return EFI_INVALID_PARAMETER;
  // The minimum of 45 also keeps the subtraction of 28 below from wrapping around.
  if (listSize < SIGNATURE_LIST_MIN_SIZE || listSize > SIGNATURE_PAYLOAD_MAX_SIZE) return EFI_INVALID_PARAMETER;
  if (headerSize != 0) return EFI_INVALID_PARAMETER;
  // Zero is tested first to avoid dividing by it. A list of 76 bytes with 48-byte entries leaves
  // 76 - 28 = 48 and passes; 77 leaves a remainder of 1 and fails.
  if (signatureSize == 0 || (listSize - SIGNATURE_LIST_HEADER_LENGTH) % signatureSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (CompareGuid(&type, &gEfiCertX509Guid)) {
    // Only the first certificate of the list is parsed.
    if (signatureSize <= SIGNATURE_OWNER_LENGTH) return EFI_INVALID_PARAMETER;
    ArenaReset(d);
    const CertificateRecord* cert = ParseCertificate(d, list + SIGNATURE_LIST_HEADER_LENGTH + SIGNATURE_OWNER_LENGTH,
                                                     signatureSize - SIGNATURE_OWNER_LENGTH);
    // After this reset cert may only be compared with null, not read.
    ArenaReset(d);
    if (cert == nullptr) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ValidateSignatureLists(VarDriver* d, const VOID* data, UINTN size, UINTN* listCount) {
  if (listCount != nullptr) *listCount = 0;
  if (data == nullptr || size > SIGNATURE_PAYLOAD_MAX_SIZE) return EFI_SECURITY_VIOLATION;
  const UINT8* bytes = static_cast<const UINT8*>(data);
  // Stands for an empty payload or one whose first list does not fit.
  EFI_STATUS result = EFI_SECURITY_VIOLATION;
  UINTN count = 0;
  UINTN offset = 0;
  while (offset < size) {
    const UINTN remaining = size - offset;
    // A tail that cannot be a whole list ends the walk; after a good list it is left as it is.
    if (remaining < SIGNATURE_LIST_HEADER_LENGTH) break;
    const UINT32 listSize = ReadLe32(bytes + offset + SIGNATURE_LIST_SIZE_OFFSET);
    if (remaining < listSize) break;
    const EFI_STATUS status = CheckList(d, bytes + offset);
    if (status != EFI_SUCCESS) {
      result = status;
      break;
    }
    ++count;
    result = EFI_SUCCESS;
    // CheckList guarantees at least 45 here, so the walk always advances. With 100 bytes and a
    // 76-byte list, the 24 left are under 28: one list, success.
    offset += listSize;
  }
  if (listCount != nullptr) *listCount = count;
  return result;
}
