#include "auth/authenticated_write.h"

#include "auth/calendar.h"
#include "auth/secure_boot.h"
#include "auth/signature_list_format.h"
#include "auth/signature_lists.h"
#include "base/mem_compare.h"
#include "common/bytes.h"
#include "common/crypto_service.h"
#include "common/variable_guids.h"
#include "core/record_format.h"
#include "driver_state.h"

namespace {

// The bits that make a variable authenticated. When neither the request nor the stored variable
// has one of them, the write passes without any check.
constexpr UINT32 kAuthKinds =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// TimeStamp bytes that carry the date and time (Year, Month, Day, Hour, Minute, Second).
constexpr UINTN kTimeStampDateBytes = 7;
constexpr UINTN kTimeStampSize = sizeof(EFI_TIME);
constexpr UINTN kCountSize = sizeof(UINT64);

// One write as the step sees it.
struct Request {
  VarDriver* d;
  const CHAR16* name;
  const EFI_GUID* guid;
  // A delete with attributes 0 of a time-based variable still has 0x20 here, taken from the stored
  // kind. The time-based digest covers this value, not the bare request attributes.
  UINT32 flags;  // the stored kind and the request's attributes
  // Leads to the caller's pointer; a check that succeeds moves it past the descriptor to the
  // payload, and size shrinks by the same amount.
  UINT8** data;
  UINTN* size;
  const UINT8* existing;  // null when the variable does not exist
  UINTN existingSize;
  // On entry the stored stamp and key digest, on success the ones to store. The stamp is replaced
  // before the signature is checked, so the contents must not be used after an error. The stamp
  // holds seconds for a time-based variable and the monotonic count for a counter-based one.
  NvarAuthInfo* auth;
};

bool Exists(const Request& r) { return r.existing != nullptr; }

CRYPTO_SERVICE_PROTOCOL* Crypto(VarDriver* d) { return d->auth.CryptoService; }

// A service that was not located, or one without this entry, gives EFI_UNSUPPORTED;
// VerifySignature turns that into EFI_SECURITY_VIOLATION, so a missing service never lets a
// signature pass.
EFI_STATUS Pkcs7(VarDriver* d, const UINT8* signedData, UINT64 signedDataLength, const UINT8* trusted,
                 UINT64 trustedLength, UINT8** io, UINT64* ioLength, UINT8 operation, UINT32 flags) {
  CRYPTO_SERVICE_PROTOCOL* c = Crypto(d);
  if (c == nullptr || c->Pkcs7Operation == nullptr) return EFI_UNSUPPORTED;
  return c->Pkcs7Operation(c, signedData, signedDataLength, trusted, trustedLength, io, ioLength, operation, flags);
}

EFI_STATUS Hash(VarDriver* d, const EFI_GUID* algorithm, UINT64 count, const UINT8* const* parts,
                const UINT64* lengths, UINT8* output) {
  CRYPTO_SERVICE_PROTOCOL* c = Crypto(d);
  if (c == nullptr || c->HashParts == nullptr) return EFI_UNSUPPORTED;
  return c->HashParts(c, algorithm, count, parts, lengths, output);
}

// The PKCS#7 verification of the signed content's digest, on d->auth.digest: the service hands out its
// result through the in/out pointer.
EFI_STATUS VerifyDigest(VarDriver* d, const UINT8* cert, UINT64 certLength, const UINT8* trusted,
                        UINT64 trustedLength, UINTN digestLength, UINT8 operation, const UINT8** result,
                        UINT64* resultLength) {
  // A local copy of the pointer, since the service may redirect it to its own result;
  // d->auth.digest stays the place of the digest for the next call.
  UINT8* io = d->auth.digest;
  UINT64 ioLength = digestLength;
  EFI_STATUS s = Pkcs7(d, cert, certLength, trusted, trustedLength, &io, &ioLength, operation,
                       PKCS7_FLAGS_VERIFY_DIGEST);
  // Both results are handed out even when the call failed, so callers test the status before they
  // look at them.
  if (result != nullptr) *result = io;
  if (resultLength != nullptr) *resultLength = ioLength;
  return s;
}

// The terminating zero is not counted, because the signed content holds the name without it: "db"
// gives 4 bytes.
UINTN NameBytes(const CHAR16* name) {
  UINTN units = 0;
  while (name[units] != 0) ++units;
  return units * sizeof(CHAR16);
}

// A signature list's header fields, read from stored bytes.
struct StoredList {
  EFI_GUID type;
  UINT32 listSize;
  UINT32 headerSize;
  // Size of one whole entry, the owner GUID and the signature data together.
  UINT32 signatureSize;
};

// The list at offset, when its header and its list header lie inside the list and the list inside
// the bytes, and its entries have room for their owners.
bool ReadStoredList(const UINT8* bytes, UINTN size, UINTN offset, StoredList* list) {
  // Testing offset first keeps size - offset from wrapping around; the checks below rely on that
  // difference in the same way.
  if (offset > size || size - offset < SIGNATURE_LIST_HEADER_LENGTH) return false;
  const UINT8* p = bytes + offset;
  CopyMem(&list->type, p + SIGNATURE_LIST_TYPE_OFFSET, sizeof list->type);
  list->listSize = ReadLe32(p + SIGNATURE_LIST_SIZE_OFFSET);
  list->headerSize = ReadLe32(p + SIGNATURE_LIST_HEADER_SIZE_OFFSET);
  list->signatureSize = ReadLe32(p + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET);
  // The lower bound keeps the subtraction in the next check from wrapping and makes a walk over
  // the lists advance with each list.
  if (list->listSize > size - offset || list->listSize < SIGNATURE_LIST_HEADER_LENGTH) return false;
  if (list->headerSize > list->listSize - SIGNATURE_LIST_HEADER_LENGTH) return false;
  // This also rules out an entry size of zero, by which EntriesOf would divide.
  return list->signatureSize > SIGNATURE_OWNER_LENGTH;
}

// The stored lists follow each other up to the last byte: lists appended after them are read where
// they were written, not shifted by a tail that is no whole list.
bool EndsOnListBoundary(const UINT8* bytes, UINTN size) {
  UINTN offset = 0;
  while (offset < size) {
    if (size - offset < SIGNATURE_LIST_HEADER_LENGTH) return false;
    const UINT32 listSize = ReadLe32(bytes + offset + SIGNATURE_LIST_SIZE_OFFSET);
    if (listSize < SIGNATURE_LIST_HEADER_LENGTH || listSize > size - offset) return false;
    offset += listSize;
  }
  return true;
}

// Needs a header that ReadStoredList accepted. A 124-byte list with the 28-byte list header, no
// extra header and 48-byte entries gives (124 - 28 - 0) / 48 = 2. A remainder too short for an
// entry is dropped, and an entry size larger than the room gives 0.
UINT32 EntriesOf(const StoredList& list) {
  return (list.listSize - SIGNATURE_LIST_HEADER_LENGTH - list.headerSize) / list.signatureSize;
}

const UINT8* FirstEntryOf(const UINT8* list, const StoredList& header) {
  return list + SIGNATURE_LIST_HEADER_LENGTH + header.headerSize;
}

// The signature must come from the Platform Key itself: its certificate, or its RSA-2048 key.
EFI_STATUS VerifyAgainstPk(VarDriver* d, const UINT8* cert, UINT64 certLength, UINTN digestLength) {
  const UINT8* pk = nullptr;
  UINTN pkSize = 0;
  if (EFI_ERROR(FindVariableData(d, PkName, &gEfiGlobalVariableGuid, nullptr, &pk, &pkSize)) || pk == nullptr ||
      pkSize == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  StoredList list;
  if (!ReadStoredList(pk, pkSize, 0, &list) || EntriesOf(list) == 0) return EFI_SECURITY_VIOLATION;
  const UINT8* key = FirstEntryOf(pk, list) + SIGNATURE_OWNER_LENGTH;
  const UINT64 keyLength = list.signatureSize - SIGNATURE_OWNER_LENGTH;
  // The stored key goes to the service as the trusted key: the signature is verified with it, not
  // with the key of the certificate the signed data carries (whose modulus alone could match).
  const UINT8* trusted = key;
  const UINT64 trustedLength = keyLength;
  UINT8 operation;
  if (CompareGuid(&list.type, &gEfiCertRsa2048Guid)) {
    if (keyLength != RSA2048_MODULUS_SIZE) return EFI_SECURITY_VIOLATION;
    operation = PKCS7_VERIFY_GET_SIGNER_KEY;
  } else if (CompareGuid(&list.type, &gEfiCertX509Guid)) {
    operation = PKCS7_VERIFY_MATCH_CERTIFICATE;
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8* signer = nullptr;
  UINT64 signerLength = 0;
  EFI_STATUS s = VerifyDigest(d, cert, certLength, trusted, trustedLength, digestLength, operation, &signer,
                              &signerLength);
  if (EFI_ERROR(s)) return s;
  if (signer == nullptr || signerLength != keyLength || CompareMem(signer, key, keyLength) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// The signer must chain to one X.509 certificate of the stored database.
EFI_STATUS VerifyAgainstSignatureDatabase(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, const UINT8* cert,
                                          UINT64 certLength, UINTN digestLength) {
  const UINT8* db = nullptr;
  UINTN dbSize = 0;
  if (EFI_ERROR(FindVariableData(d, name, guid, nullptr, &db, &dbSize)) || db == nullptr || dbSize == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  StoredList list;
  // The walk ends at the end of the data or at the first malformed list; certificates behind such
  // a list are not tried.
  for (UINTN offset = 0; ReadStoredList(db, dbSize, offset, &list); offset += list.listSize) {
    if (!CompareGuid(&list.type, &gEfiCertX509Guid)) continue;
    const UINT8* entry = FirstEntryOf(db + offset, list);
    for (UINT32 i = 0; i < EntriesOf(list); ++i, entry += list.signatureSize) {
      // One certificate that verifies is enough, and a failure only moves on to the next. Each try
      // reads the same d->auth.digest, so nothing may overwrite it between the tries or before the
      // fallback to another database.
      if (!EFI_ERROR(VerifyDigest(d, cert, certLength, entry + SIGNATURE_OWNER_LENGTH,
                                  list.signatureSize - SIGNATURE_OWNER_LENGTH, digestLength,
                                  PKCS7_VERIFY_WITH_CERTIFICATE, nullptr, nullptr))) {
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_SECURITY_VIOLATION;
}

// The digest of name, vendor GUID, flags, TimeStamp and payload with the SignedData's algorithm.
EFI_STATUS ComputeTimeBasedDigest(const Request& r, const UINT8* cert, UINT64 certLength, UINTN descriptorLength,
                                  UINTN* digestLength) {
  UINT8 algorithm = 0;
  UINT8* io = &algorithm;
  UINT64 ioLength = sizeof algorithm;
  EFI_STATUS s = Pkcs7(r.d, cert, certLength, nullptr, 0, &io, &ioLength, PKCS7_GET_DIGEST_ALGORITHM,
                       PKCS7_FLAGS_READ_ONLY);
  if (EFI_ERROR(s)) return s;
  const EFI_GUID* hash;
  // The length chosen here is later passed to VerifyDigest as the size of the digest. An algorithm
  // outside these three is refused.
  switch (io != nullptr ? *io : 0) {
    case PKCS7_DIGEST_SHA256: hash = &gHashAlgorithmSha256Guid; *digestLength = 32; break;
    case PKCS7_DIGEST_SHA384: hash = &gHashAlgorithmSha384Guid; *digestLength = 48; break;
    case PKCS7_DIGEST_SHA512: hash = &gHashAlgorithmSha512Guid; *digestLength = 64; break;
    default: return EFI_UNSUPPORTED;
  }
  UINT8 flags[sizeof(UINT32)];
  // The flags are hashed as four little-endian bytes, whatever the byte order of the processor.
  WriteLe32(flags, r.flags);
  const UINT8* data = *r.data;
  // The order of the parts is fixed by what the signer hashed. The payload starts behind the
  // descriptor, so this has to run while data and size still include the descriptor.
  const UINT8* parts[] = {reinterpret_cast<const UINT8*>(r.name), reinterpret_cast<const UINT8*>(r.guid), flags,
                          data + AUTH2_TIME_STAMP_OFFSET, data + descriptorLength};
  const UINT64 lengths[] = {NameBytes(r.name), sizeof(EFI_GUID), sizeof flags, kTimeStampSize,
                            *r.size - descriptorLength};
  return Hash(r.d, hash, sizeof parts / sizeof parts[0], parts, lengths, r.d->auth.digest);
}

// The class of any authenticated variable: a key class, else private.
KeyVarClass ClassOf(const CHAR16* name, const EFI_GUID* guid) {
  KeyVarClass keyClass;
  return ClassifyKeyVariable(name, guid, &keyClass) ? keyClass : KEY_VAR_PRIVATE;
}

// The time-stamp rules; auth->stamp becomes the stamp to store. *older: an append whose stamp lies
// before the stored one (it may add nothing: it could be a replay of an append since overwritten).
EFI_STATUS ApplyTimeStamp(const Request& r, const EFI_TIME& stamp, const UINT8* raw, bool* older) {
  const bool append = (r.flags & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT64 t = 0;
  if (EFI_ERROR(EfiTimeToSeconds(&stamp, &t))) {
    bool dated = false;
    for (UINTN i = 0; i < kTimeStampDateBytes; ++i) dated = dated || raw[i] != 0;
    if (dated && !append) return EFI_SECURITY_VIOLATION;
    t = 0;
  }
  if (append) {
    // The stamp never goes back.
    if (Exists(r) && r.auth->stamp > t) {
      t = r.auth->stamp;
      *older = true;
    }
  } else {
    if (stamp.Pad1 != 0 || stamp.Pad2 != 0 || stamp.Nanosecond != 0 || stamp.TimeZone != 0 || stamp.Daylight != 0) {
      return EFI_SECURITY_VIOLATION;
    }
    if (Exists(r) && r.auth->stamp >= t) return EFI_SECURITY_VIOLATION;
  }
  r.auth->stamp = t;
  return EFI_SUCCESS;
}

EFI_STATUS VerifySignature(const Request& r, KeyVarClass keyClass, const UINT8* cert, UINT64 certLength,
                           UINTN descriptorLength) {
  VarDriver* d = r.d;
  UINTN digestLength = 0;
  if (EFI_ERROR(ComputeTimeBasedDigest(r, cert, certLength, descriptorLength, &digestLength))) {
    return EFI_SECURITY_VIOLATION;
  }
  EFI_STATUS s;
  switch (keyClass) {
    case KEY_VAR_PLATFORM_KEY:
    case KEY_VAR_KEY_EXCHANGE_KEY:
      s = VerifyAgainstPk(d, cert, certLength, digestLength);
      break;
    case KEY_VAR_IMAGE_SECURITY_DATABASE:
      s = VerifyAgainstSignatureDatabase(d, KekName, &gEfiGlobalVariableGuid, cert, certLength, digestLength);
      // The Platform Key is the fallback when no Key Exchange Key verifies the signature.
      if (EFI_ERROR(s)) s = VerifyAgainstPk(d, cert, certLength, digestLength);
      break;
    case KEY_VAR_OS_RECOVERY:
      s = VerifyAgainstSignatureDatabase(d, DbrName, &gEfiImageSecurityDatabaseGuid, cert, certLength, digestLength);
      if (EFI_ERROR(s)) {
        s = VerifyAgainstSignatureDatabase(d, KekName, &gEfiGlobalVariableGuid, cert, certLength, digestLength);
      }
      if (EFI_ERROR(s)) s = VerifyAgainstPk(d, cert, certLength, digestLength);
      break;
    default: {
      // A private variable is bound to the signer that created it.
      const UINT8* signer = nullptr;
      UINT64 signerLength = 0;
      s = VerifyDigest(d, cert, certLength, nullptr, 0, digestLength, PKCS7_VERIFY_GET_SIGNER_DIGEST, &signer,
                       &signerLength);
      if (EFI_ERROR(s)) break;
      // A new variable has no stored digest to match, so any signer whose signature verifies may
      // create it.
      if (signer == nullptr || signerLength < SIGNER_DIGEST_SIZE ||
          (Exists(r) && CompareMem(signer, r.auth->keyDigest, SIGNER_DIGEST_SIZE) != 0)) {
        s = EFI_SECURITY_VIOLATION;
        break;
      }
      CopyMem(r.auth->keyDigest, signer, SIGNER_DIGEST_SIZE);
      break;
    }
  }
  // Callers see one status for every failure, whether the service was missing, the algorithm
  // unknown or the signature wrong.
  return EFI_ERROR(s) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

EFI_STATUS VerifyTimeBasedWrite(const Request& r) {
  if ((r.flags & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  VarDriver* d = r.d;
  const UINT8* data = *r.data;
  const UINTN size = *r.size;
  if (size < AUTH2_MIN_SIZE) return EFI_SECURITY_VIOLATION;
  const UINT32 length = ReadLe32(data + AUTH2_LENGTH_OFFSET);
  if (length > size - AUTH2_LENGTH_OFFSET || length < AUTH2_MIN_LENGTH) return EFI_SECURITY_VIOLATION;
  EFI_GUID certType;
  CopyMem(&certType, data + AUTH2_CERT_TYPE_OFFSET, sizeof certType);
  if (ReadLe16(data + AUTH2_CERTIFICATE_TYPE_OFFSET) != WIN_CERT_TYPE_EFI_GUID ||
      !CompareGuid(&certType, &gEfiCertTypePkcs7Guid)) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINTN descriptorLength = AUTH2_LENGTH_OFFSET + length;
  const UINT8* cert = data + AUTH2_CERT_DATA_OFFSET;
  const UINT64 certLength = length - AUTH2_MIN_LENGTH;

  const bool custom = CustomModeAllowed(d);
  const bool customDelete = custom && Exists(r) && size == descriptorLength;
  const UINT64 oldStamp = Exists(r) ? r.auth->stamp : 0;
  bool olderAppend = false;
  if (!customDelete) {
    EFI_TIME stamp;
    CopyMem(&stamp, data + AUTH2_TIME_STAMP_OFFSET, sizeof stamp);
    EFI_STATUS s = ApplyTimeStamp(r, stamp, data + AUTH2_TIME_STAMP_OFFSET, &olderAppend);
    if (EFI_ERROR(s)) return s;
  }

  const KeyVarClass keyClass = ClassOf(r.name, r.guid);
  bool verify;
  if (keyClass == KEY_VAR_PRIVATE) {
    verify = !customDelete;
  } else {
    if ((r.flags & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    // In Setup Mode and in custom mode the key variables are written without a signature check.
    verify = PkIsEnrolled(d) && !custom;
  }
  if (verify) {
    EFI_STATUS s = VerifySignature(r, keyClass, cert, certLength, descriptorLength);
    if (EFI_ERROR(s)) return s;
  }

  *r.size -= descriptorLength;
  *r.data += descriptorLength;
  if (*r.size == 0) return EFI_SUCCESS;
  // A signed append older than the stored value is judged by what it would add: a replayed append
  // must not bring back what a newer write removed.
  if (olderAppend && (keyClass == KEY_VAR_OS_RECOVERY || keyClass == KEY_VAR_PRIVATE)) return EFI_SECURITY_VIOLATION;
  if (keyClass == KEY_VAR_OS_RECOVERY || keyClass == KEY_VAR_PRIVATE) return EFI_SUCCESS;

  UINTN lists = 0;
  EFI_STATUS s = ValidateSignatureLists(d, *r.data, *r.size, &lists);
  if (EFI_ERROR(s)) return s;
  if (keyClass == KEY_VAR_PLATFORM_KEY && lists > 1) return EFI_INVALID_PARAMETER;
  if ((r.flags & EFI_VARIABLE_APPEND_WRITE) == 0) return EFI_SUCCESS;
  if (keyClass == KEY_VAR_PLATFORM_KEY) return EFI_INVALID_PARAMETER;
  // An append is judged by the value it leaves: whole lists, each where it was written.
  if (Exists(r) && !EndsOnListBoundary(r.existing, r.existingSize)) return EFI_INVALID_PARAMETER;
  s = RemoveKnownSignatures(*r.data, r.size, r.existing, r.existingSize);
  if (s == EFI_SUCCESS && olderAppend) return EFI_SECURITY_VIOLATION;
  if (s != EFI_ALREADY_STARTED) return s;
  if (oldStamp == r.auth->stamp) return EFI_ALREADY_STARTED;
  // Nothing new, but a newer stamp: an empty append records it.
  *r.size = 0;
  return EFI_SUCCESS;
}

EFI_STATUS VerifyCounterBasedWrite(const Request& r) {
  if ((r.flags & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  VarDriver* d = r.d;
  const UINT8* data = *r.data;
  const UINTN size = *r.size;
  if (size < AUTH2_MIN_SIZE) return EFI_SECURITY_VIOLATION;
  EFI_GUID certType;
  CopyMem(&certType, data + AUTH1_CERT_TYPE_OFFSET, sizeof certType);
  if (ReadLe16(data + AUTH1_CERTIFICATE_TYPE_OFFSET) != WIN_CERT_TYPE_EFI_GUID ||
      !CompareGuid(&certType, &gEfiCertTypeRsa2048Sha256Guid) || size < AUTH1_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  if (ClassOf(r.name, r.guid) != KEY_VAR_PRIVATE) return EFI_INVALID_PARAMETER;
  const UINT64 count = ReadLe64(data + AUTH1_COUNT_OFFSET);
  // The count must grow with each write: with 5 stored, 5 is refused and 6 passes.
  if (Exists(r) && r.auth->stamp >= count) return EFI_SECURITY_VIOLATION;
  r.auth->stamp = count;

  // The signature covers the payload followed by the count, so a signed request cannot be reused
  // with a higher count.
  const UINT8* digestParts[] = {data + AUTH1_SIZE, data + AUTH1_COUNT_OFFSET};
  const UINT64 digestLengths[] = {size - AUTH1_SIZE, kCountSize};
  if (EFI_ERROR(Hash(d, &gHashAlgorithmSha256Guid, 2, digestParts, digestLengths, d->auth.digest))) {
    return EFI_SECURITY_VIOLATION;
  }
  // The public key comes from the request itself, so this proves only that its holder signed. The
  // comparison of key digests below ties that key to the stored variable.
  const CRYPTO_DESCRIPTOR key = {gEfiCertRsa2048Guid, RSA2048_MODULUS_SIZE, 0, data + AUTH1_PUBLIC_KEY_OFFSET};
  const CRYPTO_DESCRIPTOR hash = {gHashAlgorithmSha256Guid, 32, 0, d->auth.digest};
  CRYPTO_SERVICE_PROTOCOL* c = Crypto(d);
  if (c == nullptr || c->VerifyRsaSignature == nullptr ||
      EFI_ERROR(c->VerifyRsaSignature(c, &key, &hash, data + AUTH1_SIGNATURE_OFFSET, RSA2048_MODULUS_SIZE,
                                      RSA_FLAGS_PKCS1_V15))) {
    return EFI_SECURITY_VIOLATION;
  }

  const UINT8* keyParts[] = {data + AUTH1_PUBLIC_KEY_OFFSET};
  const UINT64 keyLengths[] = {RSA2048_MODULUS_SIZE};
  EFI_STATUS s = Hash(d, &gHashAlgorithmSha256Guid, 1, keyParts, keyLengths, d->auth.keyDigest);
  if (Exists(r) && CompareMem(r.auth->keyDigest, d->auth.keyDigest, SIGNER_DIGEST_SIZE) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  CopyMem(r.auth->keyDigest, d->auth.keyDigest, SIGNER_DIGEST_SIZE);
  *r.size -= AUTH1_SIZE;
  *r.data += AUTH1_SIZE;
  return s;
}

}  // namespace

EFI_STATUS EfiTimeToSeconds(const EFI_TIME* time, UINT64* seconds) {
  // Nanosecond, TimeZone and Daylight play no part in the result.
  if (!SecondsSince1970(time->Year, time->Month, time->Day, time->Hour, time->Minute, time->Second, seconds)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LocateCryptoService(VarDriver* d) {
  // The first interface found is kept, so repeated calls are harmless, and a call after a failure
  // tries again.
  if (d->auth.CryptoService != nullptr) return EFI_SUCCESS;
  EFI_SMM_SYSTEM_TABLE2* smst = d->smm.smst;
  if (smst == nullptr || smst->SmmLocateProtocol == nullptr) return EFI_NOT_READY;
  VOID* iface = nullptr;
  EFI_STATUS s = smst->SmmLocateProtocol(&gCryptoServiceProtocolGuid, nullptr, &iface);
  if (EFI_ERROR(s)) return s;
  if (iface == nullptr) return EFI_NOT_FOUND;
  d->auth.CryptoService = static_cast<CRYPTO_SERVICE_PROTOCOL*>(iface);
  return EFI_SUCCESS;
}

EFI_STATUS VerifyAuthenticatedWrite(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                                    const UINT32* attributes, VOID** data, UINTN* dataSize,
                                    const VOID* existingData, UINTN existingSize, NvarAuthInfo* auth) {
  // Refuses any request that asks for the counter-based kind, so no variable of that kind can be
  // created or rewritten here.
  if ((*attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  const UINT32 newKind = *attributes & kAuthKinds;
  const UINT32 storedKind = auth->attributes & kAuthKinds;
  if (newKind == 0 && storedKind == 0) return EFI_SUCCESS;
  // An authenticated variable cannot be rewritten as a plain one, nor switch its kind.
  if (storedKind != 0 && *attributes != 0 && (*attributes & storedKind) != storedKind) return EFI_SECURITY_VIOLATION;
  // Even a delete must carry a descriptor, so an empty request cannot remove an authenticated
  // variable.
  if (*dataSize == 0 || *data == nullptr) return EFI_SECURITY_VIOLATION;
  if (d->auth.CryptoService == nullptr) return EFI_UNSUPPORTED;
  Request r = {d,     name,    guid, storedKind | *attributes, reinterpret_cast<UINT8**>(data), dataSize,
               static_cast<const UINT8*>(existingData), existingSize, auth};
  if ((r.flags & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) return VerifyTimeBasedWrite(r);
  // Only a delete (attributes 0) of a variable stored as counter-based comes here.
  return VerifyCounterBasedWrite(r);
}
