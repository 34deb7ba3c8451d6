// Certificates and key databases that no one here wrote: every mozilla certificate of Debian's
// ca-certificates, the PK, KEK, db and dbx of ovmf's Secure Boot variable images, and signature lists
// that efitools writes for certificates OpenSSL makes here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "auth/certificate_parser.h"
#include "auth/signature_list_format.h"
#include "auth/signature_lists.h"
#include "auth_fixture.h"
#include "openssl_cross_check.h"
#include "harness/esl_builder.h"
#include "real_data.h"

namespace {

using realdata::Bytes;

// Variables are picked by GUID and name together: PK and KEK count only under the first GUID, db
// and dbx only under the second.
constexpr EFI_GUID kGlobalVariableGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kImageSecurityDatabaseGuid = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

// The top byte is widened to unsigned before the shift, since 0x80 or more would not fit a signed
// int. There is no bounds check: four bytes must exist from `at`.
uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// One signature list as a test-side walker sees it.
struct ListInfo {
  EFI_GUID type;
  uint32_t listSize, headerSize, signatureSize;
  // Counted from the start of the whole variable, so that entries can be located without walking
  // again.
  size_t offset;
};

// Walks the lists without the code under test, so its count can be held against
// ValidateSignatureLists. It stops at the first list that is shorter than its 28-byte header or
// runs past the data, and answers those before it; callers add up the sizes to notice leftover
// bytes. Refusing sizes below 28 also keeps a zero size from looping forever.
std::vector<ListInfo> WalkLists(const Bytes& data) {
  std::vector<ListInfo> lists;
  for (size_t at = 0; at + 28 <= data.size();) {
    ListInfo l;
    std::memcpy(&l.type, data.data() + at, 16);
    l.listSize = Le32(data, at + 16);
    l.headerSize = Le32(data, at + 20);
    l.signatureSize = Le32(data, at + 24);
    l.offset = at;
    if (l.listSize < 28 || at + l.listSize > data.size()) break;
    lists.push_back(l);
    at += l.listSize;
  }
  return lists;
}

// The parser puts its record in the arena behind d(), which ParseAndCheck resets before and after
// each parse. A record obtained earlier is therefore dead after calling it.
class RealCertificatesTest : public AuthTest {
 protected:
  // Parses an exactly-sized copy; answers the rule (CERT_RULE_NONE when accepted) and cross-checks
  // an accepted certificate with OpenSSL.
  CertRule ParseAndCheck(const Bytes& der, const std::string& what) {
    // With no spare bytes behind the certificate, a read past its end leaves the allocation, where
    // a memory checker can see it. The copy must outlive the cross-check because the record points
    // into it.
    auto copy = std::make_unique<uint8_t[]>(der.size());
    std::copy(der.begin(), der.end(), copy.get());
    ArenaReset(d());
    const CertificateRecord* cert = ParseCertificate(d(), copy.get(), der.size());
    // The refusal is kept outside the record, so it can be read even when the parser answers null.
    const CertRule rule = d()->auth.certificateRefusal;
    if (cert != nullptr) {
      EXPECT_TRUE(realdata::CrossCheckWithOpenSsl(der, *cert, what.c_str())) << what << ": OpenSSL cannot read it";
    }
    ArenaReset(d());
    return rule;
  }

  // Accepted is what remains of `tried` after all refusals: 140 tried with counts 2 and 1 gives
  // 137 accepted and 3 refused, followed by one reason per rule.
  static std::string Summary(const std::string& what, size_t tried, const std::map<CertRule, size_t>& refused) {
    size_t total = 0;
    std::string reasons;
    for (const auto& [rule, n] : refused) {
      total += n;
      reasons += std::string("; ") + std::to_string(n) + " refused: " + CertRuleText(rule);
    }
    return what + ": tried " + std::to_string(tried) + ", accepted " + std::to_string(tried - total) + ", refused " +
           std::to_string(total) + reasons;
  }
};

TEST_F(RealCertificatesTest, EveryMozillaCertificateIsAcceptedOrRefusedByARule) {
  const auto files = realdata::PackageFiles("ca-certificates", {"/mozilla/", ".crt"});
  // Without a lower bound, an empty file list would let the loop pass with nothing tested.
  ASSERT_GE(files.size(), 100u) << "ca-certificates lists too few mozilla certificates";
  std::map<CertRule, size_t> refused;
  size_t tried = 0, rsa = 0, ec = 0;
  for (const std::string& file : files) {
    const auto certs = realdata::PemCertificates(file);
    ASSERT_EQ(certs.size(), 1u) << file;
    ++tried;
    const CertRule rule = ParseAndCheck(certs[0], file);
    // Fatal, so that a value outside the enum never reaches CertRuleText.
    ASSERT_LT(rule, CERT_RULE_COUNT) << file;
    if (rule != CERT_RULE_NONE) {
      ++refused[rule];
      std::cout << "refused " << file << ": " << CertRuleText(rule) << "\n";
    }
    // Key algorithm, for the record: rsaEncryption or id-ecPublicKey.
    const std::string text(certs[0].begin(), certs[0].end());
    // Looks for the encoded object identifier anywhere in the DER instead of decoding the key. RSA
    // signature algorithms such as sha256WithRSAEncryption end in a different byte, so an EC
    // certificate signed with RSA counts only as EC. Neither pattern contains a zero byte, which
    // would cut the literal short.
    if (text.find("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01") != std::string::npos) ++rsa;
    if (text.find("\x2A\x86\x48\xCE\x3D\x02\x01") != std::string::npos) ++ec;
  }
  const std::string summary = Summary("mozilla certificates", tried, refused);
  std::cout << summary << " (RSA " << rsa << ", EC " << ec << ")\n";
  RecordProperty("summary", summary);
  EXPECT_GT(ec, 0u);
  EXPECT_GT(rsa, 0u);
  // Every certificate in the folder is well-formed DER that OpenSSL reads; none breaks a rule.
  EXPECT_TRUE(refused.empty()) << summary;
}

TEST_F(RealCertificatesTest, DamagedMozillaCertificatesAreRefusedByTheRuleTheyBreak) {
  const auto files = realdata::PackageFiles("ca-certificates", {"/mozilla/", ".crt"});
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    const Bytes der = realdata::PemCertificates(file).at(0);
    // Cut by one byte: the outer SEQUENCE no longer fits.
    EXPECT_EQ(ParseAndCheck(Bytes(der.begin(), der.end() - 1), file), CERT_RULE_CERTIFICATE_SEQUENCE) << file;
    // The signature BIT STRING's leading byte is the byte before the signature value.
    auto copy = std::make_unique<uint8_t[]>(der.size());
    std::copy(der.begin(), der.end(), copy.get());
    // ParseAndCheck would discard the record, so this parse is done by hand and the record stays
    // in the arena while the offsets are taken.
    ArenaReset(d());
    const CertificateRecord* cert = ParseCertificate(d(), copy.get(), der.size());
    ASSERT_NE(cert, nullptr) << file;
    // Offsets taken now: the next parse resets the arena that holds the record.
    const size_t leading = static_cast<size_t>(cert->signatureValue - copy.get()) - 1;
    const size_t tbs = static_cast<size_t>(cert->tbsStart - copy.get());
    Bytes badSignature = der;
    // Claims one unused bit where a signature must be whole bytes. Only a value changes, so all
    // the lengths around it still hold and the parser gets as far as this rule.
    badSignature[leading] = 0x01;
    EXPECT_EQ(ParseAndCheck(badSignature, file), CERT_RULE_SIGNATURE_VALUE) << file;
    // A version above 3 in the [0] element, which every one of them has: A0 03 02 01 vv.
    const size_t tbsHeader = (der[tbs + 1] & 0x80) ? 2 + (der[tbs + 1] & 0x7F) : 2;
    ASSERT_EQ(der[tbs + tbsHeader], 0xA0) << file;
    Bytes badVersion = der;
    // Offset 4 passes A0 03 02 01 and lands on the version byte; 3 would mean version 4.
    badVersion[tbs + tbsHeader + 4] = 0x03;
    EXPECT_EQ(ParseAndCheck(badVersion, file), CERT_RULE_VERSION_VALUE) << file;
  }
}

TEST_F(RealCertificatesTest, OvmfSecureBootDatabasesAreAccepted) {
  const auto images = realdata::PackageFiles("ovmf", {"OVMF_VARS", ".ms.fd"});
  ASSERT_EQ(images.size(), 2u) << "ovmf lists OVMF_VARS.ms.fd and OVMF_VARS_4M.ms.fd";
  std::map<CertRule, size_t> refused;
  size_t tried = 0;
  for (const std::string& path : images) {
    const auto vars = realdata::OvmfVariables(realdata::ReadFile(path));
    // The map points into `vars`, which must stay unchanged for as long as `keys` is used. A later
    // variable of the same name replaces an earlier one.
    std::map<std::u16string, const realdata::StoredVariable*> keys;
    for (const auto& v : vars) {
      const bool global = CompareGuid(&v.guid, &kGlobalVariableGuid);
      const bool database = CompareGuid(&v.guid, &kImageSecurityDatabaseGuid);
      if ((global && (v.name == u"PK" || v.name == u"KEK")) || (database && (v.name == u"db" || v.name == u"dbx"))) {
        keys[v.name] = &v;
      }
    }
    // Fatal because keys[u"KEK"] and keys[u"db"] below would insert a null pointer for a missing
    // name and then dereference it.
    ASSERT_EQ(keys.size(), 4u) << path << ": PK, KEK, db and dbx";
    for (const auto& [name, var] : keys) {
      const std::string what = path + " " + std::string(name.begin(), name.end());
      const auto lists = WalkLists(var->data);
      ASSERT_FALSE(lists.empty()) << what;
      size_t walked = 0;
      for (const ListInfo& l : lists) walked += l.listSize;
      EXPECT_EQ(walked, var->data.size()) << what << ": the lists fill the variable";
      UINTN count = 0;
      EXPECT_EQ(ValidateSignatureLists(d(), var->data.data(), var->data.size(), &count), EFI_SUCCESS) << what;
      EXPECT_EQ(count, lists.size()) << what;
      for (const ListInfo& l : lists) {
        // Lists of other types, such as hashes, hold no DER to parse.
        if (!CompareGuid(&l.type, &gEfiCertX509Guid)) continue;
        // A list of 1044 bytes with no signature header and a SignatureSize of 1016 holds (1044 -
        // 28) / 1016 = 1 entry.
        const size_t entries = (l.listSize - 28 - l.headerSize) / l.signatureSize;
        for (size_t i = 0; i < entries; ++i) {
          // Skips the list header, the signature header, the entries before this one and the
          // 16-byte owner GUID. With no signature header, the first certificate starts 44 bytes
          // into its list.
          const size_t at = l.offset + 28 + l.headerSize + i * l.signatureSize + 16;
          const Bytes der(var->data.begin() + at, var->data.begin() + at + l.signatureSize - 16);
          ++tried;
          const CertRule rule = ParseAndCheck(der, what);
          if (rule != CERT_RULE_NONE) ++refused[rule];
        }
      }
      // Appending a database to itself leaves nothing to append.
      Bytes again = var->data;
      UINTN size = again.size();
      // The removal edits its first buffer and size in place, hence the copy; the stored data
      // stays intact for the checks that follow.
      EXPECT_EQ(RemoveKnownSignatures(again.data(), &size, var->data.data(), var->data.size()), EFI_ALREADY_STARTED) << what;
      EXPECT_EQ(size, 0u) << what;
    }
    // Appending KEK's lists to db removes nothing: they hold other certificates.
    Bytes kek = keys[u"KEK"]->data;
    UINTN size = kek.size();
    EXPECT_EQ(RemoveKnownSignatures(kek.data(), &size, keys[u"db"]->data.data(), keys[u"db"]->data.size()), EFI_SUCCESS);
    EXPECT_EQ(size, kek.size());
  }
  const std::string summary = Summary("ovmf key-database certificates", tried, refused);
  std::cout << summary << "\n";
  RecordProperty("summary", summary);
  // Guards against a run that finds the variables but parses hardly any certificates from them.
  EXPECT_GE(tried, 8u);
  EXPECT_TRUE(refused.empty()) << summary;
}

// Certificates made by OpenSSL here, turned into signature lists by efitools.
class EfitoolsListsTest : public RealCertificatesTest {
 protected:
  void SetUp() override {
    RealCertificatesTest::SetUp();
    realdata::EnsurePackages();
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("auth_esl_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Makes a self-signed certificate with `keyArgs` and `extra` arguments for openssl req, converts it
  // with cert-to-efi-sig-list and answers the list.
  Bytes MakeList(const std::string& name, const std::string& keyArgs, const std::string& extra) {
    const std::string base = (dir_ / name).string();
    // The command goes through a shell, so `name`, used in file paths and inside the quoted
    // subject, must contain no spaces or quotes. -nodes leaves the key unencrypted, which avoids a
    // passphrase prompt, and 2>&1 brings error messages into `out` for the failure text.
    const std::string req = "openssl req -x509 -nodes -days 30 " + keyArgs + " -keyout " + base + ".key -out " + base +
                            ".pem -subj '/CN=" + name + "/O=Auth Test/C=XX' " + extra + " 2>&1";
    std::string out;
    EXPECT_EQ(realdata::Run(req, &out), 0) << out;
    EXPECT_EQ(realdata::Run("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 " + base + ".pem " + base +
                                ".esl 2>&1",
                            &out),
              0)
        << out;
    return realdata::ReadFile(base + ".esl");
  }

  // Holds the .key, .pem and .esl files of one test, from SetUp until TearDown deletes the whole
  // directory.
  std::filesystem::path dir_;
};

TEST_F(EfitoolsListsTest, ListsOfOpenSslCertificatesAreAccepted) {
  struct Kind {
    const char* name;
    const char* keyArgs;
    const char* extra;
  };
  // Varies the key algorithm and the extensions together. The key usage and path length rows also
  // exercise the matching branches of the OpenSSL cross-check.
  const Kind kinds[] = {
      {"rsa2048", "-newkey rsa:2048", ""},
      {"rsa2048-key-usage", "-newkey rsa:2048", "-addext 'keyUsage=critical,digitalSignature,keyEncipherment'"},
      {"p256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-addext 'basicConstraints=critical,CA:TRUE,pathlen:2'"},
      {"p384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384", "-addext 'extendedKeyUsage=codeSigning'"},
      {"ed25519", "-newkey ed25519", "-addext 'subjectAltName=email:a@example.org'"},
  };
  Bytes all;
  for (const Kind& k : kinds) {
    const Bytes list = MakeList(k.name, k.keyArgs, k.extra);
    // 44 is the 28-byte list header plus the 16-byte owner GUID. More than that means at least one
    // certificate byte, and makes the GUID read and the `begin() + 44` below stay in range.
    ASSERT_GT(list.size(), 44u) << k.name;
    EXPECT_TRUE(CompareGuid(reinterpret_cast<const EFI_GUID*>(list.data()), &gEfiCertX509Guid)) << k.name;
    UINTN count = 0;
    EXPECT_EQ(ValidateSignatureLists(d(), list.data(), list.size(), &count), EFI_SUCCESS) << k.name;
    EXPECT_EQ(count, 1u) << k.name;
    const Bytes der(list.begin() + 44, list.end());
    EXPECT_EQ(ParseAndCheck(der, k.name), CERT_RULE_NONE) << k.name;
    // The lists are also joined back to back, so the validator has to step from one to the next
    // and count all of them.
    all.insert(all.end(), list.begin(), list.end());
  }
  UINTN count = 0;
  EXPECT_EQ(ValidateSignatureLists(d(), all.data(), all.size(), &count), EFI_SUCCESS);
  EXPECT_EQ(count, std::size(kinds));
  // A list whose certificate has lost its last byte is refused.
  Bytes cut = MakeList("cut", "-newkey rsa:2048", "");
  cut.pop_back();
  // Both sizes are lowered to match the shortened data, so the list itself stays consistent and
  // the refusal has to come from the certificate. For an 800-byte certificate the list goes from
  // 844 to 843 and SignatureSize from 816 to 815, leaving 799 bytes for a SEQUENCE that claims
  // 800.
  esltest::PutLe32(cut, SIGNATURE_LIST_SIZE_OFFSET, static_cast<uint32_t>(cut.size()));
  esltest::PutLe32(cut, SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET, static_cast<uint32_t>(cut.size() - 28));
  EXPECT_EQ(ValidateSignatureLists(d(), cut.data(), cut.size(), &count), EFI_INVALID_PARAMETER);
}

}  // namespace
