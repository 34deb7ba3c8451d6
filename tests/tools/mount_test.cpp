// smmvar mount: the Linux variable tools (efivar, efibootmgr, mokutil, efi-updatevar) run unchanged
// against the FUSE mount, and what they wrote survives an unmount, a SIGKILL of the mount and a power
// cut at any flash operation. Each test runs in a mount namespace of its own (the host's mounts stay
// untouched) and needs root and /dev/fuse; efivar, efibootmgr and mokutil reach the mount through
// EFIVARFS_PATH, efi-updatevar through the mount table as it finds a real efivarfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_io.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr long kFuseSuperMagic = 0x65735546;
constexpr const char* kGlobalGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* kTestGuid = "12345678-1234-1234-1234-123456789abc";

// A private copy of the mount table for this process and its children.
bool EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
std::string Attrs(uint32_t a) { return Bytes({uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)}); }

class MountTest : public simtest::SmmvarCommandTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "smmvar mount needs root to mount FUSE and to make a mount namespace";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "smmvar mount needs /dev/fuse, which is missing";
    static const bool isolated = EnterPrivateMountNamespace();
    // Root without the right to mount (no CAP_SYS_ADMIN) cannot mount FUSE either.
    if (!isolated) GTEST_SKIP() << "smmvar mount needs root with the right to mount (no mount namespace could be made)";
    SmmvarCommandTest::SetUp();
    vars_ = dir_ / "vars";
    image_ = (dir_ / "nv.img").string();
    std::filesystem::create_directories(vars_);
    ::setenv("EFIVARFS_PATH", (vars_.string() + "/").c_str(), 1);
  }

  void TearDown() override {
    if (mountPid_ > 0) Unmount();
    if (!loop_.empty()) Shell("losetup -d " + loop_);
    if (!dir_.empty()) SmmvarCommandTest::TearDown();
  }

  // Starts `smmvar mount --foreground` on the image and waits until the folder serves.
  void Mount(std::vector<std::string> extra = {}) {
    ASSERT_LE(mountPid_, 0) << "already mounted";
    std::vector<std::string> args = {SMMVAR_BINARY, "mount", "--image", image_, "--foreground"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(vars_.string());
    const std::string err = (dir_ / "mount.err").string();
    mountPid_ = ::fork();
    if (mountPid_ == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      if (Mounted()) return;
      int status = 0;
      if (::waitpid(mountPid_, &status, WNOHANG) == mountPid_) {
        mountPid_ = 0;
        FAIL() << "smmvar mount ended: " << ReadFile("mount.err");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the mount did not come up";
  }

  bool Mounted() const {
    struct statfs st {};
    return ::statfs(vars_.c_str(), &st) == 0 && st.f_type == kFuseSuperMagic;
  }

  // fusermount3 -u; the mount's exit status.
  int Unmount() {
    Shell("fusermount3 -u " + vars_.string());
    return Reap();
  }

  // The mount process's exit status once it ends (-1 for a signal); a lingering mount point is detached.
  int Reap() {
    int status = 0;
    const pid_t pid = mountPid_;
    mountPid_ = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    ::umount2(vars_.c_str(), MNT_DETACH);  // a mount point left by a killed mount
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Kill(int signal) {
    ASSERT_GT(mountPid_, 0);
    ::kill(mountPid_, signal);
  }

  simtest::ProcessOutcome Shell(const std::string& command) const {
    simtest::ProcessOutcome o = simtest::RunProcess("/bin/sh", {"-c", command + " 2>&1"}, dir_);
    return o;
  }

  std::string Path(const std::string& file) const { return (vars_ / file).string(); }

  // One open, one write, close: 0 or the errno of the step that failed.
  int WriteVariable(const std::string& file, const std::string& bytes, int flags = O_WRONLY | O_CREAT) const {
    const int fd = ::open(Path(file).c_str(), flags, 0644);
    if (fd < 0) return errno;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int e = n < 0 ? errno : 0;
    ::close(fd);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : (e != 0 ? e : EIO);
  }

  std::optional<std::string> ReadVariable(const std::string& file) const {
    const int fd = ::open(Path(file).c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }

  bool Exists(const std::string& file) const { return ::access(Path(file).c_str(), F_OK) == 0; }

  std::filesystem::path vars_;
  std::string image_;
  std::string loop_;
  pid_t mountPid_ = 0;
};

TEST_F(MountTest, EfivarListsPrintsWritesAppendsAndDeletesAndSurvivesSigkill) {
  Mount();
  simtest::ProcessOutcome list = Shell("efivar -l");
  EXPECT_EQ(list.exitCode, 0) << list.out;
  EXPECT_THAT(list.out, HasSubstr(std::string(kGlobalGuid) + "-SetupMode"));
  const std::string var = std::string(kTestGuid) + "-Tool";
  WriteFile("hello.bin", "hello");
  WriteFile("more.bin", "more");
  EXPECT_EQ(Shell("efivar -n " + var + " -w -t 7 -f " + (dir_ / "hello.bin").string()).exitCode, 0);
  simtest::ProcessOutcome print = Shell("efivar -p -n " + var);
  EXPECT_EQ(print.exitCode, 0) << print.out;
  EXPECT_THAT(print.out, HasSubstr("Non-Volatile"));
  EXPECT_THAT(print.out, HasSubstr("|hello"));
  EXPECT_EQ(Shell("efivar -n " + var + " -a -f " + (dir_ / "more.bin").string()).exitCode, 0);
  EXPECT_THAT(Shell("efivar -p -n " + var).out, HasSubstr("|hellomore"));

  // The write is in the image before the system call returned: killing the mount loses nothing.
  Kill(SIGKILL);
  Reap();
  Mount();
  EXPECT_THAT(Shell("efivar -p -n " + var).out, HasSubstr("|hellomore"));
  EXPECT_THAT(Shell("efivar -l").out, HasSubstr(var));

  // efivar writes an empty file as the attributes alone, which deletes the variable.
  WriteFile("empty.bin", "");
  EXPECT_EQ(Shell("efivar -n " + var + " -w -f " + (dir_ / "empty.bin").string()).exitCode, 0);
  EXPECT_FALSE(Exists("Tool-" + std::string(kTestGuid)));
  EXPECT_EQ(Unmount(), 0);
  Mount();
  EXPECT_THAT(Shell("efivar -l").out, Not(HasSubstr(var)));
  simtest::ProcessOutcome gone = Shell("efivar -p -n " + var);
  EXPECT_NE(gone.exitCode, 0);
  EXPECT_THAT(gone.out, HasSubstr("No such file or directory"));
}

TEST_F(MountTest, EfibootmgrBootEntryOnAGptDiskSurvivesRemountAndSigkill) {
  const std::string disk = (dir_ / "disk.img").string();
  ASSERT_EQ(Shell("truncate -s 64M " + disk + " && printf 'label: gpt\\n,32M,U\\n,,L\\n' | sfdisk -q " + disk).exitCode, 0);
  simtest::ProcessOutcome loop = simtest::RunProcess("/usr/bin/env", {"losetup", "-f", "--show", "-P", disk}, dir_);
  ASSERT_EQ(loop.exitCode, 0) << loop.err;
  ASSERT_EQ(loop.out.rfind("/dev/loop", 0), 0u) << loop.out;
  loop_ = loop.out.substr(0, loop.out.find('\n'));
  Mount();
  simtest::ProcessOutcome create = Shell("efibootmgr -c -d " + loop_ + " -p 1 -L smmvar-test -l '\\EFI\\x.efi'");
  ASSERT_EQ(create.exitCode, 0) << create.out;
  EXPECT_EQ(Unmount(), 0);

  Mount();
  simtest::ProcessOutcome shown = Shell("efibootmgr -v");
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("BootOrder: 0000"));
  EXPECT_THAT(shown.out, HasSubstr("Boot0000* smmvar-test"));
  EXPECT_THAT(shown.out, HasSubstr("HD(1,GPT,"));
  EXPECT_THAT(shown.out, HasSubstr("File(\\EFI\\x.efi)"));

  simtest::ProcessOutcome removed = Shell("efibootmgr -b 0000 -B");
  EXPECT_EQ(removed.exitCode, 0) << removed.out;
  Kill(SIGKILL);
  Reap();
  Mount();
  shown = Shell("efibootmgr -v");
  EXPECT_THAT(shown.out, Not(HasSubstr("smmvar-test")));
  EXPECT_FALSE(Exists(std::string("Boot0000-") + kGlobalGuid));
}

TEST_F(MountTest, MokutilAndEfiUpdatevarEnrolSecureBootFromSetupToUserMode) {
  // Keys by openssl, lists and signed updates by efitools: PK self-signed, KEK signed by PK, db and an
  // append to db signed by KEK; a db update signed by the db key itself is refused.
  const std::string owner = "11111111-2222-3333-4444-555555555555";
  std::string script = "set -e; cd " + dir_.string() + "; for k in PK KEK db db2; do openssl req -new -x509 "
                       "-newkey rsa:2048 -nodes -subj /CN=$k/ -keyout $k.key -out $k.crt -days 3650 2>/dev/null; "
                       "cert-to-efi-sig-list -g " + owner + " $k.crt $k.esl; done; ";
  script += "sign-efi-sig-list -t '2025-01-01 00:00:00' -k PK.key -c PK.crt PK PK.esl PK.auth; ";
  script += "sign-efi-sig-list -t '2025-01-01 00:00:01' -k PK.key -c PK.crt KEK KEK.esl KEK.auth; ";
  script += "sign-efi-sig-list -t '2025-01-01 00:00:02' -k KEK.key -c KEK.crt db db.esl db.auth; ";
  script += "sign-efi-sig-list -a -t '2025-01-01 00:00:03' -k KEK.key -c KEK.crt db db2.esl db2.auth; ";
  script += "sign-efi-sig-list -t '2025-01-01 00:00:04' -k db.key -c db.crt db db2.esl bad.auth";
  simtest::ProcessOutcome keys = Shell(script + " >/dev/null");
  ASSERT_EQ(keys.exitCode, 0) << keys.out;

  Mount();
  simtest::ProcessOutcome state = Shell("mokutil --sb-state");
  EXPECT_EQ(state.exitCode, 0) << state.out;
  EXPECT_THAT(state.out, HasSubstr("Setup Mode"));
  for (const char* var : {"PK", "KEK", "db"}) {
    simtest::ProcessOutcome o = Shell("cd " + dir_.string() + " && efi-updatevar -f " + var + ".auth " + var);
    EXPECT_EQ(o.exitCode, 0) << var << ": " << o.out;
  }
  simtest::ProcessOutcome append = Shell("cd " + dir_.string() + " && efi-updatevar -a -f db2.auth db");
  EXPECT_EQ(append.exitCode, 0) << append.out;
  // Enrolling the Platform Key left Setup Mode at once; SecureBoot itself changes at the next boot.
  state = Shell("mokutil --sb-state");
  EXPECT_EQ(state.exitCode, 0) << state.out;
  EXPECT_THAT(state.out, Not(HasSubstr("Setup Mode"))) << state.out;
  const std::string image = simtest::ReadFileBytes(image_);
  simtest::ProcessOutcome refused = Shell("cd " + dir_.string() + " && efi-updatevar -f bad.auth db");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_THAT(refused.out, HasSubstr("db"));
  EXPECT_EQ(simtest::ReadFileBytes(image_), image) << "a refused update leaves the image as it was";
  Kill(SIGKILL);
  Reap();

  // The next boot is in User Mode with every key in place.
  Mount();
  state = Shell("mokutil --sb-state");
  EXPECT_EQ(state.exitCode, 0) << state.out;
  EXPECT_THAT(state.out, HasSubstr("SecureBoot enabled"));
  EXPECT_THAT(state.out, Not(HasSubstr("Setup Mode")));
  simtest::ProcessOutcome keysShown = Shell("efi-readvar");
  EXPECT_THAT(keysShown.out, HasSubstr("CN=PK"));
  EXPECT_THAT(keysShown.out, HasSubstr("CN=KEK"));
  EXPECT_THAT(keysShown.out, HasSubstr("CN=db\n"));
  EXPECT_THAT(keysShown.out, HasSubstr("CN=db2"));
  EXPECT_EQ(Unmount(), 0);
}

// What the Linux efivarfs selftest checks: create, read back, size, a zero-size write deletes,
// invalid names are refused, a created file reads as empty, an unlinked open file reads nothing.
TEST_F(MountTest, EfivarfsSelftestBehaviours) {
  Mount();
  const std::string attrs = Attrs(7);
  const std::string file = std::string("test_create-") + kTestGuid;
  ASSERT_EQ(WriteVariable(file, attrs + Bytes({0}), O_WRONLY | O_CREAT | O_TRUNC), 0);
  struct stat st {};
  ASSERT_EQ(::stat(Path(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(ReadVariable(file), attrs + Bytes({0}));
  // Overwrite with O_TRUNC: the truncation empties nothing, the write replaces the data.
  ASSERT_EQ(WriteVariable(file, attrs + "abc", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(ReadVariable(file), attrs + "abc");
  // Attribute 0x40 appends, with or without O_APPEND.
  ASSERT_EQ(WriteVariable(file, Attrs(0x47) + "de", O_WRONLY | O_APPEND), 0);
  ASSERT_EQ(WriteVariable(file, Attrs(0x47) + "f", O_RDWR | O_CREAT | O_TRUNC), 0);
  EXPECT_EQ(ReadVariable(file), attrs + "abcdef");
  // The listing is GetNextVariableName's.
  std::vector<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(vars_)) listed.push_back(e.path().filename().string());
  EXPECT_THAT(listed, ::testing::Contains(file));

  // test_zero_size_delete
  ASSERT_EQ(WriteVariable(file, attrs, O_WRONLY | O_TRUNC), 0);
  EXPECT_FALSE(Exists(file));

  // test_invalid_filenames (and names whose UTF-8 has no exact UTF-16 form)
  const std::string guid = kTestGuid;
  for (const std::string& bad : {"-" + guid, guid, guid + guid, "foo-" + guid + "-123", "foo-" + guid.substr(1),
                                 "foo-" + guid.substr(0, 35) + "g", "a\xff-" + guid, "a\xc0\x80-" + guid,
                                 "a\xed\xa0\x80-" + guid}) {
    EXPECT_EQ(WriteVariable(bad, attrs + "x"), EINVAL) << bad;
    EXPECT_FALSE(Exists(bad)) << bad;
  }
  // test_valid_filenames, with names beyond ASCII
  for (const std::string& good : {"abc-" + guid, "abc-abc-" + guid, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80-" + guid}) {
    EXPECT_EQ(WriteVariable(good, attrs + "x"), 0) << good;
    EXPECT_EQ(ReadVariable(good), attrs + "x") << good;
    EXPECT_EQ(::unlink(Path(good).c_str()), 0) << good;
  }

  // create-read: a created file reads as empty, and is gone unless written.
  const std::string fresh = std::string("create_read-") + kTestGuid;
  int fd = ::open(Path(fresh).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, 4), 0);
  // No inode flags, on a created file as on a variable: the tools go on without the immutable flag.
  int flags = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), -1);
  EXPECT_EQ(errno, ENOTTY);
  ::close(fd);
  EXPECT_FALSE(Exists(fresh));
  fd = ::open(Path(std::string("SetupMode-") + kGlobalGuid).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), -1);
  EXPECT_EQ(errno, ENOTTY);
  ::close(fd);

  // open-unlink: reading an unlinked variable through an open descriptor gives nothing.
  ASSERT_EQ(WriteVariable(fresh, attrs + "data"), 0);
  fd = ::open(Path(fresh).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::unlink(Path(fresh).c_str()), 0);
  EXPECT_LE(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  EXPECT_FALSE(Exists(fresh));

  // statfs answers QueryVariableInfo: a write takes its room.
  struct statvfs before {}, after {};
  ASSERT_EQ(::statvfs(vars_.c_str(), &before), 0);
  ASSERT_EQ(WriteVariable(std::string("Room-") + kTestGuid, attrs + std::string(1000, 'r')), 0);
  ASSERT_EQ(::statvfs(vars_.c_str(), &after), 0);
  EXPECT_EQ(before.f_blocks, after.f_blocks);
  EXPECT_GT(before.f_blocks, 0u);
  EXPECT_LE(after.f_bfree + 1000, before.f_bfree);
  EXPECT_EQ(Unmount(), 0);
}

// Concurrent open/write/close of several variables and appends to one: every write lands.
TEST_F(MountTest, ConcurrentOpenWriteCloseLosesNothing) {
  Mount();
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  const std::string shared = std::string("Shared-") + kTestGuid;
  ASSERT_EQ(WriteVariable(shared, Attrs(7) + "S"), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (int r = 0; r < kRounds; ++r) {
        ok = ok && WriteVariable("Own" + std::to_string(w) + "-" + kTestGuid, Attrs(7) + std::to_string(r)) == 0;
        ok = ok && WriteVariable(shared, Attrs(0x47) + static_cast<char>('a' + w), O_WRONLY | O_APPEND) == 0;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Kill(SIGKILL);
  Reap();
  Mount();
  const std::optional<std::string> all = ReadVariable(shared);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u + 1 + kWriters * kRounds);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(std::count(all->begin(), all->end(), static_cast<char>('a' + w)), kRounds);
    EXPECT_EQ(ReadVariable("Own" + std::to_string(w) + "-" + kTestGuid), Attrs(7) + std::to_string(kRounds - 1));
  }
  EXPECT_EQ(Unmount(), 0);
}

// Each refused operation answers the errno efivarfs gives and leaves the image file as it was.
TEST_F(MountTest, RefusedOperationsAnswerTheirErrnoAndLeaveTheImageUnchanged) {
  Mount({"--store-size", "0x10000"});
  const std::string guid = kTestGuid;
  // Fill the store so that a large write cannot fit.
  for (int i = 0; i < 64 && WriteVariable("Fill" + std::to_string(i) + "-" + guid, Attrs(7) + std::string(3000, 'f')) == 0;) ++i;
  struct Case {
    const char* what;
    std::string file;
    std::string bytes;
    int flags;
    int expected;
  };
  const std::vector<Case> cases = {
      {"a write shorter than the attributes", "Short-" + guid, Bytes({7, 0, 0}), O_WRONLY | O_CREAT, EINVAL},
      {"the attributes alone for a new variable", "Empty-" + guid, Attrs(7), O_WRONLY | O_CREAT, EINVAL},
      {"a name without a GUID", "NoGuid-" + guid.substr(1), Attrs(7) + "x", O_WRONLY | O_CREAT, EINVAL},
      {"runtime access without boot-service access", "RtOnly-" + guid, Attrs(5) + "x", O_WRONLY | O_CREAT, EINVAL},
      {"a full store", "Large-" + guid, Attrs(7) + std::string(8000, 'L'), O_WRONLY | O_CREAT, ENOSPC},
      {"a key without a signature", std::string("PK-") + kGlobalGuid, Attrs(0x27) + std::string(64, 'k'),
       O_WRONLY | O_CREAT, EACCES},
      {"a setup-program variable after the pre-boot phase", "SecureBootSetup-7b59104a-c00d-4158-87ff-f04d6396a915",
       Attrs(7) + Bytes({1}), O_WRONLY | O_CREAT, EPERM},
  };
  for (const Case& c : cases) {
    const bool existed = Exists(c.file);
    const std::string image = simtest::ReadFileBytes(image_);
    EXPECT_EQ(WriteVariable(c.file, c.bytes, c.flags), c.expected) << c.what;
    EXPECT_EQ(Exists(c.file), existed) << c.what << ": no file left behind";
    EXPECT_EQ(simtest::ReadFileBytes(image_), image) << c.what << ": the image changed";
  }
  const std::string image = simtest::ReadFileBytes(image_);
  EXPECT_EQ(::unlink(Path("Missing-" + guid).c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::unlink(Path(std::string("PK-") + kGlobalGuid).c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  struct stat st {};
  EXPECT_EQ(::stat(Path("bad-name").c_str(), &st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(::truncate(Path("Fill0-" + guid).c_str(), 0), 0);
  EXPECT_EQ(ReadVariable("Fill0-" + guid)->size(), 3004u) << "truncation never empties a variable";
  EXPECT_EQ(simtest::ReadFileBytes(image_), image);
  EXPECT_EQ(Unmount(), 0);
}

// A power cut after the n-th flash operation of a workload, for every n the workload reaches: every
// operation then fails until the unmount, and the next mount reads every write that returned, the
// cut write old or new, and nothing else.
TEST_F(MountTest, PowerCutAtEveryFlashOperationLosesNothing) {
  const std::string guid = kTestGuid;
  const std::string a = "A-" + guid, b = "B-" + guid, c = "C-" + guid, n = "N-" + guid;
  Mount({"--store-size", "0x8000", "--banks", "2"});
  ASSERT_EQ(WriteVariable(a, Attrs(7) + "old-a"), 0);
  ASSERT_EQ(WriteVariable(b, Attrs(7) + "old-b"), 0);
  ASSERT_EQ(WriteVariable(c, Attrs(7) + "old-c"), 0);
  ASSERT_EQ(Unmount(), 0);
  const std::string base = simtest::ReadFileBytes(image_);

  struct Step {
    std::string file;
    std::string bytes;
    std::optional<std::string> after;  // the file's content once the step is done; nullopt: deleted
  };
  // Filler updates make the store reclaim into the other bank during the workload.
  std::vector<Step> steps = {
      {n, Attrs(7) + "new", Attrs(7) + "new"},
      {a, Attrs(7) + "new-a", Attrs(7) + "new-a"},
      {b, Attrs(0x47) + "+b", Attrs(7) + "old-b+b"},
      {c, Attrs(7), std::nullopt},
  };
  for (int i = 0; i < 6; ++i) {
    const std::string big = Attrs(7) + std::string(6000, static_cast<char>('0' + i));
    steps.push_back({"Big-" + guid, big, big});
  }
  steps.push_back({a, Attrs(7) + "last-a", Attrs(7) + "last-a"});

  bool workloadDone = false;
  // Cut 0: the power is off before the first flash operation, so the first write is a device error
  // that changes nothing.
  for (int cut = 0; !workloadDone; ++cut) {
    ASSERT_LT(cut, 200);
    simtest::WriteFileBytes(image_, base);
    Mount({"--store-size", "0x8000", "--banks", "2", "--cut-after", std::to_string(cut)});
    std::map<std::string, std::optional<std::string>> model = {
        {a, Attrs(7) + "old-a"}, {b, Attrs(7) + "old-b"}, {c, Attrs(7) + "old-c"}, {n, std::nullopt},
        {"Big-" + guid, std::nullopt}};
    std::optional<Step> interrupted;
    for (const Step& s : steps) {
      if (WriteVariable(s.file, s.bytes, O_WRONLY | O_CREAT) != 0) {
        interrupted = s;
        break;
      }
      model[s.file] = s.after;
    }
    if (interrupted) {
      EXPECT_EQ(WriteVariable(a, Attrs(7) + "after the cut"), EIO) << "cut " << cut;
      EXPECT_FALSE(ReadVariable(a).has_value()) << "cut " << cut;
    }
    // The mount ends with status 1 when the power was cut, also by the workload's last operation.
    const int status = Unmount();
    if (interrupted) {
      EXPECT_EQ(status, 1) << "cut " << cut;
    }
    if (cut == 0) {
      EXPECT_TRUE(interrupted && interrupted->file == n);
      EXPECT_EQ(simtest::ReadFileBytes(image_), base) << "a device error leaves the image as it was";
    }
    workloadDone = !interrupted && status == 0;
    Mount({"--store-size", "0x8000", "--banks", "2"});
    for (const auto& [file, expected] : model) {
      const std::optional<std::string> now = ReadVariable(file);
      if (interrupted && file == interrupted->file) {
        EXPECT_TRUE(now == expected || now == interrupted->after) << "cut " << cut << ": " << file << " neither old nor new";
      } else {
        EXPECT_EQ(now, expected) << "cut " << cut << ": " << file;
      }
    }
    ASSERT_EQ(WriteVariable("After-" + guid, Attrs(7) + "x"), 0) << "cut " << cut << ": the store takes a write";
    ASSERT_EQ(Unmount(), 0);
  }
}

// The mount holds its image for as long as it runs: a second mount and a set refuse at once. A file
// renamed over the image behind its back is noticed: from then on every operation answers EIO, so
// that no acknowledged write goes into the unlinked old file.
TEST_F(MountTest, OneWriterAtATimeAndAReplacedImageAnswersEio) {
  Mount();
  const std::string guid = kTestGuid;
  std::filesystem::create_directories(dir_ / "other");
  simtest::ProcessOutcome second = Run({"mount", "--image", image_, "--foreground", (dir_ / "other").string()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_THAT(second.err, HasSubstr("image '" + image_ + "' is in use"));
  simtest::ProcessOutcome set = Run({"set", "--image", image_, kTestGuid, "X", "--attrs", "7", "--hex", "01"});
  EXPECT_EQ(set.exitCode, 1);
  EXPECT_THAT(set.err, HasSubstr("is in use"));
  EXPECT_EQ(WriteVariable("Kept-" + guid, Attrs(7) + "a"), 0);

  const std::string copy = image_ + ".copy";
  std::filesystem::copy_file(image_, copy);
  std::filesystem::rename(copy, image_);
  EXPECT_EQ(WriteVariable("Lost-" + guid, Attrs(7) + "b"), EIO);
  EXPECT_FALSE(ReadVariable("Kept-" + guid).has_value());
  EXPECT_EQ(Unmount(), 1);
  EXPECT_THAT(ReadFile("mount.err"), HasSubstr("was replaced"));
  EXPECT_EQ(Run({"get", "--image", image_, kTestGuid, "Kept"}).out, "61\n");
}

// (Here for its mount namespace.) A write into a read-only folder names the folder, for an image that
// exists and for one that would be new; the image stays as it was.
TEST_F(MountTest, ReadOnlyFolderIsNamedWhenAnImageCannotBeWritten) {
  const std::filesystem::path folder = dir_ / "ro";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  const std::string image = (folder / "nv.img").string();
  ASSERT_EQ(Run({"set", "--image", image, kTestGuid, "A", "--attrs", "7", "--hex", "01"}).exitCode, 0);
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const std::string before = simtest::ReadFileBytes(image);
  for (const std::string& target : {image, (folder / "new.img").string()}) {
    simtest::ProcessOutcome o = Run({"set", "--image", target, kTestGuid, "B", "--attrs", "7", "--hex", "02"});
    EXPECT_EQ(o.exitCode, 1) << target;
    EXPECT_THAT(o.err, HasSubstr("the folder '" + folder.string() + "' is on a read-only file system")) << target;
  }
  EXPECT_EQ(simtest::ReadFileBytes(image), before);
  ::umount2(folder.c_str(), MNT_DETACH);
}

TEST_F(MountTest, DaemonServesUntilUnmountedAndSigtermEndsTheMountCleanly) {
  simtest::ProcessOutcome daemon = Run({"mount", "--image", image_, vars_.string()});
  ASSERT_EQ(daemon.exitCode, 0) << daemon.err;
  EXPECT_TRUE(Mounted());
  EXPECT_EQ(WriteVariable(std::string("Daemon-") + kTestGuid, Attrs(7) + "d"), 0);
  EXPECT_EQ(Shell("fusermount3 -u " + vars_.string()).exitCode, 0);
  EXPECT_FALSE(Mounted());

  Mount();
  EXPECT_EQ(ReadVariable(std::string("Daemon-") + kTestGuid), Attrs(7) + "d");
  EXPECT_EQ(WriteVariable(std::string("Term-") + kTestGuid, Attrs(7) + "t"), 0);
  Kill(SIGTERM);
  EXPECT_EQ(Reap(), 0);
  EXPECT_FALSE(Mounted());
  Mount();
  EXPECT_EQ(ReadVariable(std::string("Term-") + kTestGuid), Attrs(7) + "t");
  EXPECT_EQ(Unmount(), 0);
}

// The mount in the background holds its image (named relative to the folder it was started in) until
// it ends, and then removes the lock file, although it runs on in the root folder.
TEST_F(MountTest, DaemonHoldsItsImageAndReleasesItAtTheEnd) {
  const std::string lock = image_ + ".smmvar-lock";
  simtest::ProcessOutcome daemon =
      Shell("cd " + dir_.string() + " && " + SMMVAR_BINARY + " mount --image nv.img " + vars_.string());
  ASSERT_EQ(daemon.exitCode, 0) << daemon.out;
  ASSERT_TRUE(Mounted());
  simtest::ProcessOutcome set = Run({"set", "--image", image_, kTestGuid, "X", "--attrs", "7", "--hex", "01"});
  EXPECT_EQ(set.exitCode, 1);
  EXPECT_THAT(set.err, HasSubstr("is in use"));
  EXPECT_EQ(Shell("fusermount3 -u " + vars_.string()).exitCode, 0);
  for (int i = 0; i < 500 && std::filesystem::exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_EQ(Run({"set", "--image", image_, kTestGuid, "X", "--attrs", "7", "--hex", "01"}).exitCode, 0);
}

}  // namespace
