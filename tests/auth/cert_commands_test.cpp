// smmvar cert check and esl check, run as a subprocess on files made here and on real data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "auth/certificate_rules.h"
#include "harness/der_builder.h"
#include "harness/esl_builder.h"
#include "real_data.h"

namespace {

using realdata::Bytes;

// Each test makes its own input files, runs the smmvar program on them as a separate process, and
// compares exit status and printed text. No file is kept from one test to the next.
class CertCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    realdata::EnsurePackages();
    // The process id keeps test processes that run at the same time apart. Tests inside one
    // process use the same path one after another, which works because TearDown removes the whole
    // tree.
    dir_ = std::filesystem::temp_directory_path() / ("auth_tool_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string Write(const std::string& name, const Bytes& bytes) {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return Path(name);
  }

  // Runs smmvar with the arguments; answers the exit status, output (and error output) in *out.
  int Smmvar(const std::string& args, std::string* out) {
    // Standard error goes into the same string, so messages such as "cannot read" can be searched
    // there. The arguments are one string split at spaces, so paths must hold none.
    return realdata::Run(std::string(SMMVAR_BINARY) + " " + args + " 2>&1", out);
  }

  // A self-signed certificate by OpenSSL: the PEM path; the DER form is written next to it.
  std::string MakeCertificate(const std::string& name) {
    const std::string base = Path(name);
    std::string out;
    // -nodes leaves the key without a passphrase, so openssl does not stop to ask for one, and &&
    // makes status 0 stand for both commands. EXPECT is used because the ASSERT macros need a
    // function returning void. The name is also the file stem, so certificates in one test need
    // different names.
    EXPECT_EQ(realdata::Run("openssl req -x509 -nodes -days 30 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " +
                                base + ".key -out " + base + ".pem -subj /CN=" + name + " 2>&1 && openssl x509 -in " +
                                base + ".pem -outform DER -out " + base + ".der 2>&1",
                            &out),
              0)
        << out;
    return base + ".pem";
  }

  std::filesystem::path dir_;
};

TEST_F(CertCommandsTest, CertCheckAcceptsDerAndPemAndNamesTheRuleOfARefusal) {
  const std::string pem = MakeCertificate("one");
  const std::string der = Path("one.der");
  // A PEM bundle of two certificates.
  MakeCertificate("two");
  const std::string bundle = Path("bundle.pem");
  ASSERT_EQ(realdata::Run("cat " + pem + " " + Path("two.pem") + " > " + bundle), 0);
  dertest::CertParts badParts;
  // The first content byte of a BIT STRING counts unused bits. The parser wants 0 there for a
  // signature, so 0x01 breaks that one rule.
  badParts.signatureValue = dertest::Bits({0x01, 0xAA});
  const std::string bad = Write("bad.der", badParts.Build());

  std::string out;
  EXPECT_EQ(Smmvar("cert check " + der + " " + pem, &out), 0) << out;
  // Comparing the whole output also fixes the order of the lines and shows that nothing else is
  // printed.
  EXPECT_EQ(out, der + ": accepted\n" + pem + ": accepted\n");
  EXPECT_EQ(Smmvar("cert check " + bundle, &out), 0) << out;
  EXPECT_EQ(out, bundle + " #1: accepted\n" + bundle + " #2: accepted\n");

  // One refusal sets status 1 for the whole run, even though the first file is accepted.
  EXPECT_EQ(Smmvar("cert check " + der + " " + bad, &out), 1) << out;
  EXPECT_NE(out.find(bad + ": refused: " + CertRuleText(CERT_RULE_SIGNATURE_VALUE)), std::string::npos) << out;

  EXPECT_EQ(Smmvar("cert check --json " + bad, &out), 1) << out;
  EXPECT_NE(out.find("\"accepted\": false"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("\"rule\": \"") + CertRuleText(CERT_RULE_SIGNATURE_VALUE) + "\""), std::string::npos) << out;

  // A cut certificate also names the DER fault behind the rule.
  Bytes cutBytes = realdata::ReadFile(der);
  // The outer SEQUENCE still announces the full length, so with one byte gone it runs past the end
  // of the file.
  cutBytes.resize(cutBytes.size() - 1);
  const std::string cut = Write("cut.der", cutBytes);
  EXPECT_EQ(Smmvar("cert check " + cut, &out), 1);
  EXPECT_NE(out.find(DerFaultText(DER_FAULT_TRUNCATED)), std::string::npos) << out;
}

TEST_F(CertCommandsTest, CertCheckUsageAndUnreadableFiles) {
  std::string out;
  // Status 2 marks a wrong command line, here no file and then an unknown subcommand; a file that
  // cannot be read gives status 1.
  EXPECT_EQ(Smmvar("cert check", &out), 2) << out;
  EXPECT_EQ(Smmvar("cert verify x", &out), 2) << out;
  EXPECT_EQ(Smmvar("cert check " + Path("missing.der"), &out), 1) << out;
  EXPECT_NE(out.find("cannot read"), std::string::npos) << out;
  EXPECT_EQ(Smmvar("cert check --help", &out), 0);
  EXPECT_NE(out.find("usage: smmvar cert check"), std::string::npos);
}

TEST_F(CertCommandsTest, EslCheckDescribesEfitoolsListsAndTheVerdict) {
  const std::string pem = MakeCertificate("listed");
  const std::string esl = Path("listed.esl");
  std::string out;
  ASSERT_EQ(realdata::Run("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 " + pem + " " + esl + " 2>&1", &out), 0)
      << out;
  // The list stores the certificate in DER form, so sizes come from the .der file and not from the
  // PEM text given to the tool.
  const size_t derSize = realdata::ReadFile(Path("listed.der")).size();
  EXPECT_EQ(Smmvar("esl check " + esl, &out), 0) << out;
  // 44 is the 28-byte list header plus the 16-byte owner GUID in front of the certificate;
  // SignatureSize leaves the header out. A 400-byte certificate gives 444 and 416.
  const std::string expectedList = "list 1 at 0: EFI_CERT_X509_GUID {a5c059a1-94e4-4aa7-87b5-ab155c2bf072} SignatureListSize " +
                                   std::to_string(44 + derSize) + " SignatureHeaderSize 0 SignatureSize " +
                                   std::to_string(16 + derSize) + ", entries 1, first certificate accepted";
  EXPECT_NE(out.find(expectedList), std::string::npos) << out;
  EXPECT_NE(out.find("ValidateSignatureLists: accepted, status Success (0x0000000000000000), 1 good list"), std::string::npos)
      << out;

  // A refused type after the good list: Invalid Parameter, exit 1.
  esltest::List sha1(EFI_GUID{0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}},
                     {{esltest::Owner(1), Bytes(20, 1)}});
  // The good list, a SHA-1 list, and two bytes that are too few for a list header.
  const Bytes mixed = esltest::Cat({realdata::ReadFile(esl), sha1.Build(), {9, 9}});
  const std::string mixedPath = Write("mixed.esl", mixed);
  EXPECT_EQ(Smmvar("esl check " + mixedPath, &out), 1) << out;
  // The second list starts where the first ends, so its offset equals the first SignatureListSize.
  EXPECT_NE(out.find("list 2 at " + std::to_string(44 + derSize) + ": EFI_CERT_SHA1_GUID"), std::string::npos) << out;
  EXPECT_NE(out.find("2 trailing bytes do not form a list"), std::string::npos) << out;
  EXPECT_NE(out.find("refused, status Invalid Parameter (0x8000000000000002), 1 good list"), std::string::npos) << out;

  EXPECT_EQ(Smmvar("esl check --json " + esl + " " + mixedPath, &out), 1) << out;
  EXPECT_NE(out.find("\"typeName\": \"EFI_CERT_X509_GUID\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"status\": \"Invalid Parameter\""), std::string::npos) << out;
}

TEST_F(CertCommandsTest, EslCheckAcceptsTheOvmfKeyDatabases) {
  const auto images = realdata::PackageFiles("ovmf", {"OVMF_VARS.ms.fd"});
  ASSERT_FALSE(images.empty());
  std::string args;
  for (const auto& v : realdata::OvmfVariables(realdata::ReadFile(images[0]))) {
    if (v.name == u"PK" || v.name == u"KEK" || v.name == u"db" || v.name == u"dbx") {
      args += ' ';
      // The four names are plain ASCII, so narrowing them from UTF-16 loses nothing.
      args += Write(std::string(v.name.begin(), v.name.end()) + ".esl", v.data);
    }
  }
  std::string out;
  EXPECT_EQ(Smmvar("esl check" + args, &out), 0) << out;
  EXPECT_NE(out.find("EFI_CERT_SHA256_GUID"), std::string::npos) << out;
  EXPECT_EQ(out.find("refused"), std::string::npos) << out;
}

}  // namespace
