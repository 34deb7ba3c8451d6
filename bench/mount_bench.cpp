// What the efivarfs mount costs: a file read (open, read to the end, close) and a file write (open, one
// write of attributes and data, close) through `smmvar mount`, against the same requests sent directly
// through the communication buffer to a service booted the same way (OS phase, 100 variables of 100
// bytes in a 256 KiB store). Each FUSE benchmark also times the direct requests in the same run and
// reports them as `direct_us` and the ratio as `fuse_over_direct`. The mount needs root and /dev/fuse;
// without them only the direct benchmarks run. A write through the mount includes writing the flash
// operations into the image file and syncing it, which the direct write does not do; `file_sync_us`
// is what a small write and an fdatasync of a file beside the image cost alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/booted_platform.h"
#include "platform/peer_client.h"

namespace {

constexpr EFI_GUID kVendor = {0x5A3F1C20, 0x7B44, 0x4E0D, {0x9A, 0x61, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68}};
constexpr const char* kVendorText = "5a3f1c20-7b44-4e0d-9a61-13579bdf2468";
constexpr uint32_t kNv = 0x07;
constexpr size_t kVariables = 100;
constexpr size_t kDataSize = 100;
constexpr uint64_t kStoreSize = 0x40000;
constexpr long kFuseSuperMagic = 0x65735546;

std::u16string NameOf(size_t i) {
  const std::string n = "Var" + std::to_string(i);
  return std::u16string(n.begin(), n.end());
}
std::string FileOf(size_t i) { return "Var" + std::to_string(i) + "-" + kVendorText; }

std::vector<uint8_t> Data(uint8_t fill) { return std::vector<uint8_t>(kDataSize, fill); }
std::string FileBytes(uint8_t fill) {
  std::string bytes = {static_cast<char>(kNv), 0, 0, 0};
  bytes.append(kDataSize, static_cast<char>(fill));
  return bytes;
}

// The service as the mount runs it, in this process.
struct DirectService {
  std::unique_ptr<harness::BootedPlatform> booted;
  DirectService() {
    harness::BootOptions options;
    options.layout.storeSize = kStoreSize;
    booted = std::make_unique<harness::BootedPlatform>(harness::FormattedFlash(options.layout), options);
    if (EFI_ERROR(booted->Boot())) std::abort();
    sim::Platform& p = booted->platform();
    p.SignalSmmReadyToLock();
    p.SignalSmmReadyToBoot();
    p.SignalExitBootServices();
    if (booted->Client().EnterRuntime() != EFI_SUCCESS) std::abort();
    for (size_t i = 0; i < kVariables; ++i) {
      if (booted->Client().SetVariable(NameOf(i), kVendor, kNv, Data(0x5A)) != EFI_SUCCESS) std::abort();
    }
  }
  sim::PeerClient& client() { return booted->Client(); }
};

DirectService& Shared() {
  static DirectService service;
  return service;
}

void DirectRead(DirectService& s, size_t) {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  if (s.client().ReadVariable(NameOf(kVariables / 2), kVendor, &attributes, &data) != EFI_SUCCESS) std::abort();
}

void DirectWrite(DirectService& s, size_t i) {
  if (s.client().SetVariable(NameOf(kVariables / 2), kVendor, kNv, Data(i % 2 ? 0xA5 : 0x5A)) != EFI_SUCCESS) {
    std::abort();
  }
}

// Microseconds per call of f over `calls` calls on a fresh service, in the state the mounted one
// started in (after a run of writes every lookup walks more records, as the name index is off at
// runtime).
template <typename F>
double DirectMicroseconds(F f, size_t calls) {
  DirectService fresh;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls; ++i) f(fresh, i);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(calls);
}

// `smmvar mount --foreground` on a fresh image in a private mount namespace, with the same variables.
class Mounted {
 public:
  static Mounted& Get() {
    static Mounted m;
    return m;
  }
  const std::string& Error() const { return error_; }
  std::string Path(const std::string& file) const { return (dir_ / "vars" / file).string(); }

  ~Mounted() {
    if (pid_ > 0) {
      if (std::system(("fusermount3 -u " + (dir_ / "vars").string()).c_str()) != 0) ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  Mounted() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = "no private mount namespace";
      return;
    }
    char tmpl[] = "/tmp/smmvar_mount_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "vars");
    const std::string image = (dir_ / "nv.img").string(), vars = (dir_ / "vars").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(SMMVAR_BINARY, SMMVAR_BINARY, "mount", "--image", image.c_str(), "--store-size", "0x40000",
              "--foreground", vars.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      struct statfs st {};
      if (::statfs(vars.c_str(), &st) == 0 && st.f_type == kFuseSuperMagic) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < kVariables && error_.empty(); ++i) {
      if (!Write(FileOf(i), FileBytes(0x5A))) error_ = "smmvar mount did not serve " + vars;
    }
  }

 public:
  bool Write(const std::string& file, const std::string& bytes) const {
    const int fd = ::open(Path(file).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
  }
  // What a write of a record's bytes and an fdatasync of a file beside the image cost: the part of a
  // write through the mount that makes it durable.
  double SyncMicroseconds() const {
    const std::string path = (dir_ / "sync.probe").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return 0;
    const std::vector<uint8_t> bytes(128, 0x5A);
    constexpr int kSyncs = 50;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSyncs; ++i) {
      if (::pwrite(fd, bytes.data(), bytes.size(), i * 128) < 0 || ::fdatasync(fd) != 0) break;
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return us / kSyncs;
  }
  size_t Read(const std::string& file) const {
    const int fd = ::open(Path(file).c_str(), O_RDONLY);
    if (fd < 0) return 0;
    char buf[512];
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    return total;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  std::string error_;
};

void Report(benchmark::State& state, double fuseSeconds, double directUs) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["direct_us"] = directUs;
  state.counters["fuse_over_direct"] = fuseSeconds * 1e6 / static_cast<double>(state.iterations()) / directUs;
}

void BM_MountFileRead(benchmark::State& state) {
  const Mounted& m = Mounted::Get();
  if (!m.Error().empty()) return state.SkipWithError(m.Error().c_str());
  const std::string file = FileOf(kVariables / 2);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (m.Read(file) != 4 + kDataSize) return state.SkipWithError("a read through the mount failed");
  }
  const double fuse = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report(state, fuse, DirectMicroseconds(DirectRead, static_cast<size_t>(state.iterations())));
}

void BM_MountFileWrite(benchmark::State& state) {
  const Mounted& m = Mounted::Get();
  if (!m.Error().empty()) return state.SkipWithError(m.Error().c_str());
  const std::string file = FileOf(kVariables / 2);
  const std::string bytes[2] = {FileBytes(0x5A), FileBytes(0xA5)};
  size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!m.Write(file, bytes[++i % 2])) return state.SkipWithError("a write through the mount failed");
  }
  const double fuse = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report(state, fuse, DirectMicroseconds(DirectWrite, static_cast<size_t>(state.iterations())));
  state.counters["file_sync_us"] = m.SyncMicroseconds();
}

void BM_CommBufferRead(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) DirectRead(Shared(), i++);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CommBufferWrite(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) DirectWrite(Shared(), i++);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_CommBufferRead);
BENCHMARK(BM_CommBufferWrite);

// The mount benchmarks only where a FUSE mount can work.
[[maybe_unused]] const bool kMountBenchmarks = [] {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "mount benchmarks skipped: smmvar mount needs root and /dev/fuse\n");
    return false;
  }
  benchmark::RegisterBenchmark("BM_MountFileRead", BM_MountFileRead)->UseRealTime();
  benchmark::RegisterBenchmark("BM_MountFileWrite", BM_MountFileWrite)->UseRealTime();
  return true;
}();

}  // namespace
