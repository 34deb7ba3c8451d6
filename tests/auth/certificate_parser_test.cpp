// ParseCertificate on hand-made certificates: one rule of the structure changed per case.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "auth/certificate_parser.h"
#include "auth_fixture.h"
#include "harness/der_builder.h"

namespace {

using namespace dertest;

// Parse leaves two results: the returned record, null on refusal, and the rule behind a refusal in
// the driver, which Rule() reads. The record points into input_, and each Parse resets the arena,
// so treat a record as good only until the next Parse.
class CertificateParserTest : public AuthTest {
 protected:
  // Parses an exactly-sized copy (so AddressSanitizer catches a read past the input).
  const CertificateRecord* Parse(const Bytes& der) {
    // The assignment frees the previous buffer, and with it the bytes an older record points to.
    // For an empty input the new pointer is still non-null, so length 0 is a case of its own
    // beside the null test.
    input_ = std::make_unique<uint8_t[]>(der.size());
    std::copy(der.begin(), der.end(), input_.get());
    // Starting from an empty arena keeps one parse from using up the room of the next; the cases
    // at the arena limit depend on it.
    ArenaReset(d());
    return ParseCertificate(d(), input_.get(), der.size());
  }
  // Describes the latest ParseCertificate call, so read it before parsing again. After an
  // acceptance it is CERT_RULE_NONE.
  CertRule Rule() const { return driver()->auth.certificateRefusal; }
  const VarDriver* driver() const { return const_cast<CertificateParserTest*>(this)->d(); }

  // Owns the bytes that certificateStart and tbsStart point into, so it has to stay unchanged
  // while a record is being checked.
  std::unique_ptr<uint8_t[]> input_;
};

// Builds context tag 3 around one SEQUENCE that holds the extensions. The parser checks both
// layers: an empty [3], or an OCTET STRING in place of the SEQUENCE, is refused, while an empty
// SEQUENCE is accepted.
Bytes Extensions(std::initializer_list<Bytes> extensions) { return Ctx(3, Tlv(0x30, Cat(extensions))); }
// The critical flag is left out, which means FALSE; spelling FALSE out is refused with
// CERT_RULE_CRITICAL_FALSE. Key usage values show how bits are read: in Bits({0x05, 0xA0}) the
// 0x05 is the unused-bit count and is skipped, and 0xA0, binary 10100000, is reversed to 00000101,
// so keyUsage 0x05 comes from the second byte. Over four bytes, 01 80 40 20 turn into 80 01 02 04,
// lowest byte first, which gives 0x04020180.
Bytes Extension(const std::string& oid, const Bytes& value) { return Seq({Oid(oid), Octets(value)}); }
// 0xFF is what the parser takes for TRUE; rows with 0x01 are refused. The value is placed as
// given, so a row can put a lone 0xFF under an unrecognised identifier and show that neither the
// critical mark nor the malformed value causes a refusal.
Bytes CriticalExtension(const std::string& oid, const Bytes& value) {
  return Seq({Oid(oid), Bool(0xFF), Octets(value)});
}
// The encoded number is one below the version: 0 is version 1, 1 is version 2, 2 is version 3. It
// decides what happens to extensions after the key: they are parsed for version 3, refused for
// version 2 and ignored for version 1. A single byte such as 0x80 is refused for its value, while
// the two bytes 00 02 are refused for their form.
Bytes Version(uint8_t v) { return Ctx(0, Int({v})); }
Bytes NameOf(size_t attributes, const std::string& oid = "2.5.4.3", const std::string& value = "n") {
  Bytes rdns;
  for (size_t i = 0; i < attributes; ++i) {
    Bytes rdn = Rdn(oid, value);
    rdns.insert(rdns.end(), rdn.begin(), rdn.end());
  }
  return Tlv(0x30, rdns);
}

// The table of cases further down leans on this test: each row changes this baseline, so a refusal
// there points to its one rule only while the unchanged certificate is accepted.
TEST_F(CertificateParserTest, AcceptsTheBaselineAndFillsTheRecord) {
  CertParts parts;
  const Bytes der = parts.Build();
  const CertificateRecord* cert = Parse(der);
  ASSERT_NE(cert, nullptr) << CertRuleText(Rule());
  EXPECT_EQ(Rule(), CERT_RULE_NONE);
  EXPECT_EQ(cert->version, CERT_VERSION_3);
  // The record drops a leading zero byte, so 20 bytes starting with 00 keep 19 and a lone 00 has
  // length 0. This serial has no leading zero byte and keeps both.
  ASSERT_EQ(cert->serialNumberLength, 2u);
  EXPECT_EQ(cert->serialNumber[0], 0x01);
  EXPECT_EQ(cert->serialNumber[1], 0x23);
  // An OBJECT IDENTIFIER packs its first two numbers into one byte, and the parser splits them
  // again: 1.2.840.113549.1.1.11 counts seven components, with 11 at index 6.
  EXPECT_EQ(cert->tbsSignatureAlgorithm.count, 7u);
  EXPECT_EQ(cert->tbsSignatureAlgorithm.components[6], 11u);
  ASSERT_EQ(cert->issuer.attributeCount, 2u);
  EXPECT_EQ(cert->issuer.attributes[0].kind, NAME_COUNTRY);
  // Values are zero-terminated strings, not pointers into the input, where the next element
  // follows without a terminator. Zero bytes of a BMPString are left out, so 00 41 00 42 becomes
  // "AB".
  EXPECT_STREQ(cert->issuer.attributes[0].value, "XX");
  EXPECT_EQ(cert->issuer.attributes[1].kind, NAME_COMMON_NAME);
  EXPECT_STREQ(cert->issuer.attributes[1].value, "Test Issuer");
  ASSERT_EQ(cert->subject.attributeCount, 1u);
  EXPECT_STREQ(cert->subject.attributes[0].value, "Test Subject");
  // Times are seconds since 1970 in UTC: this is the start of 2020, and notAfter is the last
  // second of 2049. The two-digit year of a UTCTime splits at 50, so 49 is 2049 and 50 is 1950. A
  // time before 1970 is stored as 0 before its fields are range checked, so month 13 of 1960
  // passes where month 13 of 2020 is refused.
  EXPECT_EQ(cert->notBefore, 1577836800u);
  EXPECT_EQ(cert->notAfter, 2524607999u);
  EXPECT_EQ(cert->publicKeyAlgorithm.components[6], 1u);
  // The unused-bit count in front of the key bits need not be 0, as the row with 0x07 shows; for
  // the signature it must be.
  ASSERT_EQ(cert->publicKeyLength, 2u);
  EXPECT_EQ(cert->publicKey[0], 0x30);
  ASSERT_EQ(cert->signatureValueLength, 2u);
  // The zero count byte that opens the BIT STRING is left out of the record, so index 0 is the
  // first byte of the signature itself.
  EXPECT_EQ(cert->signatureValue[0], 0xAB);
  EXPECT_EQ(cert->extensionFlags, CERT_EXT_BASIC_CONSTRAINTS);
  // The BOOLEAN byte is kept as encoded, 0xFF and not 1, so isCa should be tested against zero.
  EXPECT_EQ(cert->isCa, 0xFFu);
  EXPECT_EQ(cert->certificateStart, input_.get());
  EXPECT_EQ(cert->certificateLength, der.size());
  const Bytes tbs = parts.Tbs();
  // The certificate is an outer header, the TBS part, the algorithm and the signature, in that
  // order. Taking the last three off the end finds the TBS start without knowing how long the
  // outer header is: with 324 bytes in all and parts of 300, 15 and 5, it lies at offset 4.
  EXPECT_EQ(cert->tbsStart,
            input_.get() + der.size() - tbs.size() - parts.signatureAlgorithm.size() - parts.signatureValue.size());
  EXPECT_EQ(cert->tbsLength, tbs.size());
  EXPECT_TRUE(std::equal(tbs.begin(), tbs.end(), cert->tbsStart));
}

TEST_F(CertificateParserTest, TrailingBytesAfterTheCertificateAreIgnored) {
  Bytes der = CertParts{}.Build();
  const size_t certLength = der.size();
  // The outer SEQUENCE length decides where the certificate ends, so these three bytes are not
  // counted in certificateLength, and a caller can find the end of the certificate from it.
  der.insert(der.end(), {0xFF, 0xFF, 0x01});
  const CertificateRecord* cert = Parse(der);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->certificateLength, certLength);
}

TEST_F(CertificateParserTest, EveryShortenedLengthIsRefusedWithoutReadingPastIt) {
  const Bytes der = CertParts{}.Build();
  // n stops one byte short of the full size. The shortest prefixes cut the outer header itself; in
  // the longer ones the header announces more bytes than are there. Both fail at the outermost
  // rule, before a rule about an inner element can be reported.
  for (size_t n = 0; n < der.size(); ++n) {
    const Bytes prefix(der.begin(), der.begin() + n);
    EXPECT_EQ(Parse(prefix), nullptr) << "length " << n;
    EXPECT_EQ(Rule(), CERT_RULE_CERTIFICATE_SEQUENCE) << "length " << n;
  }
}

TEST_F(CertificateParserTest, NullInputIsRefused) {
  ArenaReset(d());
  // Called directly, because Parse would pass a non-null buffer. With a length of 100 the length
  // alone cannot cause the refusal, so the pointer has to be tested before the first read.
  EXPECT_EQ(ParseCertificate(d(), nullptr, 100), nullptr);
}

// One row of the table: change edits a fresh baseline, rule is the expected outcome, and check
// looks at the record of an accepted certificate.
struct MutationCase {
  // Printed with a failure, because the test name carries just the row's index.
  const char* what;
  // Works on whole encoded elements, header included, so it can put in bytes with a deliberately
  // bad header, such as 02 FF 01 for the serial. An empty value drops the element. Build() runs
  // afterwards, so the lengths around the changed part follow the change.
  std::function<void(CertParts&)> change;
  CertRule rule;  // CERT_RULE_NONE: accepted
  // Rows with nothing more to verify leave this out, so the test looks for null before calling it.
  std::function<void(const CertificateRecord&)> check = nullptr;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the one the fixture already has.
class CertificateMutationTest : public CertificateParserTest, public testing::WithParamInterface<MutationCase> {};

TEST_P(CertificateMutationTest, AcceptsOrRefusesByItsRule) {
  const MutationCase& c = GetParam();
  CertParts parts;
  c.change(parts);
  // The temporary from Build() ends with this statement. The record stays usable because Parse
  // copied the bytes into input_.
  const CertificateRecord* cert = Parse(parts.Build());
  EXPECT_EQ(Rule(), c.rule) << c.what << ": " << CertRuleText(Rule());
  // Record and rule are compared separately, so a null result without a rule, or a record returned
  // with a rule set, fails as well.
  EXPECT_EQ(cert != nullptr, c.rule == CERT_RULE_NONE) << c.what;
  // A row that expects acceptance can still get null, and the EXPECT lines above do not stop the
  // test, so the pointer is tested again before it is dereferenced.
  if (cert != nullptr && c.check) c.check(*cert);
}

// Lengths: 0C 80 is read as an empty string, and 02 82 00 01 07 as the single byte 07. Nesting: 30
// 0D covers just the 13-byte algorithm, so the key BIT STRING after it lies outside
// SubjectPublicKeyInfo and is refused although its bytes are present. Path lengths are big-endian:
// 01 02 gives 0x102, and 01 00 00 00 02 keeps the low 32 bits, 2. Arena: 32639 letters and the
// closing zero make 32640 bytes, which is 255 * 128; one more letter no longer fits.
const MutationCase kMutations[] = {
    // Length forms.
    {"0x80 length reads as an empty value", [](CertParts& p) { p.subject = Seq({Set({Seq({Oid("2.5.4.3"), {0x0C, 0x80}})})}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_STREQ(c.subject.attributes[0].value, ""); }},
    {"long-form length where a short one would do", [](CertParts& p) { p.serial = {0x02, 0x82, 0x00, 0x01, 0x07}; },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.serialNumber[0], 0x07); }},
    {"length octet 0xFF", [](CertParts& p) { p.serial = {0x02, 0xFF, 0x01}; }, CERT_RULE_SERIAL_NUMBER},
    {"five length bytes", [](CertParts& p) { p.serial = {0x02, 0x85, 0, 0, 0, 0, 1, 7}; }, CERT_RULE_SERIAL_NUMBER},
    // Every element is bounded by the one that encloses it, not by the bytes that follow.
    {"RDN SET running past its Name", [](CertParts& p) { p.subject = Cat({{0x30, 0x02, 0x31, 0x07}, Seq({Oid("2.5.4.3"), Text("x")})}); },
     CERT_RULE_NAME_STRUCTURE},
    {"key BIT STRING running past its SubjectPublicKeyInfo",
     [](CertParts& p) { p.publicKeyInfo = Cat({{0x30, 0x0D}, Seq({Oid("1.2.840.113549.1.1.1")}), {0x03, 0x04, 0x00}}); p.tail = {0x00, 0x00, 0x00}; },
     CERT_RULE_PUBLIC_KEY_INFO},
    {"Extension running past the extensions SEQUENCE",
     [](CertParts& p) { p.tail = Ctx(3, Cat({{0x30, 0x02, 0x30, 0x0B}, Oid("2.5.29.15"), Octets({})})); }, CERT_RULE_EXTENSIONS_STRUCTURE},
    // BOOLEAN rules, wherever a BOOLEAN is read.
    {"critical BOOLEAN of length 2", [](CertParts& p) { p.tail = Extensions({Seq({Oid("2.5.29.19"), Tlv(0x01, {0xFF, 0xFF}), Octets(Seq({}))})}); },
     CERT_RULE_EXTENSIONS_STRUCTURE},
    {"critical BOOLEAN 0x01", [](CertParts& p) { p.tail = Extensions({Seq({Oid("2.5.29.19"), Tlv(0x01, {0x01}), Octets(Seq({}))})}); },
     CERT_RULE_EXTENSIONS_STRUCTURE},
    {"cA BOOLEAN 0x01", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.19", Seq({Tlv(0x01, {0x01})}))}); },
     CERT_RULE_BASIC_CONSTRAINTS},
    {"name value BOOLEAN 0x01", [](CertParts& p) { p.subject = Seq({Set({Seq({Oid("2.5.4.3"), Tlv(0x01, {0x01})})})}); },
     CERT_RULE_NAME_STRUCTURE},
    {"cA FALSE spelled out", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.19", Seq({Bool(0x00)}))}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.isCa, 0u); }},
    // Serial numbers.
    {"21-byte serial", [](CertParts& p) { p.serial = Int(Bytes(21, 0x11)); }, CERT_RULE_SERIAL_NUMBER},
    {"20-byte serial", [](CertParts& p) { p.serial = Int(Bytes(20, 0x11)); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.serialNumberLength, 20u); }},
    {"20 bytes with a leading zero keep 19",
     [](CertParts& p) { Bytes s(20, 0x81); s[0] = 0; p.serial = Int(s); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.serialNumberLength, 19u); EXPECT_EQ(c.serialNumber[0], 0x81); }},
    {"single zero byte serial has length 0", [](CertParts& p) { p.serial = Int({0x00}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.serialNumberLength, 0u); }},
    {"empty serial", [](CertParts& p) { p.serial = Int({}); }, CERT_RULE_SERIAL_NUMBER},
    {"serial not an INTEGER", [](CertParts& p) { p.serial = Octets({0x01}); }, CERT_RULE_SERIAL_NUMBER},
    // Versions and what follows the key.
    {"version 1 without a version element ignores a tail of extensions",
     [](CertParts& p) { p.version = {}; p.tail = Extensions({Extension("2.5.29.15", {0x05})}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.version, CERT_VERSION_1); EXPECT_EQ(c.extensionFlags, 0u); }},
    {"version 1 ignores unique IDs and garbage after the key",
     [](CertParts& p) { p.version = {}; p.tail = Cat({Ctx(1, {0x00}), Ctx(2, {0x00}), Int({1})}); }, CERT_RULE_NONE},
    {"explicit version 1 ignores extensions", [](CertParts& p) { p.version = Version(0); p.tail = Extensions({Seq({Int({1})})}); },
     CERT_RULE_NONE},
    {"version 2 with extensions", [](CertParts& p) { p.version = Version(1); }, CERT_RULE_EXTENSIONS_VERSION},
    {"version 2 with unique IDs", [](CertParts& p) { p.version = Version(1); p.tail = Cat({Ctx(1, {0x00}), Ctx(2, {0x00})}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.version, CERT_VERSION_2); }},
    {"version 2 without a tail", [](CertParts& p) { p.version = Version(1); p.tail = {}; }, CERT_RULE_NONE},
    {"version value 3 refuses", [](CertParts& p) { p.version = Version(3); }, CERT_RULE_VERSION_VALUE},
    {"version 0x80 refuses", [](CertParts& p) { p.version = Version(0x80); }, CERT_RULE_VERSION_VALUE},
    {"two-byte version INTEGER", [](CertParts& p) { p.version = Ctx(0, Int({0x00, 0x02})); }, CERT_RULE_VERSION_FORM},
    {"version not an INTEGER", [](CertParts& p) { p.version = Ctx(0, Octets({0x02})); }, CERT_RULE_VERSION_FORM},
    {"empty version element", [](CertParts& p) { p.version = Ctx(0, {}); }, CERT_RULE_VERSION_FORM},
    {"a high-tag-number context element holds the version", [](CertParts& p) { p.version = Cat({{0xBF, 0x81, 0x00}, Length(3), Int({0x02})}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.version, CERT_VERSION_3); }},
    {"any context tag holds the version", [](CertParts& p) { p.version = Ctx(5, Int({0x02})); }, CERT_RULE_NONE},
    {"the serial is read right after the version INTEGER, even inside [0]",
     [](CertParts& p) { p.version = Ctx(0, Cat({Int({0x02}), Int({0x42})})); p.serial = {}; }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.serialNumber[0], 0x42); }},
    {"unique IDs before extensions", [](CertParts& p) { p.tail = Cat({Ctx(1, {0x00, 0xAA}), Ctx(2, {0x00, 0xBB}), Extensions({Extension("2.5.29.15", Bits({0x05, 0xA0}))})}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.keyUsage, 0x05u); }},
    {"subject unique ID alone before extensions", [](CertParts& p) { p.tail = Cat({Ctx(2, {0x00}), Extensions({Extension("2.5.29.15", Bits({0x05, 0xA0}))})}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.extensionFlags, CERT_EXT_KEY_USAGE); }},
    {"issuer unique ID ends the certificate", [](CertParts& p) { p.tail = Ctx(1, {0x00}); }, CERT_RULE_NONE},
    {"universal element after the key", [](CertParts& p) { p.tail = Int({1}); }, CERT_RULE_TBS_TAIL_CLASS},
    {"universal element after a unique ID", [](CertParts& p) { p.tail = Cat({Ctx(1, {0x00}), Int({1})}); }, CERT_RULE_TBS_TAIL_CLASS},
    {"unknown context element after the key is not read", [](CertParts& p) { p.tail = Cat({Ctx(4, {0xFF}), Int({1})}); }, CERT_RULE_NONE},
    {"extensions after subject then issuer unique ID", [](CertParts& p) { p.tail = Cat({Ctx(2, {0x00}), Ctx(1, {0x00}), Extensions({Seq({Int({1})})})}); },
     CERT_RULE_NONE},
    // Names.
    {"RDN with several attributes keeps the first",
     [](CertParts& p) { p.subject = Seq({Set({Attribute("2.5.4.3", Text("first")), Attribute("2.5.4.10", Text("second"))})}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { ASSERT_EQ(c.subject.attributeCount, 1u); EXPECT_STREQ(c.subject.attributes[0].value, "first"); }},
    {"second attribute of an RDN is not read", [](CertParts& p) { p.subject = Seq({Set({Attribute("2.5.4.3", Text("a")), Int({})})}); },
     CERT_RULE_NONE},
    {"20 recognised attributes", [](CertParts& p) { p.subject = NameOf(20); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.subject.attributeCount, 20u); }},
    {"21 recognised attributes", [](CertParts& p) { p.subject = NameOf(21); }, CERT_RULE_NAME_ATTRIBUTE_LIMIT},
    {"21 attributes of an unrecognised type", [](CertParts& p) { p.subject = NameOf(21, "2.5.4.5"); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.subject.attributeCount, 0u); }},
    {"e-mail addresses do not count and the last one is kept",
     [](CertParts& p) { p.subject = Cat({NameOf(0), {}}); p.subject = Seq({Rdn("1.2.840.113549.1.9.1", "a@x"), Rdn("1.2.840.113549.1.9.1", "b@x")}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.subject.attributeCount, 0u); EXPECT_STREQ(c.subject.emailAddress, "b@x"); }},
    {"domain component and the other kinds",
     [](CertParts& p) { p.subject = Seq({Rdn("0.9.2342.19200300.100.1.25", "org"), Rdn("2.5.4.7", "L"), Rdn("2.5.4.8", "S"), Rdn("2.5.4.11", "OU")}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) {
       // A failing ASSERT returns from this lambda alone, which is enough to keep the indexing
       // below within the four entries.
       ASSERT_EQ(c.subject.attributeCount, 4u);
       // 0.9.2342.19200300.100.1.25 lies outside the 2.5.4 branch that the other three share, so
       // recognition cannot rest on that prefix alone.
       EXPECT_EQ(c.subject.attributes[0].kind, NAME_DOMAIN_COMPONENT);
       EXPECT_EQ(c.subject.attributes[1].kind, NAME_LOCALITY);
       EXPECT_EQ(c.subject.attributes[2].kind, NAME_STATE_OR_PROVINCE);
       EXPECT_EQ(c.subject.attributes[3].kind, NAME_ORGANISATIONAL_UNIT);
     }},
    {"zero bytes of a BMPString value are left out", [](CertParts& p) { p.subject = Seq({Set({Attribute("2.5.4.3", Tlv(0x1E, {0, 'A', 0, 'B'}))})}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_STREQ(c.subject.attributes[0].value, "AB"); }},
    {"empty Name", [](CertParts& p) { p.subject = Seq({}); }, CERT_RULE_NONE},
    {"empty RDN SET", [](CertParts& p) { p.subject = Seq({Set({})}); }, CERT_RULE_NAME_STRUCTURE},
    {"RDN that is a SEQUENCE", [](CertParts& p) { p.subject = Seq({Seq({Attribute("2.5.4.3", Text("x"))})}); }, CERT_RULE_NAME_STRUCTURE},
    {"attribute without a value", [](CertParts& p) { p.subject = Seq({Set({Seq({Oid("2.5.4.3")})})}); }, CERT_RULE_NAME_STRUCTURE},
    {"attribute value of context class", [](CertParts& p) { p.subject = Seq({Set({Seq({Oid("2.5.4.3"), Tlv(0x80, {'x'})})})}); },
     CERT_RULE_NAME_STRUCTURE},
    {"attribute type of 21 components", [](CertParts& p) { p.subject = Seq({Set({Seq({Oid("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21"), Text("x")})})}); },
     CERT_RULE_OBJECT_ID},
    {"a Name that is not a SEQUENCE", [](CertParts& p) { p.issuer = Set({Rdn("2.5.4.3", "x")}); }, CERT_RULE_NAME_STRUCTURE},
    // Validity.
    {"UTCTime 49 is 2049", [](CertParts& p) { p.validity = Seq({Utc("490101000000Z"), Utc("490101000000Z")}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.notBefore, 2493072000u); }},
    {"UTCTime 50 is before 1970, time 0", [](CertParts& p) { p.validity = Seq({Utc("500101000000Z"), Utc("491231235959Z")}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.notBefore, 0u); }},
    {"UTCTime without Z", [](CertParts& p) { p.validity = Seq({Utc("2001010000000"), Utc("491231235959Z")}); }, CERT_RULE_TIME_FORM},
    {"UTCTime of 11 characters", [](CertParts& p) { p.validity = Seq({Utc("2001010000Z"), Utc("491231235959Z")}); }, CERT_RULE_TIME_FORM},
    {"GeneralizedTime with fractional seconds", [](CertParts& p) { p.validity = Seq({Gen("20200101000000.5Z"), Gen("20491231235959Z")}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.notBefore, 1577836800u); }},
    {"month 13 from 1970 on", [](CertParts& p) { p.validity = Seq({Utc("201301000000Z"), Utc("491231235959Z")}); }, CERT_RULE_TIME_RANGE},
    {"month 13 before 1970 is time 0", [](CertParts& p) { p.validity = Seq({Gen("19601301000000Z"), Utc("491231235959Z")}); }, CERT_RULE_NONE},
    {"notAfter out of range", [](CertParts& p) { p.validity = Seq({Utc("200101000000Z"), Utc("200101250000Z")}); }, CERT_RULE_TIME_RANGE},
    {"time of another universal type", [](CertParts& p) { p.validity = Seq({Text("200101000000Z", 0x13), Utc("491231235959Z")}); }, CERT_RULE_TIME_FORM},
    {"time of context class", [](CertParts& p) { p.validity = Seq({Tlv(0x97, {}), Utc("491231235959Z")}); }, CERT_RULE_VALIDITY_STRUCTURE},
    {"one time only", [](CertParts& p) { p.validity = Seq({Utc("200101000000Z")}); }, CERT_RULE_VALIDITY_STRUCTURE},
    // Extensions.
    {"critical with an explicit FALSE", [](CertParts& p) { p.tail = Extensions({Seq({Oid("2.5.29.15"), Bool(0x00), Octets(Bits({0x05, 0xA0}))})}); },
     CERT_RULE_CRITICAL_FALSE},
    {"unrecognised critical extension", [](CertParts& p) { p.tail = Extensions({CriticalExtension("2.5.29.99", {0xFF}), CriticalExtension("1.3.6.1.5.5.7.1.1", {0xFF})}); },
     CERT_RULE_NONE},
    {"key usage 03 02 05 A0 gives 0x05", [](CertParts& p) { p.tail = Extensions({CriticalExtension("2.5.29.15", Bits({0x05, 0xA0}))}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.keyUsage, 0x05u); EXPECT_EQ(c.extensionFlags, CERT_EXT_KEY_USAGE); }},
    {"key usage bits 8 to 31 come from bytes 2 to 4; the fifth is ignored",
     [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.15", Bits({0x00, 0x01, 0x80, 0x40, 0x20, 0xFF}))}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.keyUsage, 0x04020180u); }},
    {"key usage with only the count byte", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.15", Bits({0x07}))}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.keyUsage, 0u); EXPECT_EQ(c.extensionFlags, CERT_EXT_KEY_USAGE); }},
    {"key usage with an empty BIT STRING", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.15", Bits({}))}); }, CERT_RULE_KEY_USAGE},
    {"key usage that is an OCTET STRING", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.15", Octets({0x05, 0xA0}))}); }, CERT_RULE_KEY_USAGE},
    {"basic constraints with a path length",
     [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.19", Seq({Bool(0xFF), Int({0x01, 0x02})}))}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.extensionFlags, CERT_EXT_BASIC_CONSTRAINTS | CERT_EXT_PATH_LENGTH); EXPECT_EQ(c.pathLengthConstraint, 0x102u); }},
    {"basic constraints with a path length only", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.19", Seq({Int({0x03})}))}); },
     CERT_RULE_NONE, [](const CertificateRecord& c) { EXPECT_EQ(c.pathLengthConstraint, 3u); EXPECT_EQ(c.isCa, 0u); }},
    {"empty basic constraints", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.19", Seq({}))}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.extensionFlags, CERT_EXT_BASIC_CONSTRAINTS); }},
    {"a path length of five bytes keeps the low 32 bits",
     [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.19", Seq({Int({0x01, 0x00, 0x00, 0x00, 0x02})}))}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.pathLengthConstraint, 2u); }},
    {"critical TRUE as the last element of an Extension", [](CertParts& p) { p.tail = Extensions({Seq({Oid("2.5.29.19"), Bool(0xFF)})}); },
     CERT_RULE_EXTENSIONS_STRUCTURE},
    {"critical TRUE then a context-class tag 4", [](CertParts& p) { p.tail = Extensions({Seq({Oid("2.5.29.99"), Bool(0xFF), Tlv(0x84, {1})})}); },
     CERT_RULE_EXTENSIONS_STRUCTURE},
    {"key usage and basic constraints under a longer 2.5.29 identifier",
     [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.15.1", Bits({0x05, 0xA0})), Extension("2.5.29.19.7", Seq({}))}); }, CERT_RULE_NONE,
     [](const CertificateRecord& c) { EXPECT_EQ(c.extensionFlags, CERT_EXT_KEY_USAGE | CERT_EXT_BASIC_CONSTRAINTS); EXPECT_EQ(c.keyUsage, 0x05u); }},
    {"basic constraints not a SEQUENCE", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.19", Bool(0xFF))}); }, CERT_RULE_BASIC_CONSTRAINTS},
    {"basic constraints BOOLEAN then OCTET STRING", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.19", Seq({Bool(0xFF), Octets({1})}))}); },
     CERT_RULE_BASIC_CONSTRAINTS},
    {"extnValue that is no OCTET STRING", [](CertParts& p) { p.tail = Extensions({Seq({Oid("2.5.29.99"), Int({1})})}); }, CERT_RULE_EXTENSIONS_STRUCTURE},
    {"extnValue of context class", [](CertParts& p) { p.tail = Extensions({Seq({Oid("2.5.29.99"), Tlv(0x84, {1})})}); }, CERT_RULE_EXTENSIONS_STRUCTURE},
    {"extension ID of three components is not read further", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29", {0xFF})}); }, CERT_RULE_NONE},
    {"malformed value of an ignored extension is not read", [](CertParts& p) { p.tail = Extensions({Extension("2.5.29.17", {0x30, 0x7F})}); }, CERT_RULE_NONE},
    {"Extension that is not a SEQUENCE", [](CertParts& p) { p.tail = Extensions({Set({Oid("2.5.29.15")})}); }, CERT_RULE_EXTENSIONS_STRUCTURE},
    {"extensions not a SEQUENCE", [](CertParts& p) { p.tail = Ctx(3, Octets({})); }, CERT_RULE_EXTENSIONS_STRUCTURE},
    {"empty extensions", [](CertParts& p) { p.tail = Ctx(3, Seq({})); }, CERT_RULE_NONE},
    {"empty [3]", [](CertParts& p) { p.tail = Ctx(3, {}); }, CERT_RULE_EXTENSIONS_STRUCTURE},
    // Algorithms, key and signature.
    {"signature BIT STRING with a non-zero first byte", [](CertParts& p) { p.signatureValue = Bits({0x01, 0xAB}); }, CERT_RULE_SIGNATURE_VALUE},
    {"empty signature BIT STRING", [](CertParts& p) { p.signatureValue = Bits({}); }, CERT_RULE_SIGNATURE_VALUE},
    {"signature as an OCTET STRING", [](CertParts& p) { p.signatureValue = Octets({0x00, 0xAB}); }, CERT_RULE_SIGNATURE_VALUE},
    {"no signature value", [](CertParts& p) { p.signatureValue = {}; }, CERT_RULE_SIGNATURE_VALUE},
    {"public key BIT STRING with a non-zero first byte", [](CertParts& p) { p.publicKeyInfo = Seq({Seq({Oid("1.2.840.10045.2.1")}), Bits({0x07, 0x04})}); },
     CERT_RULE_NONE},
    {"empty public key BIT STRING", [](CertParts& p) { p.publicKeyInfo = Seq({Seq({Oid("1.2.840.10045.2.1")}), Bits({})}); }, CERT_RULE_PUBLIC_KEY_INFO},
    {"public key missing", [](CertParts& p) { p.publicKeyInfo = Seq({Seq({Oid("1.2.840.10045.2.1")})}); }, CERT_RULE_PUBLIC_KEY_INFO},
    {"algorithm without an OBJECT IDENTIFIER", [](CertParts& p) { p.signatureAlgorithm = Seq({Tlv(0x05, {})}); }, CERT_RULE_ALGORITHM_IDENTIFIER},
    {"empty algorithm", [](CertParts& p) { p.tbsAlgorithm = Seq({}); }, CERT_RULE_ALGORITHM_IDENTIFIER},
    {"algorithm that is not a SEQUENCE", [](CertParts& p) { p.tbsAlgorithm = Oid("1.2.840.113549.1.1.11"); }, CERT_RULE_ALGORITHM_IDENTIFIER},
    {"algorithm parameters of any form", [](CertParts& p) { p.tbsAlgorithm = Seq({Oid("1.2.840.10045.4.3.2"), Ctx(7, {1, 2}), Int({})}); }, CERT_RULE_NONE},
    // Arena limits: one string of 255 units fits, one more byte does not.
    {"name string of 32639 bytes", [](CertParts& p) { p.subject = Seq({Rdn("2.5.4.3", std::string(32639, 'a'))}); }, CERT_RULE_NONE},
    {"name string of 32640 bytes", [](CertParts& p) { p.subject = Seq({Rdn("2.5.4.3", std::string(32640, 'a'))}); }, CERT_RULE_ARENA_EXHAUSTED},
    {"names that fill the arena", [](CertParts& p) { p.issuer = NameOf(20, "2.5.4.3", std::string(1700, 'i')); p.subject = NameOf(20, "2.5.4.3", std::string(1700, 's')); },
     CERT_RULE_ARENA_EXHAUSTED},
};

// Each row becomes a test of its own whose name ends in the row's index, so a row inserted in the
// middle renumbers those after it. A failing row can be run alone with --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Cases, CertificateMutationTest, testing::ValuesIn(kMutations));

}  // namespace
