// The crypto service of the VM's SMM environment as a bridge to the host (see crypto_bridge.h).
#include "firmware/ovmf/crypto_bridge.h"

#include "common/bytes.h"
#include "common/crypto_service.h"
#include "firmware/ovmf/ovmf_platform.h"

namespace ovmf {

namespace {

CRYPTO_SERVICE_PROTOCOL gBridge;
volatile UINT8* gArea;
UINT64 gAreaSize;

CryptoBridgeHeader* Header() { return const_cast<CryptoBridgeHeader*>(reinterpret_cast<volatile CryptoBridgeHeader*>(gArea)); }

// Lays the blobs out after the header; false when they do not fit.
bool PutBlobs(const UINT8* const* data, const UINT64* lengths, UINTN count) {
  CryptoBridgeHeader* h = Header();
  UINT64 at = CRYPTO_BRIDGE_DATA_OFFSET;
  for (UINTN i = 0; i < CRYPTO_BRIDGE_BLOBS; ++i) h->in[i] = {0, 0};
  for (UINTN i = 0; i < count; ++i) {
    if (lengths[i] > gAreaSize || at > gAreaSize - lengths[i]) return false;
    h->in[i] = {at, lengths[i]};
    if (lengths[i] != 0 && data[i] != nullptr) CopyMem(const_cast<UINT8*>(gArea) + at, data[i], lengths[i]);
    at += (lengths[i] + 7) & ~7ull;
  }
  return true;
}

EFI_STATUS Call(UINT32 operation) {
  CryptoBridgeHeader* h = Header();
  h->operation = operation;
  h->status = EFI_DEVICE_ERROR;
  h->out = {0, 0};
  __atomic_store_n(&h->state, CRYPTO_BRIDGE_REQUEST, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&h->state, __ATOMIC_SEQ_CST) != CRYPTO_BRIDGE_DONE) __builtin_ia32_pause();
  __atomic_store_n(&h->state, CRYPTO_BRIDGE_IDLE, __ATOMIC_SEQ_CST);
  return h->status;
}

EFI_STATUS EFIAPI VerifyRsaSignature(CRYPTO_SERVICE_PROTOCOL*, const CRYPTO_DESCRIPTOR* key,
                                     const CRYPTO_DESCRIPTOR* hash, const UINT8* signature, UINT64 signatureLength,
                                     UINT32 flags) {
  if (key == nullptr || hash == nullptr || signature == nullptr) return EFI_INVALID_PARAMETER;
  CryptoBridgeHeader* h = Header();
  h->guids[0] = key->algorithm;
  h->guids[1] = hash->algorithm;
  h->scalars[0] = key->length;
  h->scalars[1] = hash->length;
  h->scalars[2] = flags;
  const UINT8* data[] = {key->bytes, hash->bytes, signature};
  const UINT64 lengths[] = {key->length, hash->length, signatureLength};
  if (!PutBlobs(data, lengths, 3)) return EFI_OUT_OF_RESOURCES;
  return Call(CRYPTO_BRIDGE_RSA);
}

EFI_STATUS EFIAPI Pkcs7Operation(CRYPTO_SERVICE_PROTOCOL*, const UINT8* signedData, UINT64 signedDataLength,
                                 const UINT8* trusted, UINT64 trustedLength, UINT8** data, UINT64* dataLength,
                                 UINT8 operation, UINT32 flags) {
  CryptoBridgeHeader* h = Header();
  const bool dataIn = data != nullptr && dataLength != nullptr && *data != nullptr;
  h->scalars[0] = operation;
  h->scalars[1] = flags;
  h->scalars[2] = dataIn ? 1 : 0;
  h->scalars[3] = dataLength != nullptr ? *dataLength : 0;
  const UINT8* blobs[] = {signedData, trusted, dataIn ? *data : nullptr};
  const UINT64 lengths[] = {signedData != nullptr ? signedDataLength : 0, trusted != nullptr ? trustedLength : 0,
                            dataIn ? *dataLength : 0};
  if (!PutBlobs(blobs, lengths, 3)) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS s = Call(CRYPTO_BRIDGE_PKCS7);
  // The result stays in the exchange area until the next call, as the service's memory would.
  if (data != nullptr && dataLength != nullptr && h->out.length != 0 && h->out.offset < gAreaSize &&
      h->out.length <= gAreaSize - h->out.offset) {
    *data = const_cast<UINT8*>(gArea) + h->out.offset;
    *dataLength = h->out.length;
  }
  return s;
}

EFI_STATUS EFIAPI HashParts(CRYPTO_SERVICE_PROTOCOL*, const EFI_GUID* algorithm, UINT64 count,
                            const UINT8* const* parts, const UINT64* lengths, UINT8* output) {
  if (algorithm == nullptr || output == nullptr || (count != 0 && (parts == nullptr || lengths == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  CryptoBridgeHeader* h = Header();
  h->guids[0] = *algorithm;
  // The digest of the parts is the digest of them joined.
  UINT64 at = CRYPTO_BRIDGE_DATA_OFFSET;
  for (UINT64 i = 0; i < count; ++i) {
    if (lengths[i] > gAreaSize || at > gAreaSize - lengths[i]) return EFI_OUT_OF_RESOURCES;
    if (lengths[i] != 0) CopyMem(const_cast<UINT8*>(gArea) + at, parts[i], lengths[i]);
    at += lengths[i];
  }
  for (UINTN i = 0; i < CRYPTO_BRIDGE_BLOBS; ++i) h->in[i] = {0, 0};
  h->in[0] = {CRYPTO_BRIDGE_DATA_OFFSET, at - CRYPTO_BRIDGE_DATA_OFFSET};
  const EFI_STATUS s = Call(CRYPTO_BRIDGE_HASH);
  if (!EFI_ERROR(s)) {
    if (h->out.length > MAX_DIGEST_SIZE || h->out.offset > gAreaSize - h->out.length) return EFI_DEVICE_ERROR;
    CopyMem(output, const_cast<UINT8*>(gArea) + h->out.offset, h->out.length);
  }
  return s;
}

}  // namespace

EFI_STATUS CryptoBridgeSetUp(volatile UINT8* area, UINT64 size) {
  if (area == nullptr || size <= CRYPTO_BRIDGE_DATA_OFFSET) return EFI_NOT_FOUND;
  gArea = area;
  gAreaSize = size;
  Header()->state = CRYPTO_BRIDGE_IDLE;
  gBridge.VerifyRsaSignature = VerifyRsaSignature;
  gBridge.Pkcs7Operation = Pkcs7Operation;
  gBridge.HashParts = HashParts;
  return SmmInstallProtocol(&gCryptoServiceProtocolGuid, &gBridge);
}

}  // namespace ovmf
