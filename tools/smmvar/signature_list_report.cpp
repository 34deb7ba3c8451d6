/*
 * Walks a payload of EFI signature lists header by header, collects the findings in a
 * PayloadReport and renders that as text or JSON. The walk stops at the first list whose size
 * cannot be right; the bytes from there on are only counted. The driver's own validator then
 * judges the whole payload separately, so its verdict stands beside what the walk found.
 * Certificates are parsed in the driver instance's arena, which is reset around each parse, so a
 * caller must not keep arena data across a check.
 */
#include "smmvar/signature_list_report.h"

#include <cstdio>
#include <cstring>

#include "auth/certificate_parser.h"
#include "auth/signature_list_format.h"
#include "auth/signature_lists.h"
#include "base/cert_arena.h"
#include "base/text_format.h"
#include "common/bytes.h"
#include "driver_state.h"
#include "platform/crypto_service.h"
#include "smmvar/certificate_input.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

// Names of the signature types a list may carry; the nine accepted ones come first.
constexpr EFI_GUID kCertSha1Guid = {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
constexpr EFI_GUID kCertSha224Guid = {0x0B6E5233, 0xA65C, 0x44C9, {0x94, 0x07, 0xD9, 0xAB, 0x83, 0xBF, 0xC8, 0xBD}};
constexpr EFI_GUID kCertSha384Guid = {0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};
constexpr EFI_GUID kCertSha512Guid = {0x093E0FAE, 0xA6C4, 0x4F50, {0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A}};

struct TypeName {
  const EFI_GUID* guid;
  const char* name;
};
// Used for display only: a new row gives a type a name but does not make the driver accept it.
const TypeName kTypeNames[] = {
    {&gEfiCertX509Sha256Guid, "EFI_CERT_X509_SHA256_GUID"},
    {&gEfiCertX509Sha384Guid, "EFI_CERT_X509_SHA384_GUID"},
    {&gEfiCertX509Sha512Guid, "EFI_CERT_X509_SHA512_GUID"},
    {&gEfiCertSha256Guid, "EFI_CERT_SHA256_GUID"},
    {&gEfiCertX509Guid, "EFI_CERT_X509_GUID"},
    {&gEfiCertRsa2048Guid, "EFI_CERT_RSA2048_GUID"},
    {&gEfiCertRsa2048Sha256Guid, "EFI_CERT_RSA2048_SHA256_GUID"},
    {&gEfiCertRsa2048Sha1Guid, "EFI_CERT_RSA2048_SHA1_GUID"},
    {&gEfiCertExternalManagementGuid, "EFI_CERT_EXTERNAL_MANAGEMENT_GUID"},
    {&kCertSha1Guid, "EFI_CERT_SHA1_GUID"},
    {&kCertSha224Guid, "EFI_CERT_SHA224_GUID"},
    {&kCertSha384Guid, "EFI_CERT_SHA384_GUID"},
    {&kCertSha512Guid, "EFI_CERT_SHA512_GUID"},
};

// The formatter's name for a status, or its hexadecimal value when it has none.
std::string StatusNameText(EFI_STATUS status) {
  const CHAR8* name = StatusName(status);
  return name != nullptr ? std::string(name) : StatusHex(status);
}

}  // namespace

std::string SignatureTypeName(const EFI_GUID& guid) {
  for (const TypeName& t : kTypeNames) {
    if (CompareGuid(t.guid, &guid)) return t.name;
  }
  return "unknown type";
}

// Damaged sizes end the walk instead of raising an error. An empty payload gives no lists and no
// trailing bytes, yet still goes through ValidateSignatureLists.
PayloadReport CheckSignatureLists(VarDriver* d, const std::string& file, const std::vector<uint8_t>& data) {
  PayloadReport r{file, data.size(), {}, 0, 0, 0};
  size_t at = 0;
  while (at < data.size()) {
    const size_t remaining = data.size() - at;
    if (remaining < SIGNATURE_LIST_HEADER_LENGTH) break;
    ListReport l{};
    l.offset = at;
    std::memcpy(&l.type, data.data() + at + SIGNATURE_LIST_TYPE_OFFSET, sizeof(EFI_GUID));
    l.listSize = ReadLe32(data.data() + at + SIGNATURE_LIST_SIZE_OFFSET);
    l.headerSize = ReadLe32(data.data() + at + SIGNATURE_LIST_HEADER_SIZE_OFFSET);
    l.signatureSize = ReadLe32(data.data() + at + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET);
    // Both bounds carry the walk: a listSize of 0 would keep it at the same offset forever, and
    // one above the remaining bytes would run past the end. The header just read is dropped, so
    // its bytes count as trailing.
    if (l.listSize < SIGNATURE_LIST_HEADER_LENGTH || l.listSize > remaining) break;
    const uint64_t body = l.listSize - SIGNATURE_LIST_HEADER_LENGTH;
    // Left unset when the division would be by zero or the list's header outgrows the body. It
    // rounds down: a body of 100 with headerSize 0 and signatureSize 48 gives 2 entries, with 4
    // bytes over.
    if (l.signatureSize != 0 && l.headerSize <= body) l.entries = (body - l.headerSize) / l.signatureSize;
    const size_t first = at + SIGNATURE_LIST_HEADER_LENGTH + l.headerSize;
    // The parser sees an entry only if it has bytes after its owner field and ends inside the
    // list; otherwise the list is reported without a certificate.
    if (CompareGuid(&l.type, &gEfiCertX509Guid) && l.signatureSize > SIGNATURE_OWNER_LENGTH && l.headerSize <= body &&
        first + l.signatureSize <= at + l.listSize) {
      l.hasCertificate = true;
      // Gives the parser an empty arena for each list. Only whether the result is null is kept, so
      // the second reset may discard the parsed certificate.
      ArenaReset(d);
      l.certificateAccepted = ParseCertificate(d, data.data() + first + SIGNATURE_OWNER_LENGTH,
                                               l.signatureSize - SIGNATURE_OWNER_LENGTH) != nullptr;
      ArenaReset(d);
      if (!l.certificateAccepted) l.certificateRule = CertRuleText(d->auth.certificateRefusal);
      // The parser checked the first entry only; subjects are read for each one. The rounded-down
      // count keeps the last entry inside the list.
      for (uint64_t i = 0; l.entries && i < *l.entries; ++i) {
        const size_t entry = first + static_cast<size_t>(i) * l.signatureSize + SIGNATURE_OWNER_LENGTH;
        l.subjects.push_back(sim::CertificateSubject(data.data() + entry, l.signatureSize - SIGNATURE_OWNER_LENGTH));
      }
    }
    r.lists.push_back(l);
    at += l.listSize;
  }
  r.trailing = data.size() - at;
  // Runs even when the walk stopped early, so a report can show whole lists together with a
  // refusal.
  r.status = ValidateSignatureLists(d, data.data(), data.size(), &r.count);
  return r;
}

void PrintPayloadText(const PayloadReport& r, const std::string& indent) {
  const char* in = indent.c_str();
  std::printf("%s%s: %zu bytes, %zu list%s\n", in, r.file.c_str(), r.size, r.lists.size(),
              r.lists.size() == 1 ? "" : "s");
  for (size_t i = 0; i < r.lists.size(); ++i) {
    const ListReport& l = r.lists[i];
    // Printed without a newline, because the certificate verdict may follow on the same line.
    // Lists are numbered from 1, and a missing count shows as a dash.
    std::printf("%s  list %zu at %zu: %s {%s} SignatureListSize %u SignatureHeaderSize %u SignatureSize %u, entries %s",
                in, i + 1, l.offset, SignatureTypeName(l.type).c_str(), GuidText(l.type).c_str(), l.listSize, l.headerSize,
                l.signatureSize, l.entries ? std::to_string(*l.entries).c_str() : "-");
    if (l.hasCertificate) {
      std::printf(", first certificate %s%s", l.certificateAccepted ? "accepted" : "refused: ",
                  l.certificateAccepted ? "" : l.certificateRule.c_str());
    }
    std::printf("\n");
    for (const std::string& subject : l.subjects) {
      std::printf("%s    certificate %s\n", in, subject.empty() ? "(OpenSSL cannot read it)" : subject.c_str());
    }
  }
  if (r.trailing) std::printf("%s  %zu trailing bytes do not form a list\n", in, r.trailing);
  std::printf("%s  ValidateSignatureLists: %s, status %s (%s), %llu good list%s\n", in,
              r.status == EFI_SUCCESS ? "accepted" : "refused", StatusNameText(r.status).c_str(), StatusHex(r.status).c_str(), static_cast<unsigned long long>(r.count), r.count == 1 ? "" : "s");
}

Json PayloadJson(const PayloadReport& r) {
  Json lists = Json::array();
  for (const ListReport& l : r.lists) {
    // Stays a default-constructed Json for lists without an examined certificate, so each list
    // object has the same keys whatever its type.
    Json certificate;
    if (l.hasCertificate) {
      certificate = {{"accepted", l.certificateAccepted},
                     {"rule", l.certificateAccepted ? Json() : Json(l.certificateRule)}};
    }
    lists.push_back({{"offset", l.offset},
                     {"type", GuidText(l.type)},
                     {"typeName", SignatureTypeName(l.type)},
                     {"listSize", l.listSize},
                     {"headerSize", l.headerSize},
                     {"signatureSize", l.signatureSize},
                     {"entries", l.entries ? Json(*l.entries) : Json()},
                     {"certificate", certificate},
                     {"subjects", l.subjects}});
  }
  return {{"file", r.file},
          {"size", r.size},
          {"lists", lists},
          {"trailing", r.trailing},
          {"accepted", r.status == EFI_SUCCESS},
          {"status", StatusNameText(r.status)},
          {"statusValue", StatusHex(r.status)},
          {"count", r.count}};
}

}  // namespace smmvar
