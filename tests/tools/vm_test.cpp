// smmvar vm: the driver inside Debian's OVMF under QEMU, with clients nobody here wrote: the UEFI
// Shell's setvar and dmpstore, OVMF's boot manager, and Linux's efivarfs, efivar, efibootmgr and
// mokutil after ExitBootServices and SetVirtualAddressMap. Each test is one scenario: one or two
// boots whose console a table of cases reads, and the image file the host smmvar reads afterwards.
// Without QEMU, OVMF, the kernel or smmvar.efi they skip, saying which is missing.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_io.h"

namespace {

using simtest::ProcessOutcome;

constexpr const char* kGuid = "3b9f6c2e-51d4-4a8e-9e3b-7a1c0d2e4f60";
constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

std::optional<std::string> OnPath(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin", "/sbin"}) {
    const std::string p = std::string(dir) + "/" + program;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

bool HaveKernel() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/boot", ec)) {
    if (e.path().filename().string().rfind("vmlinuz-", 0) == 0) return true;
  }
  return false;
}

// A case of a table: what it is, and the text the console must show for it.
struct ConsoleCase {
  const char* name;
  std::string expected;
};

void ExpectConsole(const std::string& console, const std::vector<ConsoleCase>& cases) {
  for (const ConsoleCase& c : cases) {
    EXPECT_NE(console.find(c.expected), std::string::npos) << c.name << ": the console lacks \"" << c.expected << "\"";
  }
}

// The hexadecimal of a text in UTF-16LE, as smmvar get prints data.
std::string Utf16Hex(const std::string& text) {
  std::string hex;
  char byte[3];
  for (unsigned char ch : text) {
    std::snprintf(byte, sizeof byte, "%02x", ch);
    hex += byte;
    hex += "00";
  }
  return hex;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  char byte[3];
  for (unsigned char ch : bytes) {
    std::snprintf(byte, sizeof byte, "%02x", ch);
    hex += byte;
  }
  return hex;
}

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) {
    crc ^= ch;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One entry of the Shell's "dmpstore -s" file format, which "dmpstore -l" sets with the attributes it
// holds: the only way the Shell's commands make an append (the attributes carry 0x40).
std::string DmpstoreEntry(const std::string& name, const uint8_t guid[16], uint32_t attributes,
                          const std::string& data) {
  std::string n;
  for (char ch : name) {
    n.push_back(ch);
    n.push_back('\0');
  }
  n.append(2, '\0');
  std::string e;
  PutLe32(e, static_cast<uint32_t>(n.size()));
  PutLe32(e, static_cast<uint32_t>(data.size()));
  e += n;
  e.append(reinterpret_cast<const char*>(guid), 16);
  PutLe32(e, attributes);
  e += data;
  PutLe32(e, Crc32(e));
  return e;
}

// kGuid in its byte order.
constexpr uint8_t kGuidBytes[16] = {0x2e, 0x6c, 0x9f, 0x3b, 0xd4, 0x51, 0x8e, 0x4a,
                                    0x9e, 0x3b, 0x7a, 0x1c, 0x0d, 0x2e, 0x4f, 0x60};

class VmTest : public simtest::SmmvarCommandTest {
 protected:
  void SetUp() override {
    SmmvarCommandTest::SetUp();
    if (!OnPath("qemu-system-x86_64")) GTEST_SKIP() << "QEMU is not installed (Debian package qemu-system-x86)";
    if (::access("/usr/share/OVMF/OVMF_CODE_4M.fd", R_OK) != 0) GTEST_SKIP() << "OVMF is not installed (package ovmf)";
    if (!OnPath("mcopy") || !OnPath("mkfs.vfat")) GTEST_SKIP() << "mtools or dosfstools is not installed";
#ifdef SMMVAR_EFI_FILE
    if (::access(SMMVAR_EFI_FILE, R_OK) != 0) GTEST_SKIP() << "smmvar.efi was not built (" << SMMVAR_EFI_FILE << ")";
#else
    GTEST_SKIP() << "smmvar.efi is not built here (clang or lld-link missing)";
#endif
  }

  void NeedLinux() {
    if (!HaveKernel()) GTEST_SKIP() << "no Linux kernel in /boot (package linux-image-amd64)";
    if (::access("/bin/busybox", X_OK) != 0) GTEST_SKIP() << "busybox is not installed (package busybox-static)";
  }

  // Runs smmvar vm on the image with the script; the console is the outcome's output.
  ProcessOutcome Vm(const std::string& image, const std::string& kind, const std::string& script,
                    std::vector<std::string> extra = {}) {
    const std::string scriptPath = WriteFile(kind == "shell" ? "script.nsh" : "script.sh", script);
    // The timeout only ends a hung VM; how long a scenario takes is measured, not tested.
    std::vector<std::string> args = {"vm", "--image", image, "--" + kind, scriptPath, "--timeout", "150"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOutcome o = Run(args);
    std::printf("%s", o.out.c_str());  // what the clients printed, for the test's log
    return o;
  }

  // The image file of this test (absolute: the commands run in the build folder).
  std::string Image() const { return (dir_ / "nvram.img").string(); }

  std::string List(const std::string& image, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"list", "--image", image};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOutcome o = Run(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    return o.out;
  }
};

// The Shell's variable commands on the service, and OVMF's boot manager after the Shell returns.
TEST_F(VmTest, ShellCommandsAndTheBootManagerWriteTheImage) {
  const std::string g = kGuid;
  WriteFile("append.dmp", DmpstoreEntry("Appended", kGuidBytes, 0x47, "EF"));
  const ProcessOutcome o = Vm(Image(), "shell",
                              "setvar Created -guid " + g + " -nv -bs -rt =L\"first\"\n"
                              "setvar Created -guid " + g + "\n"
                              "setvar Appended -guid " + g + " -nv -bs -rt =0x41424344\n"
                              "dmpstore -guid " + g + " -l fs0:\\append.dmp\n"
                              "setvar Deleted -guid " + g + " -nv -bs -rt =0x01\n"
                              "setvar Deleted -guid " + g + " =\n"
                              "dmpstore Created -guid " + g + "\n"
                              "dmpstore -guid " + g + "\n"
                              "dmpstore\n",
                              {"--file", (dir_ / "append.dmp").string()});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const std::string G = "3B9F6C2E-51D4-4A8E-9E3B-7A1C0D2E4F60";
  ExpectConsole(o.out, {
      {"the driver started", "smmvar: the variable service runs"},
      {"setvar read", G + " - Created - 000A Bytes\n66 00 69 00 72 00 73 00 74 00"},
      {"dmpstore by name", "Variable NV+RT+BS '" + G + ":Created' DataSize = 0x0A"},
      {"append (dmpstore -l)", "Variable NV+RT+BS '" + G + ":Appended' DataSize = 0x06\n  00000000: 44 43 42 41 45 46"},
      {"dmpstore all", "Variable NV+RT+BS 'EFIGlobalVariable:HwErrRecSupport' DataSize = 0x02"},
      {"dmpstore all: the boot-time variables", "Variable RT+BS 'EFIGlobalVariable:SetupMode' DataSize = 0x01"},
  });
  // By GUID: exactly the two variables left under it.
  const size_t byGuid = o.out.find("dmpstore -guid " + g + "\n");
  ASSERT_NE(byGuid, std::string::npos);
  const std::string section = o.out.substr(byGuid, o.out.find("> dmpstore\n", byGuid) - byGuid);
  EXPECT_NE(section.find(G + ":Created'"), std::string::npos);
  EXPECT_NE(section.find(G + ":Appended'"), std::string::npos);
  EXPECT_EQ(section.find(G + ":Deleted'"), std::string::npos);

  const std::string listing = List(Image());
  const std::vector<ConsoleCase> image = {
      {"created", std::string(kGuid) + "  0x00000007 NV+BS+RT     10  Created"},
      {"appended", std::string(kGuid) + "  0x00000007 NV+BS+RT      6  Appended"},
      {"boot manager: BootOrder", std::string(kGlobal) + "  0x00000007 NV+BS+RT      "},
      {"boot manager: Boot0000", "  Boot0000\n"},
      {"boot manager: BootOrder", "  BootOrder\n"},
      {"boot manager: memory types", "  MemoryTypeInformation\n"},
  };
  for (const ConsoleCase& c : image) EXPECT_NE(listing.find(c.expected), std::string::npos) << c.name << "\n" << listing;
  EXPECT_EQ(listing.find("Deleted"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("SetupMode"), std::string::npos) << "a volatile variable reached the flash\n" << listing;
}

// efivarfs and the Linux clients at OS runtime, after ExitBootServices and SetVirtualAddressMap.
TEST_F(VmTest, LinuxEfivarfsAndClientsAtRuntime) {
  NeedLinux();
  if (!OnPath("sfdisk")) GTEST_SKIP() << "sfdisk is not installed (package fdisk)";
  // A virtual disk with a GPT and one partition, for efibootmgr's boot entry.
  const std::string disk = (dir_ / "disk.img").string();
  {
    std::filesystem::resize_file(WriteFile("disk.img", std::string()), 8 << 20);
    const std::string table = WriteFile("table.txt", "label: gpt\nstart=2048, size=8192, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n");
    ProcessOutcome p = simtest::RunProcess("/bin/sh", {"-c", "sfdisk -q '" + disk + "' < '" + table + "'"}, dir_);
    ASSERT_EQ(p.exitCode, 0) << p.err;
  }
  const std::string script = std::string(
      "E=/sys/firmware/efi/efivars\n"
      "G=") + kGuid + "\n"
      "ok() { if \"$@\" 2>/dev/null; then echo \"$CASE ok\"; else echo \"$CASE failed\"; fi; }\n"
      "refused() { if \"$@\" 2>/dev/null; then echo \"$CASE accepted\"; else echo \"$CASE refused\"; fi; }\n"
      "put() { printf \"$2\" > /tmp/v && { [ ! -e $E/$1-$G ] || chattr -i $E/$1-$G; } && "
      "dd if=/tmp/v of=$E/$1-$G bs=4096 conv=notrunc 2>/dev/null; }\n"
      "CASE='CASE list' ok test -e $E/HwErrRecSupport-8be4df61-93ca-11d2-aa0d-00e098032b8c\n"
      "echo \"READ $(od -An -tx1 $E/HwErrRecSupport-8be4df61-93ca-11d2-aa0d-00e098032b8c | tr -d ' ')\"\n"
      "CASE='CASE create' ok put Created '\\007\\000\\000\\000abc'\n"
      "CASE='CASE append' ok put Created '\\107\\000\\000\\000def'\n"
      "echo \"APPENDED $(od -An -c $E/Created-$G | tr -d ' ')\"\n"
      "CASE='CASE overwrite' ok put Created '\\007\\000\\000\\000xyz'\n"
      "echo \"OVERWRITTEN $(od -An -c $E/Created-$G | tr -d ' ')\"\n"
      "CASE='CASE create to delete' ok put Deleted '\\007\\000\\000\\000bye'\n"
      "CASE='CASE delete' ok sh -c \"chattr -i $E/Deleted-$G && rm -f $E/Deleted-$G\"\n"
      "CASE='CASE deleted is gone' ok test ! -e $E/Deleted-$G\n"
      "CASE='CASE volatile create' refused put Volatile '\\006\\000\\000\\000v'\n"
      "CASE='CASE boot-service-only create' refused put BootOnly '\\003\\000\\000\\000b'\n"
      "efivar -p -n $G-Created\n"
      "mokutil --sb-state\n"
      "efibootmgr -c -d /dev/vdb -p 1 -L smmvar-disk-entry -l '\\EFI\\smmvar\\test.efi'\n"
      "echo \"STATFS $(stat -f -c 'bsize=%S blocks=%b free=%f' $E)\"\n";
  const ProcessOutcome o = Vm(Image(), "linux", script, {"--disk", disk});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  ExpectConsole(o.out, {
      {"list", "CASE list ok"},
      {"read: HwErrRecSupport, attributes 7, value 1", "READ 070000000100"},
      {"create", "CASE create ok"},
      {"append", "CASE append ok"},
      {"append read back", "APPENDED \\a\\0\\0\\0abcdef"},
      {"overwrite", "CASE overwrite ok"},
      {"overwrite read back", "OVERWRITTEN \\a\\0\\0\\0xyz"},
      {"delete", "CASE delete ok"},
      {"deleted is gone", "CASE deleted is gone ok"},
      {"volatile create refused at runtime", "CASE volatile create refused"},
      {"boot-service-only create refused at runtime", "CASE boot-service-only create refused"},
      {"efivar", "Name: \"Created\""},
      {"efivar value", "00000000  78 79 7a"},
      {"mokutil", "SecureBoot disabled"},
      {"mokutil mode", "Platform is in Setup Mode"},
      {"efibootmgr", "* smmvar-disk-entry"},
      {"the script ran", "SMMVAR-VM-SCRIPT-END status=0"},
  });

  // statfs answers what QueryVariableInfo answers for the NV store, as the host reads the image.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.out, m, std::regex("STATFS bsize=(\\d+) blocks=(\\d+) free=(\\d+)")));
  const uint64_t bsize = std::stoull(m[1]), blocks = std::stoull(m[2]), free = std::stoull(m[3]);
  ProcessOutcome q = Run({"query", "--image", Image(), "--attrs", "7", "--json"});
  ASSERT_EQ(q.exitCode, 0) << q.err;
  const nlohmann::json info = nlohmann::json::parse(q.out);
  EXPECT_EQ(blocks * bsize, info["maximumStorageSize"].get<uint64_t>());
  EXPECT_EQ(free * bsize, info["remainingStorageSize"].get<uint64_t>());

  const std::string listing = List(Image());
  EXPECT_NE(listing.find(std::string(kGuid) + "  0x00000007 NV+BS+RT      3  Created"), std::string::npos) << listing;
  for (const char* absent : {"Deleted", "Volatile", "BootOnly"}) {
    EXPECT_EQ(listing.find(absent), std::string::npos) << absent << "\n" << listing;
  }
  // The boot entry efibootmgr made, read from the image on the host.
  ASSERT_NE(listing.find("  Boot0000\n"), std::string::npos) << listing;
  ProcessOutcome entry = Run({"get", "--image", Image(), kGlobal, "Boot0000"});
  ASSERT_EQ(entry.exitCode, 0) << entry.err;
  EXPECT_NE(entry.out.find(Utf16Hex("smmvar-disk-entry")), std::string::npos) << entry.out;
}

// 100 overwrites of a 1 KiB variable at OS runtime in a 64 KiB store of two banks: the store fills,
// a reclaim moves it to the other bank, and nothing is lost.
TEST_F(VmTest, LinuxOverwritesReclaimIntoTheOtherBank) {
  NeedLinux();
  const std::string script = std::string(
      "E=/sys/firmware/efi/efivars\n"
      "G=") + kGuid + "\n"
      "printf '\\007\\000\\000\\000keep me' > /tmp/k && dd if=/tmp/k of=$E/Keeper-$G bs=4096 2>/dev/null\n"
      "i=1; ok=0\n"
      "while [ $i -le 100 ]; do\n"
      "  { printf '\\007\\000\\000\\000'; yes \"round-$(printf %03d $i)\" | head -c 1024; } > /tmp/v\n"
      "  [ ! -e $E/Big-$G ] || chattr -i $E/Big-$G\n"
      "  dd if=/tmp/v of=$E/Big-$G bs=4096 conv=notrunc 2>/dev/null && ok=$((ok + 1))\n"
      "  i=$((i + 1))\n"
      "done\n"
      "echo \"OVERWRITES $ok of 100 acknowledged\"\n"
      "cmp /tmp/v $E/Big-$G && echo 'LAST VALUE read back'\n"
      "echo \"KEEPER $(tail -c 7 $E/Keeper-$G)\"\n";
  const ProcessOutcome o = Vm(Image(), "linux", script, {"--banks", "2", "--store-size", "0x10000"});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  ExpectConsole(o.out, {{"every overwrite acknowledged", "OVERWRITES 100 of 100 acknowledged"},
                        {"the last value", "LAST VALUE read back"},
                        {"the other variable", "KEEPER keep me"}});
  ProcessOutcome inspect = Run({"inspect", "--image", Image(), "--banks", "2", "--json"});
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  const nlohmann::json banks = nlohmann::json::parse(inspect.out)["banks"];
  EXPECT_EQ(banks["current"], 1) << "the store did not move to the backup bank: " << banks.dump();
  std::string last;
  while (last.size() < 1024) last += "round-100\n";
  last.resize(1024);
  ProcessOutcome big = Run({"get", "--image", Image(), "--banks", "2", kGuid, "Big"});
  ASSERT_EQ(big.exitCode, 0) << big.err;
  EXPECT_NE(big.out.find(Hex(last)), std::string::npos);
  ProcessOutcome keeper = Run({"get", "--image", Image(), "--banks", "2", kGuid, "Keeper"});
  EXPECT_NE(keeper.out.find(Hex("keep me")), std::string::npos) << keeper.out;
}

// What one boot wrote (the Shell, the boot manager), the next boot's OS reads.
TEST_F(VmTest, SecondBootReadsWhatTheFirstWrote) {
  NeedLinux();
  const ProcessOutcome first =
      Vm(Image(), "shell", std::string("setvar Persisted -guid ") + kGuid + " -nv -bs -rt =L\"persist\"\n");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const ProcessOutcome second = Vm(Image(), "linux",
                                   std::string("E=/sys/firmware/efi/efivars\n") +
                                       "echo \"PERSISTED $(tail -c 14 $E/Persisted-" + kGuid + " | tr -d '\\000')\"\n"
                                       "efibootmgr\n");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  ExpectConsole(second.out, {{"the Shell's variable", "PERSISTED persist"},
                             {"the boot manager's boot options", "BootOrder: "},
                             {"the boot manager's boot options", "Boot0000"}});
}

// The power goes while the OS writes: every write the OS saw acknowledged is in the image, the one in
// flight is there whole or not at all, and the service starts again on the image.
TEST_F(VmTest, PowerCutWhileTheOsWritesKeepsEveryAcknowledgedWrite) {
  NeedLinux();
  const std::string script = std::string(
      "E=/sys/firmware/efi/efivars\n"
      "G=") + kGuid + "\n"
      "i=1\n"
      "while [ $i -le 400 ]; do\n"
      "  n=$(printf %03d $i)\n"
      "  { printf '\\007\\000\\000\\000'; yes \"value-$n\" | head -c 300; } > /tmp/v\n"
      "  dd if=/tmp/v of=$E/Cut$n-$G bs=4096 2>/dev/null && echo \"ACK $n\"\n"
      "  i=$((i + 1))\n"
      "done\n";
  const ProcessOutcome cut = Vm(Image(), "linux", script, {"--banks", "2", "--store-size", "0x10000",
                                                               "--power-cut-on", "ACK 060"});
  ASSERT_EQ(cut.exitCode, 0) << cut.err;
  ASSERT_NE(cut.out.find("power cut"), std::string::npos);
  int acknowledged = 0;
  const std::regex ack("ACK (\\d{3})");
  for (std::sregex_iterator it(cut.out.begin(), cut.out.end(), ack), end; it != end; ++it) {
    acknowledged = std::max(acknowledged, std::stoi((*it)[1]));
  }
  ASSERT_GE(acknowledged, 60);

  const std::string listing = List(Image(), {"--banks", "2"});
  auto content = [](int n) {
    char name[8];
    std::snprintf(name, sizeof name, "%03d", n);
    std::string v;
    while (v.size() < 300) v += std::string("value-") + name + "\n";
    v.resize(300);
    return v;
  };
  int present = 0;
  for (int n = 1; n <= 400; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "Cut%03d", n);
    const bool listed = listing.find(std::string("  ") + name + "\n") != std::string::npos;
    if (n <= acknowledged) {
      EXPECT_TRUE(listed) << name << " was acknowledged but is not in the image";
    }
    if (!listed) continue;
    ++present;
    ProcessOutcome v = Run({"get", "--image", Image(), "--banks", "2", kGuid, name});
    EXPECT_EQ(v.exitCode, 0) << name << ": " << v.err;
    EXPECT_NE(v.out.find(Hex(content(n))), std::string::npos) << name << " is not whole";
  }
  // Beyond what the console showed, at most the writes in flight while the VM died.
  EXPECT_LE(present, acknowledged + 4);

  const ProcessOutcome again =
      Vm(Image(), "linux",
         std::string("ls /sys/firmware/efi/efivars | grep -c '^Cut[0-9]*-") + kGuid + "$' | sed 's/^/COUNT /'\n",
         {"--banks", "2", "--store-size", "0x10000"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("COUNT " + std::to_string(present)), std::string::npos);
}

// Secure Boot from the OS: keys made on the host by openssl and efitools (through smmvar secure-boot),
// KEK, db and PK enrolled through efivarfs from Setup Mode to User Mode, the signatures checked by the
// VM's crypto service; the next boot's OVMF enforces Secure Boot from the service's variables (the
// kernel must be signed with the db key), and mokutil reads the state.
TEST_F(VmTest, SecureBootEnrolmentFromLinuxAndTheNextBootEnforcesIt) {
  NeedLinux();
  for (const char* tool : {"openssl", "cert-to-efi-sig-list", "sign-efi-sig-list", "sbsign"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (packages openssl, efitools, sbsigntool)";
  }
  const std::string keys = (dir_ / "keys").string();
  ProcessOutcome made = Run({"secure-boot", "--keys", keys, "--image", (dir_ / "keys.img").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::vector<std::string> files;
  for (const char* f : {"KEK.auth", "db.auth", "PK.auth", "db2-append.auth", "stranger-append.auth"}) {
    files.insert(files.end(), {"--file", keys + "/" + f});
  }
  const std::string prelude =
      "E=/sys/firmware/efi/efivars\n"
      "G=8be4df61-93ca-11d2-aa0d-00e098032b8c\n"
      "D=d719b2cb-3d3a-4596-a3bc-dad00e67656f\n"
      "signed() { { printf \"$3\"; cat /root/$4; } > /tmp/x; [ ! -e $E/$1-$2 ] || chattr -i $E/$1-$2;"
      " if dd if=/tmp/x of=$E/$1-$2 bs=1M 2>/dev/null; then echo \"ACCEPTED $4\"; else echo \"REFUSED $4\"; fi; }\n";
  std::vector<std::string> first = files;
  const ProcessOutcome enrol = Vm(Image(), "linux",
                                  prelude +
                                      "mokutil --sb-state\n"
                                      "signed KEK $G '\\047\\000\\000\\000' KEK.auth\n"
                                      "signed db $D '\\047\\000\\000\\000' db.auth\n"
                                      "signed PK $G '\\047\\000\\000\\000' PK.auth\n"
                                      "echo \"SETUPMODE $(od -An -tx1 $E/SetupMode-$G | tr -d ' ')\"\n",
                                  first);
  ASSERT_EQ(enrol.exitCode, 0) << enrol.err;
  ExpectConsole(enrol.out, {{"Setup Mode at first", "Platform is in Setup Mode"},
                            {"KEK enrolled", "ACCEPTED KEK.auth"},
                            {"db enrolled", "ACCEPTED db.auth"},
                            {"PK enrolled", "ACCEPTED PK.auth"},
                            {"User Mode once PK is in", "SETUPMODE 0600000000"}});

  // The kernel signed with the db key, for the boot that enforces Secure Boot.
  const std::string kernel = (dir_ / "vmlinuz-signed.efi").string();
  std::string newest;
  for (const auto& e : std::filesystem::directory_iterator("/boot")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("vmlinuz-", 0) == 0 && name > newest) newest = name;
  }
  ProcessOutcome sign = simtest::RunProcess("/usr/bin/env", {"sbsign", "--key", keys + "/db/key.pem", "--cert",
                                                             keys + "/db/cert.pem", "--output", kernel, "/boot/" + newest},
                                            dir_);
  ASSERT_EQ(sign.exitCode, 0) << sign.err;
  std::vector<std::string> second = files;
  second.insert(second.end(), {"--kernel", kernel});
  const ProcessOutcome enforced = Vm(Image(), "linux",
                                     prelude +
                                         "mokutil --sb-state\n"
                                         "mokutil --pk | grep Subject:\n"
                                         "signed db $D '\\147\\000\\000\\000' stranger-append.auth\n"
                                         "signed db $D '\\147\\000\\000\\000' db2-append.auth\n",
                                     second);
  ASSERT_EQ(enforced.exitCode, 0) << enforced.err;
  ExpectConsole(enforced.out, {{"the kernel's stub sees Secure Boot", "EFI stub: UEFI Secure Boot is enabled."},
                               {"mokutil", "SecureBoot enabled"},
                               {"mokutil reads PK", "Subject: CN=Demo Platform Key"},
                               {"an append signed by a stranger", "REFUSED stranger-append.auth"},
                               {"an append signed by KEK", "ACCEPTED db2-append.auth"}});
  EXPECT_EQ(enforced.out.find("Platform is in Setup Mode"), std::string::npos);

  const std::string listing = List(Image());
  for (const char* name : {"  PK\n", "  KEK\n", "  db\n"}) {
    EXPECT_NE(listing.find(std::string("0x00000027 NV+BS+RT+AT")), std::string::npos) << listing;
    EXPECT_NE(listing.find(name), std::string::npos) << name << listing;
  }
}

}  // namespace
