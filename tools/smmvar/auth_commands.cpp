// smmvar auth show FILE: decodes a signed variable update (.auth, as sign-efi-sig-list writes it).
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticated_write.h"
#include "common/bytes.h"
#include "common/crypto_service.h"
#include "common/efi_time.h"
#include "platform/crypto_service.h"
#include "smmvar/certificate_input.h"
#include "smmvar/command.h"
#include "smmvar/file_input.h"
#include "smmvar/command_table.h"
#include "smmvar/json_output.h"
#include "smmvar/signature_list_report.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

constexpr char kUsage[] =
    "usage: smmvar auth show [--json] FILE\n"
    "\n"
    "Decodes a signed variable update: an EFI_VARIABLE_AUTHENTICATION_2 descriptor (time-based, as\n"
    "sign-efi-sig-list writes it) or an EFI_VARIABLE_AUTHENTICATION one (counter-based), followed by\n"
    "the payload. Prints the time stamp (or monotonic count), the certificate header and type, the\n"
    "PKCS#7 SignedData's form (bare, as efitools writes it, or in a ContentInfo, as openssl cms\n"
    "writes it), its digest algorithm, signed attributes, signer subject, issuer and serial number,\n"
    "and the payload's signature lists as 'esl check' shows them. Nothing is verified here: the\n"
    "service verifies a signed write against the keys it holds. Exit status 1 when the file holds no\n"
    "such descriptor.\n"
    "  --json   one object with the keys \"file\", \"size\", \"descriptor\", \"timeStamp\" or\n"
    "           \"monotonicCount\", \"dwLength\", \"revision\", \"certificateType\", \"certType\",\n"
    "           \"certTypeName\", \"signedData\" (or \"publicKeyDigest\"), \"payload\"\n";

// The stamp is copied byte for byte into an EFI_TIME, so the struct's layout in memory has to
// match the file's: 16 bytes, little-endian, padding fields included.
constexpr size_t kTimeStampSize = sizeof(EFI_TIME);

// digits is a minimum width and not a limit: 0x200 with 4 digits gives "0x0200", while a wider
// value is printed in full. The longest uint32_t takes 8 digits, which fit the buffer with the
// prefix.
std::string Hex16(uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, v);
  return text;
}

// Prints the fields as stored, without a range check and without applying the time zone, so a
// zeroed stamp reads "0000-00-00 00:00:00".
std::string TimeStampText(const EFI_TIME& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return text;
}

// Filled by Decode and read by both printers. timeBased says which members hold data: stamp and
// signedData when true, count and publicKeyDigest when false. Decode returns it only with
// payloadOffset at or below bytes.size(), and Payload depends on that.
struct Decoded {
  std::string file;
  std::vector<uint8_t> bytes;
  bool timeBased = false;
  EFI_TIME stamp{};
  uint64_t count = 0;
  uint32_t length = 0;  // dwLength
  uint16_t revision = 0;
  uint16_t certificateType = 0;
  EFI_GUID certType{};
  size_t payloadOffset = 0;
  // Also empty for a time-based descriptor whose certificate data is not a SignedData, so test it
  // before use even when timeBased is set.
  std::optional<sim::SignedDataSummary> signedData;  // time-based
  std::vector<uint8_t> publicKeyDigest;               // counter-based: SHA-256 of the modulus
};

// The size test has to stay in front of the comparison: it keeps memcmp inside the buffer when the
// file ends before the GUID does.
bool GuidAt(const std::vector<uint8_t>& b, size_t at, const EFI_GUID& guid) {
  return b.size() >= at + sizeof guid && std::memcmp(b.data() + at, &guid, sizeof guid) == 0;
}

// Tries the time-based layout first, then the counter-based one. The first opens with a 16-byte
// time stamp and the second with an 8-byte count, so the same certificate fields sit at different
// offsets, and the certificate type together with the GUID decides which layout applies. A file
// that matches neither ends in CommandError.
Decoded Decode(const std::string& file) {
  Decoded d;
  d.file = file;
  d.bytes = ReadBoundedFile(file, kMaxInputFileSize);
  const std::vector<uint8_t>& b = d.bytes;
  const std::string what = "'" + file + "'";
  // The minimum size is tested first because the reads that follow, here and in the branch, do not
  // check bounds themselves.
  if (b.size() >= AUTH2_MIN_SIZE && ReadLe16(b.data() + AUTH2_CERTIFICATE_TYPE_OFFSET) == WIN_CERT_TYPE_EFI_GUID &&
      GuidAt(b, AUTH2_CERT_TYPE_OFFSET, gEfiCertTypePkcs7Guid)) {
    d.timeBased = true;
    std::memcpy(&d.stamp, b.data() + AUTH2_TIME_STAMP_OFFSET, kTimeStampSize);
    d.length = ReadLe32(b.data() + AUTH2_LENGTH_OFFSET);
    d.revision = ReadLe16(b.data() + AUTH2_REVISION_OFFSET);
    d.certificateType = ReadLe16(b.data() + AUTH2_CERTIFICATE_TYPE_OFFSET);
    std::memcpy(&d.certType, b.data() + AUTH2_CERT_TYPE_OFFSET, sizeof d.certType);
    // dwLength counts from its own field, not from the start of the file, hence the subtraction.
    // The lower bound keeps the certificate data length below from wrapping around; the upper one
    // keeps both the certificate data and the payload offset inside the file.
    if (d.length < AUTH2_MIN_LENGTH || d.length > b.size() - AUTH2_LENGTH_OFFSET) {
      throw CommandError{what + ": dwLength " + std::to_string(d.length) + " does not fit the file's " +
                         std::to_string(b.size()) + " bytes"};
    }
    // With dwLength 1000 after the 16-byte time stamp, the payload starts at 1016. The certificate
    // header and the GUID take 24 of the 1000 bytes, which leaves 976 for the SignedData.
    d.payloadOffset = AUTH2_LENGTH_OFFSET + d.length;
    d.signedData = sim::DescribeSignedData(b.data() + AUTH2_CERT_DATA_OFFSET, d.length - AUTH2_MIN_LENGTH);
    return d;
  }
  if (b.size() >= AUTH1_SIZE && ReadLe16(b.data() + AUTH1_CERTIFICATE_TYPE_OFFSET) == WIN_CERT_TYPE_EFI_GUID &&
      GuidAt(b, AUTH1_CERT_TYPE_OFFSET, gEfiCertTypeRsa2048Sha256Guid)) {
    d.count = ReadLe64(b.data() + AUTH1_COUNT_OFFSET);
    d.length = ReadLe32(b.data() + AUTH1_COUNT_OFFSET + 8);
    d.revision = ReadLe16(b.data() + AUTH1_COUNT_OFFSET + 12);
    d.certificateType = ReadLe16(b.data() + AUTH1_CERTIFICATE_TYPE_OFFSET);
    std::memcpy(&d.certType, b.data() + AUTH1_CERT_TYPE_OFFSET, sizeof d.certType);
    // This descriptor has a fixed size, so the payload position does not come from dwLength, which
    // is only reported.
    d.payloadOffset = AUTH1_SIZE;
    // Hashes the modulus alone, RSA2048_MODULUS_SIZE bytes, leaving out the signature that follows
    // it. The size test of this branch covers the range.
    d.publicKeyDigest = sim::DigestOf(
        gHashAlgorithmSha256Guid,
        {std::vector<uint8_t>(b.begin() + AUTH1_PUBLIC_KEY_OFFSET, b.begin() + AUTH1_PUBLIC_KEY_OFFSET + RSA2048_MODULUS_SIZE)});
    return d;
  }
  throw CommandError{what + " (" + std::to_string(b.size()) +
                     " bytes) does not start with an EFI_VARIABLE_AUTHENTICATION_2 or EFI_VARIABLE_AUTHENTICATION "
                     "descriptor"};
}

// Decode accepts just these two GUIDs, so "unknown" is a fallback for a type added there but not
// here.
const char* CertTypeName(const EFI_GUID& g) {
  if (std::memcmp(&g, &gEfiCertTypePkcs7Guid, sizeof g) == 0) return "EFI_CERT_TYPE_PKCS7_GUID";
  if (std::memcmp(&g, &gEfiCertTypeRsa2048Sha256Guid, sizeof g) == 0) return "EFI_CERT_TYPE_RSA2048_SHA256_GUID";
  return "unknown";
}

// Copies everything behind the descriptor. When the descriptor fills the file, the two iterators
// are equal and the result is an empty vector.
std::vector<uint8_t> Payload(const Decoded& d) {
  return std::vector<uint8_t>(d.bytes.begin() + static_cast<long>(d.payloadOffset), d.bytes.end());
}

void PrintText(const Decoded& d, const PayloadReport& payload) {
  std::printf("%s: %zu bytes, %s\n", d.file.c_str(), d.bytes.size(),
              d.timeBased ? "EFI_VARIABLE_AUTHENTICATION_2 (time-based)" : "EFI_VARIABLE_AUTHENTICATION (counter-based)");
  if (d.timeBased) {
    std::printf("  time stamp    %s (Nanosecond %u, TimeZone %d, Daylight %u, Pad1 %u, Pad2 %u)\n",
                TimeStampText(d.stamp).c_str(), d.stamp.Nanosecond, d.stamp.TimeZone, d.stamp.Daylight, d.stamp.Pad1,
                d.stamp.Pad2);
  } else {
    std::printf("  count         %llu\n", static_cast<unsigned long long>(d.count));
  }
  std::printf("  certificate   dwLength %u, wRevision %s, wCertificateType %s (WIN_CERT_TYPE_EFI_GUID), CertType {%s} (%s)\n",
              d.length, Hex16(d.revision, 4).c_str(), Hex16(d.certificateType, 4).c_str(), GuidText(d.certType).c_str(),
              CertTypeName(d.certType));
  if (d.timeBased) {
    // An unreadable signature is reported and not treated as an error, so the payload is still
    // shown after it.
    if (!d.signedData) {
      std::printf("  signature     not a PKCS#7 SignedData\n");
    } else {
      const sim::SignedDataSummary& s = *d.signedData;
      std::printf("  signature     %s, digest %s, %zu signer%s, %zu certificate%s, %s\n",
                  s.contentInfo ? "ContentInfo (as openssl cms writes it)" : "bare SignedData (as efitools writes it)",
                  s.digest.empty() ? "unknown" : s.digest.c_str(), s.signers, s.signers == 1 ? "" : "s", s.certificates,
                  s.certificates == 1 ? "" : "s", s.signedAttributes ? "signed attributes" : "no signed attributes");
      // An empty subject is taken to mean that the signer's certificate is not in the message.
      // Issuer and serial have no such fallback text.
      std::printf("  signer        %s\n", s.subject.empty() ? "(certificate not included)" : s.subject.c_str());
      std::printf("  issuer        %s, serial %s\n", s.issuer.c_str(), s.serial.c_str());
    }
  } else {
    std::printf("  public key    SHA-256 %s\n", HexText(d.publicKeyDigest).c_str());
  }
  std::printf("  payload at %zu:\n", d.payloadOffset);
  PrintPayloadText(payload, "    ");
}

// Carries the same facts as PrintText under stable keys. Differences to keep in mind: Pad1 and
// Pad2 are left out, and an unknown digest is an empty string here where the text says "unknown".
Json DecodedJson(const Decoded& d, const PayloadReport& payload) {
  Json out = {{"file", d.file}, {"size", d.bytes.size()}, {"descriptor", d.timeBased ? "time-based" : "counter-based"}};
  if (d.timeBased) {
    out["timeStamp"] = {{"text", TimeStampText(d.stamp)}, {"year", d.stamp.Year},        {"month", d.stamp.Month},
                        {"day", d.stamp.Day},              {"hour", d.stamp.Hour},        {"minute", d.stamp.Minute},
                        {"second", d.stamp.Second},        {"nanosecond", d.stamp.Nanosecond},
                        {"timeZone", d.stamp.TimeZone},    {"daylight", d.stamp.Daylight}};
  } else {
    out["monotonicCount"] = d.count;
  }
  out["dwLength"] = d.length;
  out["revision"] = d.revision;
  out["certificateType"] = d.certificateType;
  out["certType"] = GuidText(d.certType);
  out["certTypeName"] = CertTypeName(d.certType);
  if (d.timeBased) {
    // Stays null when the data was not a SignedData, so the key is present for every time-based
    // descriptor.
    Json signedData;
    if (d.signedData) {
      const sim::SignedDataSummary& s = *d.signedData;
      signedData = {{"form", s.contentInfo ? "ContentInfo" : "SignedData"},
                    {"digest", s.digest},
                    {"signers", s.signers},
                    {"certificates", s.certificates},
                    {"signedAttributes", s.signedAttributes},
                    {"signerSubject", s.subject.empty() ? Json() : Json(s.subject)},
                    {"signerIssuer", s.issuer},
                    {"signerSerial", s.serial}};
    }
    out["signedData"] = signedData;
  } else {
    out["publicKeyDigest"] = HexText(d.publicKeyDigest);
  }
  out["payloadOffset"] = d.payloadOffset;
  out["payload"] = PayloadJson(payload);
  return out;
}

int AuthShow(const std::vector<std::string>& argv) {
  Args a(argv, {}, {"json"});
  const std::string file = a.Positional(1)[0];
  // Decoding comes before the driver instance is set up, so a file without a descriptor fails
  // without starting the simulated platform.
  const Decoded d = Decode(file);
  ParserInstance instance;
  // The payload goes through the driver instance's signature list check, labelled "payload" in the
  // report. The instance is declared before the report and so outlives it.
  const PayloadReport payload = CheckSignatureLists(instance.d(), "payload", Payload(d));
  if (a.Flag("json")) {
    PrintJson(DecodedJson(d, payload));
  } else {
    PrintText(d, payload);
  }
  // Findings in the payload or an unreadable signature do not change the exit status; the failure
  // status comes from the CommandError that Decode throws.
  return kExitOk;
}

}  // namespace

Command AuthShowCommand() { return {"auth", "show", "decode a signed variable update (.auth file)", kUsage, AuthShow}; }

}  // namespace smmvar
