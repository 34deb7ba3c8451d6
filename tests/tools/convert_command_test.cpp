// smmvar convert between OVMF's EDK II variable stores and NVAR images: the real OVMF VARS files both
// ways, the Secure Boot keys they carry checked by the service against signed updates, what one format
// cannot hold refused unless --lossy, and damaged input refused without writing anything. The EDK II
// stores are read and built here by an encoding of the test's own.
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/variable_guids.h"
#include "harness/key_workshop.h"
#include "harness/store_builder.h"
#include "support/test_io.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

const char* const kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
const char* const kOvmfVarsMs = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";
const char* const kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const char* const kImageSecurity = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

std::string GuidText(const std::string& b, size_t at) {
  char text[40];
  const auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(b[at + i])); };
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Le32(b, at),
                u(4) | u(5) << 8, u(6) | u(7) << 8, u(8), u(9), u(10), u(11), u(12), u(13), u(14), u(15));
  return text;
}

std::string HexOf(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(c));
    hex += two;
  }
  return hex;
}

// The live (VAR_ADDED) variables of an OVMF VARS file with authenticated headers: "guid:name" ->
// attributes, monotonic count + time stamp + key index (hex), data (hex).
using Edk2Vars = std::map<std::string, std::tuple<uint32_t, std::string, std::string>>;
Edk2Vars ReadOvmfVars(const std::string& b) {
  Edk2Vars vars;
  const size_t store = b.size() > 0x32 ? static_cast<uint8_t>(b[0x30]) | static_cast<uint8_t>(b[0x31]) << 8 : 0;
  if (store + 28 > b.size()) return vars;
  const size_t end = store + Le32(b, store + 16);
  for (size_t p = store + 28; p + 60 <= end && Le32(b, p) % 0x10000 == 0x55AA;) {
    const uint32_t nameSize = Le32(b, p + 36), dataSize = Le32(b, p + 40);
    std::string name;
    for (size_t i = 0; i + 2 < nameSize; i += 2) name += b[p + 60 + i];
    if (static_cast<uint8_t>(b[p + 2]) == 0x3F) {
      vars[GuidText(b, p + 44) + ":" + name] = {Le32(b, p + 4), HexOf(b.substr(p + 8, 28)),
                                                HexOf(b.substr(p + 60 + nameSize, dataSize))};
    }
    p = (p + 60 + nameSize + dataSize + 3) & ~size_t{3};
  }
  return vars;
}

// One variable with an authenticated header, as the OVMF files store it.
std::string OvmfVariable(const std::string& name, const EFI_GUID& guid, uint32_t attributes, const std::string& data,
                         const std::string& countTimeKey = std::string(28, '\0')) {
  std::string v(60, '\0');
  v[0] = '\xAA';
  v[1] = '\x55';
  v[2] = '\x3F';
  std::memcpy(&v[4], &attributes, 4);
  std::memcpy(&v[8], countTimeKey.data(), 28);
  const uint32_t nameSize = static_cast<uint32_t>(2 * (name.size() + 1)), dataSize = static_cast<uint32_t>(data.size());
  std::memcpy(&v[36], &nameSize, 4);
  std::memcpy(&v[40], &dataSize, 4);
  std::memcpy(&v[44], &guid, 16);
  for (char c : name) v += std::string{c, '\0'};
  v += std::string(2, '\0') + data;
  while (v.size() % 4 != 0) v += '\xFF';
  return v;
}

// A bare authenticated store of 0x4000 bytes holding the variables.
std::string OvmfStore(const std::vector<std::string>& variables) {
  std::string s(28, '\0');
  const EFI_GUID authStore = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
  std::memcpy(&s[0], &authStore, 16);
  const uint32_t size = 0x4000;
  std::memcpy(&s[16], &size, 4);
  s[20] = '\x5A';
  s[21] = '\xFE';
  for (const std::string& v : variables) s += v;
  s.resize(size, '\xFF');
  return s;
}

class ConvertCommand : public simtest::SmmvarCommandTest {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  json RunJson(const std::vector<std::string>& args) const {
    simtest::ProcessOutcome r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return json::parse(r.out);
  }
  // The variables `smmvar list --json` shows: "guid:name" -> attributes, data (hex).
  std::map<std::string, std::tuple<uint32_t, std::string>> ListNvar(const std::string& image) const {
    std::map<std::string, std::tuple<uint32_t, std::string>> out;
    for (const json& v : RunJson({"list", "--image", image, "--json"})) {
      out[v["guid"].get<std::string>() + ":" + v["name"].get<std::string>()] = {v["attributes"], v["data"]};
    }
    return out;
  }
  // The authentication state of the newest record of the variable's chain, as inspect shows it.
  json StampOf(const std::string& image, const std::string& name) const {
    const json inspect = RunJson({"inspect", "--image", image, "--json"});
    std::map<uint64_t, json> byOffset;
    for (const json& r : inspect["records"]) byOffset[r["offset"].get<uint64_t>()] = r;
    for (const auto& [offset, r] : byOffset) {
      if (!r.contains("name") || r["name"] != name || r["live"] != true || r["update"] == true) continue;
      json newest = r;
      while (!newest["next"].is_null()) newest = byOffset[newest["offset"].get<uint64_t>() + newest["next"].get<uint64_t>()];
      return newest["authentication"];
    }
    return nullptr;
  }
  // The Secure Boot key variables as `list --json` shows them.
  std::map<std::string, std::tuple<uint32_t, std::string>> Keys(const std::string& image) const {
    std::map<std::string, std::tuple<uint32_t, std::string>> keys;
    for (const auto& [key, v] : ListNvar(image)) {
      for (const char* name : {":PK", ":KEK", ":db", ":dbx"}) {
        if (key.size() > std::strlen(name) && key.compare(key.size() - std::strlen(name), std::string::npos, name) == 0) keys[key] = v;
      }
    }
    return keys;
  }
};

TEST_F(ConvertCommand, OvmfVarsFilesGoToNvarAndBackWithEveryVariable) {
  for (const char* file : {kOvmfVars, kOvmfVarsMs}) {
    if (!std::filesystem::exists(file)) GTEST_SKIP() << file << " is missing (Debian package ovmf)";
    SCOPED_TRACE(file);
    const Edk2Vars original = ReadOvmfVars(simtest::ReadFileBytes(file));
    simtest::ProcessOutcome to = Run({"convert", "--from", file, "--to", Path("nv.img"), "--format", "nvar"});
    ASSERT_EQ(to.exitCode, 0) << to.err;
    EXPECT_THAT(to.out, HasSubstr("converted " + std::to_string(original.size()) + " of " +
                                  std::to_string(original.size()) + " variables"));
    std::map<std::string, std::tuple<uint32_t, std::string>> expected;
    for (const auto& [key, v] : original) expected[key] = {std::get<0>(v), std::get<2>(v)};
    EXPECT_EQ(ListNvar(Path("nv.img")), expected);

    simtest::ProcessOutcome back = Run({"convert", "--from", Path("nv.img"), "--to", Path("back.fd"), "--format", "edk2"});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    const std::string backBytes = simtest::ReadFileBytes(Path("back.fd"));
    EXPECT_EQ(backBytes.size(), simtest::ReadFileBytes(file).size());
    EXPECT_EQ(ReadOvmfVars(backBytes), original);  // time stamps, counts and key indices included
  }
  // The keys' time stamp as seconds since 1970 (OVMF enrolled them at 2025-03-10 02:53:39).
  json pk = StampOf(Path("nv.img"), "PK");
  EXPECT_EQ(pk["kind"], "time-based");
  EXPECT_EQ(pk["time"], "2025-03-10 02:53:39 UTC");
}

TEST_F(ConvertCommand, OvmfKeysArriveEnrolledAndRefuseAStrangersUpdate) {
  if (!std::filesystem::exists(kOvmfVarsMs)) GTEST_SKIP() << kOvmfVarsMs << " is missing (Debian package ovmf)";
  ASSERT_EQ(Run({"convert", "--from", kOvmfVarsMs, "--to", Path("ms.img"), "--format", "nvar"}).exitCode, 0);
  harness::KeyWorkshop keys(dir_ / "keys");
  const harness::KeyPair stranger = keys.SelfSigned("stranger", "Nobody Enrolled");
  const harness::KeyPair extra = keys.SelfSigned("extra", "Extra db key");
  harness::SignOptions append;
  append.append = true;
  append.timestamp = "2026-01-01 00:00:00";
  const auto update = keys.Sign("db", keys.Esl(extra, gEfiGlobalVariableGuid), stranger, append);
  const auto before = Keys(Path("ms.img"));
  ASSERT_EQ(before.size(), 4u);
  simtest::ProcessOutcome r =
      Run({"set", "--image", Path("ms.img"), "--attrs", "0x67", "--file", update.string(), kImageSecurity, "db"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("Security Violation"));
  EXPECT_TRUE(Keys(Path("ms.img")) == before);
  // The Platform Key is enrolled: an unsigned delete of it is refused as well.
  EXPECT_EQ(Run({"delete", "--image", Path("ms.img"), kGlobal, "PK"}).exitCode, 1);
  EXPECT_TRUE(Keys(Path("ms.img")) == before);
}

TEST_F(ConvertCommand, KeysEnrolledHereSurviveTheWayThroughEdk2) {
  ASSERT_EQ(Run({"secure-boot", "--keys", Path("keys"), "--image", Path("own.img")}).exitCode, 0);
  ASSERT_EQ(Run({"convert", "--from", Path("own.img"), "--to", Path("own.fd"), "--format", "edk2"}).exitCode, 0);
  const Edk2Vars edk2 = ReadOvmfVars(simtest::ReadFileBytes(Path("own.fd")));
  for (const char* key : {"PK", "KEK"}) EXPECT_EQ(edk2.count(std::string(kGlobal) + ":" + key), 1u) << key;
  EXPECT_EQ(edk2.count(std::string(kImageSecurity) + ":db"), 1u);
  ASSERT_EQ(Run({"convert", "--from", Path("own.fd"), "--to", Path("back.img"), "--format", "nvar"}).exitCode, 0);
  EXPECT_EQ(ListNvar(Path("back.img")), ListNvar(Path("own.img")));
  EXPECT_EQ(StampOf(Path("back.img"), "db")["stamp"], StampOf(Path("own.img"), "db")["stamp"]);

  // The workshop finds the keys secure-boot made by their names.
  harness::KeyWorkshop keys(dir_ / "signed", dir_ / "keys");
  const harness::KeyPair kek = keys.SelfSigned("KEK", "unused");
  const harness::KeyPair stranger = keys.SelfSigned("stranger", "unused");
  const harness::KeyPair extra = keys.SelfSigned("extra", "Extra db key");
  harness::SignOptions append;
  append.append = true;
  append.timestamp = "2030-01-01 00:00:00";
  const auto esl = keys.Esl(extra, gEfiGlobalVariableGuid);
  append.output = "stranger.auth";
  const auto refused = keys.Sign("db", esl, stranger, append);
  append.output = "kek.auth";
  const auto accepted = keys.Sign("db", esl, kek, append);
  const std::string dbKey = std::string(kImageSecurity) + ":db";
  const std::string dbBefore = std::get<1>(ListNvar(Path("back.img"))[dbKey]);
  simtest::ProcessOutcome r =
      Run({"set", "--image", Path("back.img"), "--attrs", "0x67", "--file", refused.string(), kImageSecurity, "db"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("Security Violation"));
  r = Run({"set", "--image", Path("back.img"), "--attrs", "0x67", "--file", accepted.string(), kImageSecurity, "db"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string dbAfter = std::get<1>(ListNvar(Path("back.img"))[dbKey]);
  EXPECT_GT(dbAfter.size(), dbBefore.size());
  EXPECT_EQ(dbAfter.substr(0, dbBefore.size()), dbBefore);
}

// What the NVAR format cannot hold of an EDK II variable, or EDK II of an NVAR one.
struct LossCase {
  const char* name;
  bool fromEdk2;
  std::string input;  // an EDK II store, or an NVAR image
  const char* reason;
  bool dropped;
  std::vector<std::string> extra = {};  // more convert options
};

std::string TimeWith(uint8_t nanosecondByte, uint8_t pad1 = 0) {
  std::string t(28, '\0');
  t[8] = '\xE9';  // 2025-03-10 02:53:39
  t[9] = '\x07';
  t[10] = 3;
  t[11] = 10;
  t[12] = 2;
  t[13] = 53;
  t[14] = 39;
  t[15] = static_cast<char>(pad1);
  t[16] = static_cast<char>(nanosecondByte);
  return t;
}

std::string NvarWithKeyDigest() {
  simtest::StoreBuilder b(0x10000);
  b.WithFvHeader();
  simtest::VarDescription v{u"Private", simtest::kGuidA, {1, 2, 3}};
  v.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  v.stamp = 1741575219;
  v.keyDigest.fill(0x5A);
  b.AddVariable(v);
  b.Add(u"Plain", simtest::kGuidA, {4});
  return std::string(b.Image().begin(), b.Image().end());
}

class ConvertLosses : public ConvertCommand, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ConvertLosses, AreListedAndRefusedUnlessLossy) {
  const LossCase& c = GetParam();
  const std::string in = WriteFile("in.bin", c.input);
  std::vector<std::string> args = {"convert", "--from", in, "--to", Path("out.bin"), "--format", c.fromEdk2 ? "nvar" : "edk2"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  simtest::ProcessOutcome r = Run(args);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string("cannot hold ") + c.reason));
  EXPECT_THAT(r.err, HasSubstr("nothing written"));
  EXPECT_FALSE(std::filesystem::exists(Path("out.bin")));

  args.push_back("--lossy");
  args.push_back("--json");
  r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(report["written"], true);
  ASSERT_EQ(report["losses"].size(), 1u) << report.dump(2);
  const std::string reason = c.reason;
  EXPECT_THAT(report["losses"][0]["reason"].get<std::string>(), HasSubstr(reason.substr(reason.find(": ") + 2)));
  EXPECT_EQ(report["losses"][0]["dropped"], c.dropped);
  ASSERT_TRUE(std::filesystem::exists(Path("out.bin")));
  // The other variable always arrives.
  bool plain = false;
  for (const json& v : report["variables"]) plain = plain || v["name"] == "Plain";
  EXPECT_TRUE(plain) << report.dump(2);
}

const EFI_GUID kGuid = simtest::kGuidA;
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertLosses,
    ::testing::Values(
        LossCase{"VolatileVariable", true,
                 OvmfStore({OvmfVariable("Volatile", kGuid, 0x06, "v"), OvmfVariable("Plain", kGuid, 0x07, "p")}),
                 "11111111-2222-3333-4444-555555555555:Volatile: it is not non-volatile", true},
        LossCase{"NoBootServiceAccess", true,
                 OvmfStore({OvmfVariable("NoBs", kGuid, 0x01, "v"), OvmfVariable("Plain", kGuid, 0x07, "p")}),
                 "11111111-2222-3333-4444-555555555555:NoBs: it lacks boot-service access", false},
        LossCase{"TimeStampNanoseconds", true,
                 OvmfStore({OvmfVariable("Signed", kGuid, 0x27, "v", TimeWith(7)), OvmfVariable("Plain", kGuid, 0x07, "p")}),
                 "11111111-2222-3333-4444-555555555555:Signed: its time stamp's nanosecond", false},
        LossCase{"TimeStampPad", true,
                 OvmfStore({OvmfVariable("Signed", kGuid, 0x27, "v", TimeWith(0, 1)), OvmfVariable("Plain", kGuid, 0x07, "p")}),
                 "11111111-2222-3333-4444-555555555555:Signed: its time stamp's nanosecond", false},
        LossCase{"CounterBasedKeyOutside", true,
                 OvmfStore({OvmfVariable("Counted", kGuid, 0x17, "v", std::string(24, '\0') + "\x02\0\0\0"),
                            OvmfVariable("Plain", kGuid, 0x07, "p")}),
                 "11111111-2222-3333-4444-555555555555:Counted: its public key is kept outside", false},
        LossCase{"NvarTooLargeForTheStore", true,
                 OvmfStore({OvmfVariable("Big", kGuid, 0x07, std::string(0x3000, 'b')), OvmfVariable("Plain", kGuid, 0x07, "p")}),
                 "11111111-2222-3333-4444-555555555555:Big: it does not fit", true, {"--store-size", "0x2000"}},
        LossCase{"PrivateSignerDigest", false, NvarWithKeyDigest(),
                 "11111111-2222-3333-4444-555555555555:Private: its signer's key digest", false}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

TEST_F(ConvertCommand, DamagedOrForeignInputIsRefusedWithoutWriting) {
  std::string damaged = simtest::ReadFileBytes(kOvmfVarsMs);
  if (damaged.empty()) GTEST_SKIP() << kOvmfVarsMs << " is missing (Debian package ovmf)";
  damaged[0x20] ^= 1;  // the volume length, so the header checksum no longer holds
  std::string longName = OvmfStore({OvmfVariable("Plain", kGuid, 0x07, "p")});
  longName[28 + 36] = '\x7F';  // NameSize far beyond the store
  longName[28 + 37] = '\x7F';
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"checksum", damaged, "checksum does not hold"},
      {"name beyond the store", longName, "runs past the store's end"},
      {"not a store at all", std::string(0x1000, '\x00'), "neither an EDK II variable store nor an NVAR image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = WriteFile("in.bin", c.bytes);
    simtest::ProcessOutcome r = Run({"convert", "--from", in, "--to", Path("out.bin"), "--format", "nvar"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(Path("out.bin")));
  }
  simtest::ProcessOutcome usage = Run({"convert", "--from", kOvmfVarsMs, "--to", Path("out.bin"), "--format", "efi"});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_THAT(usage.err, HasSubstr("--format must be nvar or edk2"));
}

}  // namespace

namespace {

// An NVAR store may name one variable twice (in its ASCII and its UTF-16 form, or by two head
// records): the converted store holds the variable once, with the value the service reads, and
// converts back to it.
TEST_F(ConvertCommand, OneVariableNamedTwiceInNvarArrivesOnce) {
  for (const bool asciiFirst : {true, false}) {
    SCOPED_TRACE(asciiFirst ? "ASCII first" : "UTF-16 first");
    simtest::StoreBuilder b(0x10000);
    b.WithFvHeader(0, 0, BANK_STORED_IN_USE);
    b.AddVariable(simtest::VarDescription{.name = u"Twice", .guid = simtest::kGuidA, .data = {1},
                                          .nameForm = asciiFirst ? simtest::NameForm::Ascii : simtest::NameForm::Utf16});
    b.AddVariable(simtest::VarDescription{.name = u"Twice", .guid = simtest::kGuidA, .data = {2},
                                          .nameForm = asciiFirst ? simtest::NameForm::Utf16 : simtest::NameForm::Ascii});
    const std::string in = WriteFile("twice.bin", b.Image());
    const auto before = ListNvar(in);
    simtest::ProcessOutcome r = Run({"convert", "--from", in, "--to", Path("twice.fd"), "--format", "edk2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    simtest::ProcessOutcome back = Run({"convert", "--from", Path("twice.fd"), "--to", Path("back.bin"), "--format", "nvar"});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(ListNvar(Path("back.bin")), before);
    std::filesystem::remove(Path("twice.fd"));
    std::filesystem::remove(Path("back.bin"));
  }
}

}  // namespace
