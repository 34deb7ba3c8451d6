// ValidateSignatureLists and RemoveKnownSignatures on arbitrary bytes. The first input byte splits the
// rest into a new payload and stored lists; de-duplication works in place on the new payload.
#include <cstdint>
#include <cstring>
#include <memory>

#include "auth/signature_lists.h"
#include "fuzz_certificate_seeds.h"

namespace {

std::vector<fuzzseed::Bytes> Seeds() {
  const auto certs = fuzzseed::Certificates();
  const fuzzseed::Bytes hashA(32, 0x11), hashB(32, 0x22);
  // hashA appears twice here and again in the known list below, so this seed holds both a repeat
  // within the payload and an entry that is already stored.
  const fuzzseed::Bytes sha = fuzzseed::List(gEfiCertSha256Guid, {hashA, hashB, hashA});
  const fuzzseed::Bytes x509 = fuzzseed::List(gEfiCertX509Guid, {certs[0]});
  const fuzzseed::Bytes known = fuzzseed::List(gEfiCertSha256Guid, {hashA});
  std::vector<fuzzseed::Bytes> seeds;
  for (const fuzzseed::Bytes* stored : {&known, &x509}) {
    fuzzseed::Bytes seed;
    const fuzzseed::Bytes payload = dertest::Cat({sha, x509});
    seed.push_back(static_cast<uint8_t>(payload.size() * 255 / (payload.size() + stored->size())));
    seed.insert(seed.end(), payload.begin(), payload.end());
    seed.insert(seed.end(), stored->begin(), stored->end());
    seeds.push_back(seed);
  }
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::Driver();
  fuzzseed::WriteSeeds(*argc, *argv, Seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  VarDriver* d = fuzzseed::Driver();
  const size_t rest = size - 1;
  // The first byte is the payload's share in 255ths: 0 gives everything to the stored lists, 255
  // everything to the payload. With 511 input bytes and a first byte of 128, rest is 510, newSize
  // 256 and storedSize 254.
  const size_t newSize = rest * data[0] / 255;
  const size_t storedSize = rest - newSize;
  // Separate heap blocks of exactly the split sizes let AddressSanitizer notice an access past
  // either end.
  std::unique_ptr<uint8_t[]> payload(new uint8_t[newSize ? newSize : 1]);
  std::unique_ptr<uint8_t[]> stored(new uint8_t[storedSize ? storedSize : 1]);
  std::memcpy(payload.get(), data + 1, newSize);
  std::memcpy(stored.get(), data + 1 + newSize, storedSize);

  UINTN count = 0;
  const EFI_STATUS status = ValidateSignatureLists(d, payload.get(), newSize, &count);
  if (status == EFI_SUCCESS && count == 0) __builtin_trap();

  // Removal runs whatever validation answered, so it also meets malformed lists. The size goes in
  // as newSize and comes back as the bytes kept.
  UINTN remaining = newSize;
  const EFI_STATUS removal = RemoveKnownSignatures(payload.get(), &remaining, stored.get(), storedSize);
  if (remaining > newSize) __builtin_trap();
  // EFI_ALREADY_STARTED must come back exactly when nothing remains and there were stored bytes to
  // compare with.
  if ((removal == EFI_ALREADY_STARTED) != (remaining == 0 && storedSize != 0)) __builtin_trap();
  return 0;
}
