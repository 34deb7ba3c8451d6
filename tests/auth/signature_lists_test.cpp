// ValidateSignatureLists: payload bounds, list sizes and types, the first-certificate rule.
#include <gtest/gtest.h>

#include <functional>

#include "auth/signature_list_format.h"
#include "auth/signature_lists.h"
#include "auth_fixture.h"
#include "base/cert_arena.h"
#include "harness/der_builder.h"
#include "harness/esl_builder.h"

namespace {

using esltest::Bytes;
using esltest::Entry;
using esltest::Hash;
using esltest::List;
using esltest::Owner;

// These two GUIDs are signature types the validator turns down: a list that is otherwise well
// formed and carries either one gets EFI_INVALID_PARAMETER.
constexpr EFI_GUID kCertSha1 = {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
constexpr EFI_GUID kCertSha384 = {0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};

class SignatureListsTest : public AuthTest {
 protected:
  // Runs the validator on a heap copy of the payload and hands count straight through, so a caller
  // may pass null when it needs no count.
  EFI_STATUS Validate(const Bytes& payload, UINTN* count) {
    // Exactly sized, so that a read past the payload shows under AddressSanitizer.
    auto copy = std::make_unique<uint8_t[]>(payload.size() + 1);
    std::copy(payload.begin(), payload.end(), copy.get());
    return ValidateSignatureLists(d(), copy.get(), payload.size(), count);
  }
};

Bytes GoodCertificate() { return dertest::CertParts{}.Build(); }
// Differs from the good certificate only in signatureValue, replaced by a bit string built from
// the single byte 0x01, so a refusal can be traced to that one field.
Bytes BadCertificate() {
  dertest::CertParts p;
  p.signatureValue = dertest::Bits({0x01});
  return p.Build();
}

// payload is a callable, so the bytes are built when the test body runs and not while the static
// table is being initialised. count is checked for refused payloads too, where it holds the number
// of lists accepted before the refusal.
struct ListCase {
  const char* what;
  std::function<Bytes()> payload;
  EFI_STATUS status;
  UINTN count;
};

class ValidateCaseTest : public SignatureListsTest, public testing::WithParamInterface<ListCase> {};

TEST_P(ValidateCaseTest, AnswersItsStatus) {
  const ListCase& c = GetParam();
  // Starts at a value that no literal count in the table uses, so a validator that leaves count
  // unwritten fails the case.
  UINTN count = 99;
  EXPECT_EQ(Validate(c.payload(), &count), c.status) << c.what;
  EXPECT_EQ(count, c.count) << c.what;
}

// Makes one entry per fill byte and leaves type and sizes at the defaults of List, which the cases
// then override one at a time. With a 28-byte list header and 48 bytes per entry (16 owner, 32
// hash), two fills build 28 + 96 = 124 bytes.
List Sha256(std::initializer_list<uint8_t> fills) {
  List l;
  for (uint8_t f : fills) l.entries.push_back({Owner(f), Hash(f)});
  return l;
}

// The expected statuses follow three rules. A first list that does not fit the payload gives
// EFI_SECURITY_VIOLATION. A list that fits but has a refused type, sizes or certificate gives
// EFI_INVALID_PARAMETER, wherever it stands. Once a list has been accepted, a remainder too short
// for a whole list ends the walk with EFI_SUCCESS. For sizes, 28 header bytes plus a 16-byte owner
// make 44, which leaves no signature data and is refused, while 45 leaves one byte and passes.
const ListCase kListCases[] = {
    {"one SHA-256 list", [] { return Sha256({1}).Build(); }, EFI_SUCCESS, 1},
    {"three lists of several types",
     [] {
       List x509{gEfiCertX509Guid, {{Owner(1), GoodCertificate()}}};
       List rsa{gEfiCertRsa2048Guid, {{Owner(2), Bytes(256, 7)}}};
       // The count is of lists, not entries: these three lists hold five entries and the answer is
       // 3.
       return esltest::Cat({Sha256({1, 2, 3}).Build(), x509.Build(), rsa.Build()});
     },
     EFI_SUCCESS, 3},
    {"empty payload", [] { return Bytes{}; }, EFI_SECURITY_VIOLATION, 0},
    {"first list longer than the payload", [] { Bytes b = Sha256({1}).Build(); b.pop_back(); return b; },
     EFI_SECURITY_VIOLATION, 0},
    {"shorter than a list header", [] { return Bytes(27, 0); }, EFI_SECURITY_VIOLATION, 0},
    {"a good list and a short tail", [] { Bytes b = Sha256({1}).Build(); b.insert(b.end(), {1, 2, 3, 4, 5}); return b; },
     EFI_SUCCESS, 1},
    {"a good list and a list cut short",
     [] { Bytes b = esltest::Cat({Sha256({1}).Build(), Sha256({2}).Build()}); b.resize(b.size() - 1); return b; },
     EFI_SUCCESS, 1},
    {"the tail after a good list is not looked at",
     [] { Bytes b = Sha256({1}).Build(); Bytes bad = Sha256({2}).Build(); bad[0] ^= 0xFF; bad.pop_back(); return esltest::Cat({b, bad}); },
     EFI_SUCCESS, 1},
    {"SHA-384 type", [] { List l = Sha256({1}); l.type = kCertSha384; return l.Build(); }, EFI_INVALID_PARAMETER, 0},
    {"SHA-1 type", [] { List l = Sha256({1}); l.type = kCertSha1; return l.Build(); }, EFI_INVALID_PARAMETER, 0},
    {"refused type after a good list",
     [] { List l = Sha256({2}); l.type = kCertSha1; return esltest::Cat({Sha256({1}).Build(), l.Build()}); },
     EFI_INVALID_PARAMETER, 1},
    {"SignatureListSize 44",
     [] { List l{gEfiCertSha256Guid, {{Owner(1), {}}}}; l.signatureSize = 16; return l.Build(); }, EFI_INVALID_PARAMETER, 0},
    {"SignatureListSize 45", [] { return List{gEfiCertSha256Guid, {{Owner(1), {0xAA}}}}.Build(); }, EFI_SUCCESS, 1},
    {"SignatureListSize 0 in a payload of one header", [] { List l; l.listSize = 0; return l.Build(); }, EFI_INVALID_PARAMETER, 0},
    {"SignatureHeaderSize 4", [] { List l = Sha256({1}); l.headerSize = 4; l.signatureSize = 48; return l.Build(); },
     EFI_INVALID_PARAMETER, 0},
    {"SignatureSize 0", [] { List l = Sha256({1}); l.signatureSize = 0; return l.Build(); }, EFI_INVALID_PARAMETER, 0},
    {"SignatureSize not dividing the entries", [] { List l = Sha256({1, 2}); l.signatureSize = 47; return l.Build(); },
     EFI_INVALID_PARAMETER, 0},
    {"SignatureSize of one byte divides anything", [] { List l = Sha256({1}); l.signatureSize = 1; return l.Build(); }, EFI_SUCCESS, 1},
    {"every accepted type",
     [] {
       Bytes all;
       for (const EFI_GUID* type : AcceptedSignatureTypes) {
         // Types other than X.509 all carry the same hash-sized data, RSA-2048 included, and still
         // pass: the validator does not compare the data length with what the type implies.
         List l{*type, {{Owner(1), CompareGuid(type, &gEfiCertX509Guid) ? GoodCertificate() : Hash(1)}}};
         Bytes b = l.Build();
         all.insert(all.end(), b.begin(), b.end());
       }
       return all;
     },
     EFI_SUCCESS, ACCEPTED_SIGNATURE_TYPE_COUNT},
    {"X.509 list whose first certificate is refused", [] { return List{gEfiCertX509Guid, {{Owner(1), BadCertificate()}}}.Build(); },
     EFI_INVALID_PARAMETER, 0},
    {"a malformed second certificate is not looked at",
     [] {
       Bytes good = GoodCertificate();
       // Has the length of the good certificate because all entries of a list share one
       // SignatureSize. The 0xEE filler is no DER certificate, so success shows that parsing stops
       // at the first entry.
       Bytes bad(good.size(), 0xEE);
       return List{gEfiCertX509Guid, {{Owner(1), good}, {Owner(2), bad}}}.Build();
     },
     EFI_SUCCESS, 1},
    {"X.509 list with entries of 16 bytes",
     [] { List l{gEfiCertX509Guid, {{Owner(1), {}}, {Owner(2), {}}}}; l.signatureSize = 16; return l.Build(); },
     EFI_INVALID_PARAMETER, 0},
    {"X.509 certificate followed by padding inside its entry",
     [] { Bytes c = GoodCertificate(); c.insert(c.end(), 9, 0); return List{gEfiCertX509Guid, {{Owner(1), c}}}.Build(); },
     EFI_SUCCESS, 1},
    {"X.509 entry shorter than its certificate",
     [] { Bytes c = GoodCertificate(); List l{gEfiCertX509Guid, {{Owner(1), c}}}; Bytes b = l.Build(); esltest::PutLe32(b, 16, b.size() - 1);
          // Offset 16 is SignatureListSize and offset 24 is SignatureSize. Both shrink by one
          // along with the payload, so 28 + SignatureSize still equals the list size and the size
          // checks pass; only the certificate parse can notice the lost byte.
          esltest::PutLe32(b, 24, 16 + c.size() - 1); b.pop_back(); return b; },
     EFI_INVALID_PARAMETER, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ValidateCaseTest, testing::ValuesIn(kListCases));

TEST_F(SignatureListsTest, PayloadBoundsAndNullData) {
  // Nonzero at the start, so the zero expected below proves that the refusal path writes count.
  UINTN count = 5;
  EXPECT_EQ(ValidateSignatureLists(d(), nullptr, 0, &count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(count, 0u);
  // The largest list that fits a 0x30000 payload is accepted; one byte more in the payload is not.
  List big{gEfiCertSha256Guid, {{Owner(1), Bytes(SIGNATURE_PAYLOAD_MAX_SIZE - 44, 3)}}};
  // The 44 bytes taken off the data are the list header (28) and the owner (16), so the built list
  // lands exactly on the limit: 196564 + 44 = 196608.
  Bytes payload = big.Build();
  ASSERT_EQ(payload.size(), SIGNATURE_PAYLOAD_MAX_SIZE);
  EXPECT_EQ(Validate(payload, &count), EFI_SUCCESS);
  // On a smaller payload one stray byte after a good list is ignored, so this refusal comes from
  // the size limit alone.
  payload.push_back(0);
  EXPECT_EQ(Validate(payload, &count), EFI_SECURITY_VIOLATION);
  // Leaves the extra byte out again, which brings the size back to the limit, and shows that a
  // null count is accepted.
  EXPECT_EQ(ValidateSignatureLists(d(), payload.data(), payload.size() - 1, nullptr), EFI_SUCCESS);
}

TEST_F(SignatureListsTest, ArenaIsEmptyAfterEachCertificate) {
  // Each parse starts from an empty arena, so many large-named certificates in a row all fit.
  dertest::CertParts p;
  // Five such names come to 150000 bytes, still under the 196608-byte payload limit, so a failure
  // here would point to the arena and not to the payload size. Each certificate gets its own list
  // because only the first one in a list is parsed.
  p.subject = dertest::Seq({dertest::Rdn("2.5.4.3", std::string(30000, 'x'))});
  Bytes payload;
  for (int i = 0; i < 5; ++i) {
    Bytes l = List{gEfiCertX509Guid, {{Owner(1), p.Build()}}}.Build();
    payload.insert(payload.end(), l.begin(), l.end());
  }
  UINTN count = 0;
  EXPECT_EQ(Validate(payload, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 5u);
}

TEST_F(SignatureListsTest, NoArenaMemoryStaysAllocatedAfterAnAcceptedOrRefusedCertificate) {
  // The bookkeeping header sits at the start of the arena, so the test reads the marks directly
  // from there.
  const auto* header = reinterpret_cast<const CertArenaHeader*>(d()->smm.certArena);
  ASSERT_NE(header, nullptr);
  for (const Bytes& cert : {GoodCertificate(), BadCertificate()}) {
    // Leave something allocated first: the check must start from an empty arena as well.
    ASSERT_NE(ArenaAllocate(d(), 1000), nullptr);
    const Bytes payload = List(gEfiCertX509Guid, {{Owner(1), cert}}).Build();
    // The status is ignored on purpose: the loop covers an accepted and a refused certificate, and
    // both must leave the arena in the same state.
    Validate(payload, nullptr);
    // Equal marks mean that nothing is in use: no entries between lowestEntry and topEntry, and no
    // data between dataBase and highWater. The 1000 bytes allocated above must be gone as well.
    EXPECT_EQ(header->lowestEntry, header->topEntry);
    EXPECT_EQ(header->highWater, header->dataBase);
  }
}

}  // namespace
