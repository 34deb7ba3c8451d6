// The Secure Boot side of smmvar, run as a user runs it: enrolment with efitools files through
// 'smmvar set', the boot switches, the authentication state in 'inspect', 'auth show' and the demo's
// Secure Boot chapter.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "harness/key_workshop.h"
#include "real_data.h"
#include "secure_boot_fixture.h"
#include "support/test_io.h"

namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// GUIDs in the text form the command line takes.
constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* kDb = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr const char* kDeploymentMode = "97e8965f-c761-4f48-b6e4-9ffa9cb2a2d6";
constexpr const char* kSetup = "7b59104a-c00d-4158-87ff-f04d6396a915";

// Gives each test a PK and a KEK pair and the path of a flash image in its own folder. Nothing
// here creates the image; the first smmvar call of a test is handed a path with no file behind it.
class SecureBootCommands : public simtest::SmmvarCommandTest {
 protected:
  void SetUp() override {
    // The base class comes first because dir_ is used below, and the packages come before the
    // workshop that signs with their tools.
    SmmvarCommandTest::SetUp();
    realdata::EnsurePackages();
    keys_ = std::make_unique<harness::KeyWorkshop>(dir_ / "keys", sbtest::KeyCache());
    image_ = (dir_ / "nvram.img").string();
    pk_ = keys_->SelfSigned("PK", "Test Platform Key");
    kek_ = keys_->SelfSigned("KEK", "Test Key Exchange Key");
  }

  // Makes a signature list holding the certificate of `listed` and signs it as an update of
  // `variable` with `signer`. Keeping the two apart lets a test build both proper and wrongly
  // signed updates.
  std::string Auth(const std::string& variable, const harness::KeyPair& listed, const harness::KeyPair& signer,
                   const std::string& timestamp, harness::SignatureForm form = harness::SignatureForm::Efitools) {
    harness::SignOptions o;
    o.timestamp = timestamp;
    o.form = form;
    return keys_->Sign(variable, keys_->Esl(listed, sbtest::kOwner), signer, o).string();
  }

  // The attributes stay at 0x27, so the file must start with a time-based authentication header.
  // Extra switches go after the GUID and name.
  simtest::ProcessOutcome Set(const std::string& guid, const std::string& name, const std::string& file,
                              std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"set", "--image", image_, "--attrs", "0x27", "--file", file, guid, name};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }

  std::unique_ptr<harness::KeyWorkshop> keys_;
  harness::KeyPair pk_, kek_;
  std::string image_;
};

TEST_F(SecureBootCommands, UserEnrolsFromTheCommandLine) {
  const std::string kek = Auth("KEK", kek_, pk_, "2024-01-01 00:00:00");
  const std::string pk = Auth("PK", pk_, pk_, "2024-01-01 00:00:00");
  // The KEK goes in while the platform is still in Setup Mode, and the stored mode stays 01
  // afterwards. Enrolling the PK is what turns it to 00.
  simtest::ProcessOutcome o = Set(kGlobal, "KEK", kek, {"--setup-defaults"});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.out, "Success\n");
  o = Run({"get", "--image", image_, kDeploymentMode, "DeploymentModeNv"});
  EXPECT_THAT(o.out, HasSubstr("01"));
  o = Set(kGlobal, "PK", pk, {"--setup-defaults"});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  o = Run({"get", "--image", image_, kDeploymentMode, "DeploymentModeNv"});
  EXPECT_THAT(o.out, HasSubstr("00"));

  // User Mode now: a replay and an update signed by the KEK itself are refused and change nothing.
  const std::string image = ReadFile(image_);
  // The same file again: its stamp of 2024-01-01 is no newer than the stored one.
  o = Set(kGlobal, "KEK", kek);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("SetVariable answered Security Violation"));
  // The stamp is newer here, so the signer is the reason for the refusal: in User Mode a KEK
  // update needs the PK's signature.
  o = Set(kGlobal, "KEK", Auth("KEK", kek_, kek_, "2024-02-01 00:00:00"));
  EXPECT_EQ(o.exitCode, 1);
  const std::string update = Auth("KEK", kek_, pk_, "2024-02-01 00:00:00");
  // This update is valid, as the last call of the block shows by storing the same file. Without
  // the crypto service it cannot be verified and has to fail.
  o = Set(kGlobal, "KEK", update, {"--no-crypto"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("Unsupported (--no-crypto"));
  // One comparison covers all three refusals, since the copy was taken before the first of them.
  EXPECT_EQ(ReadFile(image_), image);
  o = Set(kGlobal, "KEK", update);
  EXPECT_EQ(o.exitCode, 0) << o.err;

  // inspect shows the stamps the service stored.
  o = Run({"inspect", "--image", image_});
  EXPECT_THAT(o.out, HasSubstr("time-based, stamp 2024-02-01 00:00:00 UTC"));
  EXPECT_THAT(o.out, HasSubstr("time-based, stamp 2024-01-01 00:00:00 UTC, key digest "));
  o = Run({"inspect", "--image", image_, "--json"});
  const Json json = Json::parse(o.out);
  size_t authenticated = 0;
  // Two variables give three records because an update adds a new record and leaves the superseded
  // KEK record in the store, where inspect still lists it.
  for (const Json& record : json["records"]) {
    if (!record.contains("authentication")) continue;
    ++authenticated;
    EXPECT_EQ(record["authentication"]["kind"], "time-based");
  }
  EXPECT_EQ(authenticated, 3u) << "PK, KEK and the KEK's update record";
}

// Each smmvar call is a new process with its own boot, so the switches have to set the CMOS bytes
// or signal ready-to-boot within that call.
TEST_F(SecureBootCommands, ReadyToBootAndTheCmosBitAreSignalledBeforeTheCall) {
  // The data is six bytes long, a size the access grants alone would not let through, so the later
  // success comes from the CMOS switch.
  const std::vector<std::string> setup = {"set", "--image", image_, "--attrs", "3", "--hex", "010101010404",
                                          kSetup, "SecureBootSetup"};
  simtest::ProcessOutcome o = Run(setup);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("Write Protected"));
  std::vector<std::string> unlocked = setup;
  unlocked.insert(unlocked.end(), {"--cmos", "0x10=1,0x78=4"});
  o = Run(unlocked);
  EXPECT_EQ(o.exitCode, 0) << o.err;

  // Attributes 6 lack the non-volatile bit, so the variable is gone by the next run. The second
  // call is again a first creation, and only the boot phase differs.
  const std::vector<std::string> flag = {"set", "--image", image_, "--attrs", "6", "--hex", "01", kGlobal,
                                         "SignatureSupport"};
  EXPECT_EQ(Run(flag).exitCode, 0);
  std::vector<std::string> late = flag;
  late.push_back("--ready-to-boot");
  o = Run(late);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("Write Protected"));
}

TEST_F(SecureBootCommands, AuthShowDecodesEfitoolsAndCmsFiles) {
  // No image is involved: the file is decoded as it stands, so a list signed by its own key will
  // do although no store has enrolled it.
  const std::string bare = Auth("db", kek_, kek_, "2024-03-04 05:06:07");
  simtest::ProcessOutcome o = Run({"auth", "show", bare});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("EFI_VARIABLE_AUTHENTICATION_2 (time-based)"));
  EXPECT_THAT(o.out, HasSubstr("time stamp    2024-03-04 05:06:07"));
  EXPECT_THAT(o.out, HasSubstr("bare SignedData (as efitools writes it), digest SHA256, 1 signer"));
  EXPECT_THAT(o.out, HasSubstr("signer        CN=Test Key Exchange Key"));
  EXPECT_THAT(o.out, HasSubstr("certificate CN=Test Key Exchange Key"));
  EXPECT_THAT(o.out, HasSubstr("ValidateSignatureLists: accepted"));

  // The second form wraps the signature in a ContentInfo and adds signed attributes. No time stamp
  // is set, so the year 2024 expected below comes from the default of SignOptions.
  harness::SignOptions options;
  options.form = harness::SignatureForm::SignedAttributes;
  options.digest = "sha384";
  // The PK signs a list holding the KEK, so a mix-up of signer and listed certificate would show
  // in the subjects below.
  const std::string cms = keys_->Sign("db", keys_->Esl(kek_, sbtest::kOwner), pk_, options).string();
  o = Run({"auth", "show", "--json", cms});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const Json json = Json::parse(o.out);
  EXPECT_EQ(json["descriptor"], "time-based");
  EXPECT_EQ(json["timeStamp"]["year"], 2024);
  EXPECT_EQ(json["certTypeName"], "EFI_CERT_TYPE_PKCS7_GUID");
  EXPECT_EQ(json["signedData"]["form"], "ContentInfo");
  EXPECT_EQ(json["signedData"]["digest"], "SHA384");
  EXPECT_EQ(json["signedData"]["signedAttributes"], true);
  EXPECT_EQ(json["signedData"]["signerSubject"], "CN=Test Platform Key");
  EXPECT_FALSE(json["signedData"]["signerSerial"].get<std::string>().empty());
  EXPECT_EQ(json["payload"]["lists"][0]["typeName"], "EFI_CERT_X509_GUID");
  EXPECT_EQ(json["payload"]["lists"][0]["subjects"][0], "CN=Test Key Exchange Key");
}

// Reads the chapter's JSON steps rather than its text, and gives it its own key folder and image
// so that nothing depends on the fixture's image.
TEST_F(SecureBootCommands, SecureBootChapterEnrolsAndShowsTheModeChange) {
  const std::string demo = (dir_ / "demo.img").string();
  simtest::ProcessOutcome o = Run({"secure-boot", "--json", "--keys", (dir_ / "chapter").string(), "--image", demo});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const Json steps = Json::parse(o.out);
  std::vector<std::string> statuses;
  std::vector<int> modes;
  // Both vectors keep the order of the steps, so the comparisons below check the sequence and the
  // number of steps as well as the values.
  for (const Json& step : steps) {
    if (step["step"] == "set") statuses.push_back(step["status"]);
    if (step["step"] == "state") modes.push_back(step["deploymentMode"]);
  }
  // The fourth write is the one meant to be refused; the fifth succeeds, so the refusal does not
  // block later updates.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Success", "Success", "Success", "Security Violation", "Success"}));
  // 1 is Setup Mode and 0 is User Mode: the change shows at the second report and holds at the
  // last.
  EXPECT_EQ(modes, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(steps.back()["secureBoot"], 1);
  EXPECT_EQ(steps.back()["setupMode"], 0);
  EXPECT_TRUE(fs::exists(dir_ / "chapter" / "PK.auth"));
  // The image it leaves takes the next update from the command line.
  o = Run({"get", "--image", demo, kDb, "db"});
  EXPECT_EQ(o.exitCode, 0) << o.err;
}

}  // namespace
