// smmvar vm: the driver inside real firmware. Boots Debian's OVMF under QEMU with the image file as
// the flash of smmvar.efi (the driver and the on-firmware platform of firmware/ovmf, loaded from the
// UEFI Shell), then runs a UEFI Shell script or starts Debian's Linux kernel through its EFI stub
// with a small initramfs that runs a shell script against efivarfs and the usual clients.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <atomic>
#include <thread>

#include "common/crypto_service.h"
#include "firmware/ovmf/crypto_bridge.h"
#include "platform/crypto_service.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/image_file.h"
#include "smmvar/json_output.h"

#ifndef SMMVAR_EFI_PATH
#define SMMVAR_EFI_PATH ""
#endif

namespace smmvar {
namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "usage: smmvar vm --image FILE [--banks 1|2] [--store-size N] (--shell SCRIPT | --linux SCRIPT)\n"
    "                 [--keep DIR] [--timeout S] [--json] [--disk FILE] [--efi FILE]\n"
    "                 [--power-cut-on TEXT] [--file FILE]... [--kernel FILE]\n"
    "\n"
    "Boots Debian's OVMF under QEMU (KVM where it works, TCG otherwise; the command says which) with\n"
    "FILE as the flash of the variable service: the file backs a shared-memory PCI device\n"
    "(ivshmem-plain), so every program and erase reaches it as it happens, and a VM killed in the\n"
    "middle of a write leaves it as a power cut leaves a flash part. The UEFI Shell loads smmvar.efi\n"
    "(the driver as a UEFI runtime driver with its own SMM environment; the four variable services of\n"
    "the runtime table become requests through the communication buffer), then\n"
    "  --shell SCRIPT  runs SCRIPT's lines as Shell commands (setvar, dmpstore, bcfg ...), then leaves\n"
    "                  the Shell, so that OVMF's boot manager runs on the service too;\n"
    "  --linux SCRIPT  starts Debian's Linux kernel through its EFI stub with a small initramfs\n"
    "                  (busybox, efivarfs mounted at /sys/firmware/efi/efivars, efivar, efibootmgr,\n"
    "                  mokutil, chattr) whose /init runs SCRIPT's lines with sh, then powers off.\n"
    "The VM's console is printed as it comes (ANSI codes removed). FILE keeps what the firmware and\n"
    "the OS wrote; a missing FILE is created as an erased flash part with a formatted store. The file\n"
    "size must be a power of two (a PCI memory BAR), at least --banks times --store-size.\n"
    "\n"
    "options:\n"
    "  --image FILE      the NVRAM image: the flash of the service\n"
    "  --banks 1|2       2: the main bank at offset 0 and the backup bank right after it\n"
    "  --store-size N    bytes of one bank (default: the firmware volume's length, else the file size\n"
    "                    divided by the banks; a new file gets 0x40000)\n"
    "  --keep DIR        keep the ESP, the initramfs, the OVMF variables and the logs in DIR\n"
    "  --timeout S       seconds the VM may run (default 120)\n"
    "  --disk FILE       attach FILE as a second virtio disk (/dev/vdb in Linux)\n"
    "  --efi FILE        the smmvar.efi to load (default: $SMMVAR_EFI, else the one installed in\n"
    "                    share/smmvar/ beside bin/smmvar, else the one the build made)\n"
    "  --file FILE       copy FILE to the ESP's root (fs0:\\NAME in the Shell) and, with --linux, to\n"
    "                    /root of the initramfs, where the script runs (repeatable)\n"
    "  --kernel FILE     with --linux: this kernel image instead of the newest /boot/vmlinuz-* (its\n"
    "                    modules must be those of the newest installed kernel); e.g. one signed with\n"
    "                    sbsign for a Secure Boot that OVMF enforces from the service's variables\n"
    "  --power-cut-on TEXT  kill the VM at once (SIGKILL: a power cut) when TEXT appears on its\n"
    "                    console; the run then counts as done, and FILE holds what the flash held\n"
    "  --json            one JSON object at the end: \"accelerator\", \"script\", \"scriptRan\",\n"
    "                    \"scriptStatus\", \"seconds\", \"image\", \"reason\"; the console goes to stderr\n"
    "\n"
    "The VM's SMM environment has a crypto service: a bridge that runs its requests on the host with\n"
    "the simulated platform's (OpenSSL), so that signed writes (Secure Boot enrolment) work in the VM.\n"
    "\n"
    "Exit status 0 when the script ran and the VM ended with the flash in FILE; 1 with the reason\n"
    "otherwise (timeout, QEMU error, a missing package); 2 for a usage error. $SMMVAR_VM_ACCEL=tcg or\n"
    "kvm chooses the accelerator.\n";

constexpr const char* kScriptEnd = "SMMVAR-VM-SCRIPT-END";
constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char* kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
constexpr const char* kQemu = "qemu-system-x86_64";
constexpr uint64_t kEspBytes = 64ull << 20;

// Where the command's output goes: the console as it comes, the words about the run.
FILE* gOut = stdout;

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && Executable(dir + "/" + name)) return dir + "/" + name;
  }
  for (const char* d : {"/usr/sbin", "/sbin"}) {
    if (Executable(std::string(d) + "/" + name)) return std::string(d) + "/" + name;
  }
  return std::nullopt;
}

std::string NeedProgram(const std::string& name, const std::string& package) {
  std::optional<std::string> p = FindProgram(name);
  if (!p) throw CommandError{"missing package: " + package + " (no '" + name + "'; apt-get install " + package + ")"};
  return *p;
}

VOID NeedFile(const std::string& path, const std::string& package) {
  if (access(path.c_str(), R_OK) != 0) {
    throw CommandError{"missing package: " + package + " (no " + path + "; apt-get install " + package + ")"};
  }
}

// Runs argv, waits; its exit status (-1 when it could not start). Output goes to the log.
int RunProgram(const std::vector<std::string>& argv, const std::string& log, std::string* output = nullptr) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd >= 0) dup2(nullFd, 0);
    if (output != nullptr) {
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
    } else if (logFd >= 0) {
      dup2(logFd, 1);
    }
    if (logFd >= 0) dup2(logFd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (output != nullptr) {
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

VOID Run(const std::vector<std::string>& argv, const std::string& log, const std::string& what) {
  if (RunProgram(argv, log) != 0) throw CommandError{what + " failed (see " + log + ")"};
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError{"cannot read '" + path + "'"};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

VOID WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw CommandError{"cannot write '" + path + "'"};
}

// ---- The initramfs: a newc cpio archive ----------------------------------------------------------

class Cpio {
 public:
  VOID Directory(const std::string& path) {
    if (path.empty() || !dirs_.insert(path).second) return;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) Directory(path.substr(0, slash));
    Entry(path, 040755, "");
  }
  VOID File(const std::string& path, const std::string& bytes, unsigned mode = 0100755) {
    if (!files_.insert(path).second) return;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) Directory(path.substr(0, slash));
    Entry(path, mode, bytes);
  }
  VOID Symlink(const std::string& path, const std::string& target) {
    if (!files_.insert(path).second) return;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) Directory(path.substr(0, slash));
    Entry(path, 0120777, target);
  }
  std::string Finish() {
    Entry("TRAILER!!!", 0, "");
    return std::move(out_);
  }

 private:
  VOID Entry(const std::string& name, unsigned mode, const std::string& data) {
    char head[111];
    std::snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ++inode_, mode, 0u,
                  0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                  static_cast<unsigned>(name.size() + 1), 0u);
    out_.append(head, 110);
    out_.append(name);
    out_.push_back('\0');
    Pad();
    out_.append(data);
    Pad();
  }
  VOID Pad() {
    while (out_.size() % 4 != 0) out_.push_back('\0');
  }
  std::string out_;
  unsigned inode_ = 0;
  std::set<std::string> dirs_;
  std::set<std::string> files_;
};

// The shared libraries a program needs, as ldd names them (the loader included).
std::vector<std::string> LibrariesOf(const std::string& program, const std::string& log) {
  std::string text;
  RunProgram({"ldd", program}, log, &text);
  std::vector<std::string> libraries;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find("=> ");
    std::string path;
    if (at != std::string::npos) {
      path = line.substr(at + 3);
    } else {
      size_t start = line.find_first_not_of(" \t");
      if (start != std::string::npos && line[start] == '/') path = line.substr(start);
    }
    path = path.substr(0, path.find(" ("));
    if (!path.empty() && path[0] == '/') libraries.push_back(path);
  }
  return libraries;
}

std::string NewestKernel() {
  std::vector<std::string> kernels;
  if (DIR* dir = opendir("/boot")) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.rfind("vmlinuz-", 0) == 0) kernels.push_back(name.substr(8));
    }
    closedir(dir);
  }
  if (kernels.empty()) throw CommandError{"missing package: linux-image-amd64 (no /boot/vmlinuz-*)"};
  std::sort(kernels.begin(), kernels.end());
  return kernels.back();
}

// Modules in load order: each one's dependencies (modules.dep) first.
VOID AddModule(const std::string& name, const std::map<std::string, std::vector<std::string>>& deps,
               std::vector<std::string>& order) {
  if (std::find(order.begin(), order.end(), name) != order.end()) return;
  auto it = deps.find(name);
  if (it == deps.end()) throw CommandError{"the kernel has no module " + name};
  for (const std::string& d : it->second) AddModule(d, deps, order);
  order.push_back(name);
}

std::string BuildInitramfs(const std::string& kernel, const std::string& script, const std::vector<std::string>& extra,
                           const std::string& log) {
  const std::string busybox = "/bin/busybox";
  NeedFile(busybox, "busybox-static");
  std::string fileOut;
  RunProgram({"file", "-L", busybox}, log, &fileOut);
  Cpio cpio;
  for (const char* d : {"/proc", "/sys", "/dev", "/tmp", "/run", "/mnt", "/sbin", "/usr/bin", "/usr/sbin", "/root"}) {
    cpio.Directory(d + 1);
  }
  cpio.File("bin/busybox", ReadText(busybox));
  for (const char* tool : {"sh", "mount", "insmod", "mkdir"}) cpio.Symlink(std::string("bin/") + tool, "busybox");

  const std::vector<std::pair<std::string, std::string>> clients = {
      {"efivar", "efivar"}, {"efibootmgr", "efibootmgr"}, {"mokutil", "mokutil"}, {"chattr", "e2fsprogs"}};
  std::vector<std::pair<std::string, std::string>> programs = clients;
  if (FindProgram("efi-updatevar")) programs.push_back({"efi-updatevar", "efitools"});
  for (const auto& [program, package] : programs) {
    const std::string path = NeedProgram(program, package);
    cpio.File("usr/bin/" + program, ReadText(path));
    for (const std::string& lib : LibrariesOf(path, log)) {
      cpio.File(lib.substr(1), ReadText(fs::canonical(lib).string()), 0100755);
    }
  }

  const std::string modules = "/lib/modules/" + kernel;
  std::map<std::string, std::vector<std::string>> deps;
  std::map<std::string, std::string> pathOf;
  std::stringstream depLines(ReadText(modules + "/modules.dep"));
  std::string line;
  auto nameOf = [](const std::string& p) {
    std::string base = p.substr(p.rfind('/') + 1);
    return base.substr(0, base.find(".ko"));
  };
  while (std::getline(depLines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string module = line.substr(0, colon);
    std::vector<std::string> needs;
    std::stringstream rest(line.substr(colon + 1));
    std::string d;
    while (rest >> d) needs.push_back(nameOf(d));
    deps[nameOf(module)] = needs;
    pathOf[nameOf(module)] = module;
  }
  std::vector<std::string> order;
  for (const char* m : {"efivarfs", "virtio_pci", "virtio_blk"}) AddModule(m, deps, order);
  std::string load;
  for (const std::string& m : order) {
    const std::string& p = pathOf[m];
    if (p.size() < 3 || p.substr(p.size() - 3) != ".ko") throw CommandError{"module " + p + " is compressed"};
    cpio.File("lib/modules/" + m + ".ko", ReadText(modules + "/" + p), 0100644);
    load += "insmod /lib/modules/" + m + ".ko\n";
  }

  const std::string init =
      "#!/bin/sh\n"
      "/bin/busybox --install -s /bin\n"
      "export PATH=/usr/bin:/usr/sbin:/bin:/sbin HOME=/root\n"
      "mount -t proc proc /proc\n"
      "mount -t sysfs sysfs /sys\n"
      "mount -t devtmpfs devtmpfs /dev\n"
      "mount -t tmpfs tmpfs /tmp\n" +
      load +
      "mount -t efivarfs efivarfs /sys/firmware/efi/efivars\n"
      "sleep 0.2\n"
      "echo SMMVAR-VM-SCRIPT-START\n"
      "cd /root\n"
      "sh /script.sh </dev/null 2>&1\n"
      "echo \"" + std::string(kScriptEnd) + " status=$?\"\n"
      "sync\n"
      "poweroff -f\n";
  cpio.File("init", init);
  cpio.File("script.sh", script, 0100644);
  for (const std::string& f : extra) cpio.File("root/" + fs::path(f).filename().string(), ReadText(f), 0100644);
  return cpio.Finish();
}

// ---- The accelerator ----------------------------------------------------------------------------

struct Accelerator {
  std::string name;  // "kvm" or "tcg"
  std::string why;
};

Accelerator ChooseAccelerator() {
  if (const char* forced = std::getenv("SMMVAR_VM_ACCEL")) {
    const std::string f = forced;
    if (f == "kvm" || f == "tcg") return {f, "chosen by SMMVAR_VM_ACCEL"};
  }
  if (access("/dev/kvm", R_OK | W_OK) != 0) return {"tcg", "no usable /dev/kvm"};
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) {
      std::stringstream words(line);
      std::string w;
      while (words >> w) {
        if (w == "vmx" || w == "svm") return {"kvm", "/dev/kvm with hardware virtualisation"};
      }
      break;
    }
  }
  return {"tcg", "/dev/kvm is there but the processor shows neither VMX nor SVM"};
}

// ---- The console ---------------------------------------------------------------------------------

// Removes ANSI escape sequences and carriage returns, across chunk boundaries.
class ConsoleFilter {
 public:
  std::string Feed(const char* data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (state_ == 0) {
        if (c == '\x1b') {
          state_ = 1;
        } else if (c != '\r' && c != '\0') {
          out.push_back(c);
        }
      } else if (state_ == 1) {
        state_ = c == '[' ? 2 : 0;
      } else if ((c >= '@' && c <= '~')) {
        state_ = 0;
      }
    }
    return out;
  }

 private:
  int state_ = 0;
};

struct VmResult {
  bool scriptRan = false;
  int scriptStatus = -1;
  bool timedOut = false;
  bool powerCut = false;
  int qemuStatus = -1;
  std::string reason;
  double seconds = 0;
};

VmResult RunQemu(const std::vector<std::string>& argv, bool shell, double timeout, const std::string& cutOn,
                 const std::string& consoleLog, const std::string& qemuLog) {
  VmResult result;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw CommandError{"cannot make pipes for QEMU"};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw CommandError{"cannot start QEMU"};
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int errFd = open(qemuLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errFd >= 0) dup2(errFd, 2);
    close(in[1]);
    close(out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::ofstream log(consoleLog, std::ios::binary | std::ios::trunc);
  ConsoleFilter filter;
  std::string seen;  // the console text so far, for the markers
  bool countdownSkipped = false;
  std::optional<std::chrono::steady_clock::time_point> endAt;
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  bool open = true;
  while (open) {
    if (elapsed() > timeout) {
      result.timedOut = true;
      break;
    }
    if (endAt && std::chrono::steady_clock::now() >= *endAt) break;
    pollfd p = {out[0], POLLIN, 0};
    int ready = poll(&p, 1, 200);
    if (!countdownSkipped) {
      // The Shell waits 5 seconds before startup.nsh unless a key comes; a carriage return skips it.
      if (write(in[1], "\r", 1) < 0) {
      }
    }
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      open = false;
      break;
    }
    log.write(buffer, n);
    log.flush();
    const std::string text = filter.Feed(buffer, static_cast<size_t>(n));
    std::fwrite(text.data(), 1, text.size(), gOut);
    std::fflush(gOut);
    seen += text;
    if (!cutOn.empty() && seen.find(cutOn) != std::string::npos) {
      kill(pid, SIGKILL);  // no chance to finish anything: the power is gone
      result.powerCut = true;
      break;
    }
    if (!countdownSkipped && (seen.find("Shell>") != std::string::npos || seen.find(":\\>") != std::string::npos)) {
      countdownSkipped = true;
    }
    if (seen.find("smmvar.efi' error") != std::string::npos || seen.find("smmvar: start failed") != std::string::npos ||
        seen.find("is not recognized as an internal or external command") != std::string::npos) {
      result.reason = "smmvar.efi did not start (see the console)";
      break;
    }
    const size_t end = seen.find(kScriptEnd);
    if (end != std::string::npos && !result.scriptRan) {
      const size_t line = seen.find('\n', end);
      if (line != std::string::npos) {
        result.scriptRan = true;
        const std::string rest = seen.substr(end, line - end);
        const size_t status = rest.find("status=");
        if (status != std::string::npos) result.scriptStatus = std::atoi(rest.c_str() + status + 7);
      }
    }
    // After a Shell script the boot manager runs on the service (it writes its boot options) and then
    // waits in its menu: the run ends a moment after it starts the menu.
    if (shell && result.scriptRan && !endAt) {
      const size_t marker = seen.rfind(kScriptEnd);
      if (seen.find("starting Boot", marker == std::string::npos ? 0 : marker) != std::string::npos) {
        endAt = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      }
    }
  }
  close(in[1]);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    result.qemuStatus = 0;
  } else {
    result.qemuStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  result.seconds = elapsed();
  return result;
}

// ---- The crypto bridge ---------------------------------------------------------------------------

constexpr uint64_t kCryptoBridgeBytes = 1ull << 20;

// Answers the VM's crypto requests (firmware/ovmf/crypto_bridge.h) with the simulated platform's
// crypto service, from a thread that watches the exchange area while the VM runs.
class CryptoBridgeHost {
 public:
  explicit CryptoBridgeHost(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(kCryptoBridgeBytes)) != 0) {
      throw CommandError{"cannot make the crypto bridge file '" + path + "'"};
    }
    void* m = mmap(nullptr, kCryptoBridgeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) throw CommandError{"cannot map the crypto bridge file"};
    area_ = static_cast<uint8_t*>(m);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CryptoBridgeHost() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (area_ != nullptr) munmap(area_, kCryptoBridgeBytes);
    if (fd_ >= 0) close(fd_);
  }
  CryptoBridgeHost(const CryptoBridgeHost&) = delete;
  CryptoBridgeHost& operator=(const CryptoBridgeHost&) = delete;

 private:
  CryptoBridgeHeader* Header() { return reinterpret_cast<CryptoBridgeHeader*>(area_); }

  // A copy of an input blob (the VM may change the area while the host works).
  bool Blob(const CryptoBridgeBlob& b, std::vector<uint8_t>* out) {
    if (b.offset > kCryptoBridgeBytes || b.length > kCryptoBridgeBytes - b.offset) return false;
    out->assign(area_ + b.offset, area_ + b.offset + b.length);
    return true;
  }

  bool PutOut(const uint8_t* data, uint64_t length) {
    if (length > kCryptoBridgeBytes - CRYPTO_BRIDGE_DATA_OFFSET) return false;
    if (length != 0) std::memcpy(area_ + CRYPTO_BRIDGE_DATA_OFFSET, data, length);
    Header()->out = {CRYPTO_BRIDGE_DATA_OFFSET, length};
    return true;
  }

  EFI_STATUS Handle() {
    CryptoBridgeHeader h;
    std::memcpy(&h, area_, sizeof h);
    CRYPTO_SERVICE_PROTOCOL* service = crypto_.Protocol();
    std::vector<uint8_t> a, b, c;
    if (!Blob(h.in[0], &a) || !Blob(h.in[1], &b) || !Blob(h.in[2], &c)) return EFI_INVALID_PARAMETER;
    switch (h.operation) {
      case CRYPTO_BRIDGE_RSA: {
        CRYPTO_DESCRIPTOR key = {h.guids[0], static_cast<UINT32>(h.scalars[0]), 0, a.data()};
        CRYPTO_DESCRIPTOR hash = {h.guids[1], static_cast<UINT32>(h.scalars[1]), 0, b.data()};
        return service->VerifyRsaSignature(service, &key, &hash, c.data(), c.size(), static_cast<UINT32>(h.scalars[2]));
      }
      case CRYPTO_BRIDGE_PKCS7: {
        UINT8* data = h.scalars[2] != 0 ? c.data() : nullptr;
        UINT64 length = h.scalars[2] != 0 ? c.size() : h.scalars[3];
        const EFI_STATUS s = service->Pkcs7Operation(service, a.empty() ? nullptr : a.data(), a.size(),
                                                     b.empty() ? nullptr : b.data(), b.size(), &data, &length,
                                                     static_cast<UINT8>(h.scalars[0]), static_cast<UINT32>(h.scalars[1]));
        if (data != nullptr && data != c.data() && !PutOut(data, length)) return EFI_OUT_OF_RESOURCES;
        if (data == c.data() && !PutOut(c.data(), length)) return EFI_OUT_OF_RESOURCES;
        return s;
      }
      case CRYPTO_BRIDGE_HASH: {
        const UINT8* parts[] = {a.data()};
        const UINT64 lengths[] = {a.size()};
        UINT8 digest[MAX_DIGEST_SIZE] = {};
        const EFI_STATUS s = service->HashParts(service, &h.guids[0], 1, parts, lengths, digest);
        const uint64_t size = CompareGuid(&h.guids[0], &gHashAlgorithmSha512Guid)   ? 64
                              : CompareGuid(&h.guids[0], &gHashAlgorithmSha384Guid) ? 48
                                                                                    : 32;
        if (!EFI_ERROR(s)) PutOut(digest, size);
        return s;
      }
      default:
        return EFI_UNSUPPORTED;
    }
  }

  void Serve() {
    while (!stop_) {
      auto* state = reinterpret_cast<volatile uint32_t*>(area_);
      if (__atomic_load_n(state, __ATOMIC_SEQ_CST) == CRYPTO_BRIDGE_REQUEST) {
        const EFI_STATUS s = Handle();
        Header()->status = s;
        __atomic_store_n(state, CRYPTO_BRIDGE_DONE, __ATOMIC_SEQ_CST);
      } else {
        usleep(50);
      }
    }
  }

  int fd_ = -1;
  uint8_t* area_ = nullptr;
  sim::CryptoService crypto_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- The command ---------------------------------------------------------------------------------

// $SMMVAR_EFI, else the one installed beside this binary (<prefix>/share/smmvar/smmvar.efi for
// <prefix>/bin/smmvar: it matches the installed tool), else the one the build made.
std::string DefaultEfi() {
  if (const char* e = std::getenv("SMMVAR_EFI")) return e;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path installed = self.parent_path().parent_path() / "share" / "smmvar" / "smmvar.efi";
    if (access(installed.c_str(), R_OK) == 0) return installed.string();
  }
  return SMMVAR_EFI_PATH;
}

bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

int RunVm(const std::vector<std::string>& argv) {
  std::set<std::string> valueOptions = ImageValueOptions();
  valueOptions.insert({kBanksOption, "shell", "linux", "keep", "timeout", "disk", "efi", "power-cut-on", "kernel"});
  Args a(argv, valueOptions, {"json"}, {"file"});
  a.Positional(0);
  const std::vector<std::string> extraFiles = a.Values("file");
  for (const std::string& f : extraFiles) {
    if (access(f.c_str(), R_OK) != 0) throw CommandError{"cannot read '" + f + "'"};
  }
  const bool json = a.Flag("json");
  gOut = json ? stderr : stdout;
  const std::optional<std::string> shellScript = a.Value("shell");
  const std::optional<std::string> linuxScript = a.Value("linux");
  if (shellScript.has_value() == linuxScript.has_value()) throw UsageError{"give one of --shell SCRIPT and --linux SCRIPT"};
  const bool shell = shellScript.has_value();
  const double timeout = static_cast<double>(a.Number("timeout").value_or(120));
  if (timeout <= 0) throw UsageError{"--timeout must be at least 1"};
  ImageOptions options = ImageOptionsFrom(a);
  // --banks 0 (not given): the layout the file holds, one bank for a new file.
  if (options.banks > 2) throw UsageError{"--banks must be 1 or 2"};

  const std::string script = ReadText(shell ? *shellScript : *linuxScript);
  const std::string efi = a.Value("efi").value_or(DefaultEfi());
  if (efi.empty() || access(efi.c_str(), R_OK) != 0) {
    throw CommandError{"no smmvar.efi" + (efi.empty() ? std::string() : " at '" + efi + "'") +
                       " (build it: cmake --preset uefi && cmake --build --preset uefi, or give --efi)"};
  }
  const std::string qemu = NeedProgram(kQemu, "qemu-system-x86");
  NeedFile(kOvmfCode, "ovmf");
  NeedFile(kOvmfVars, "ovmf");
  const std::string mkfs = NeedProgram("mkfs.vfat", "dosfstools");
  const std::string mcopy = NeedProgram("mcopy", "mtools");

  // The image: created when missing, and checked to fit a memory BAR.
  // QEMU writes the image as its flash: no other command may write it meanwhile.
  const ImageLock lock = ImageLock::Acquire(options.path);
  ImageFile image = ImageFile::OpenOrCreate(options, kDefaultStoreSize);
  if (image.Created()) image.Save();
  options.banks = static_cast<uint32_t>(image.BankCount());
  const uint64_t storeSize = image.Bank(0).size;
  const uint64_t fileSize = image.Bytes().size();
  if (!PowerOfTwo(fileSize) || fileSize < 4096) {
    throw CommandError{"image '" + options.path + "': " + std::to_string(fileSize) +
                       " bytes is not a power of two (the flash is a PCI memory BAR)"};
  }
  if (storeSize % 4096 != 0 || storeSize * options.banks > fileSize) {
    throw CommandError{"image '" + options.path + "': " + std::to_string(options.banks) + " bank(s) of " +
                       std::to_string(storeSize) + " bytes do not fit the file in whole 4 KiB blocks"};
  }

  // The work folder.
  const std::optional<std::string> keep = a.Value("keep");
  std::string dir;
  if (keep) {
    fs::create_directories(*keep);
    dir = fs::absolute(*keep).string();
  } else {
    char tmpl[] = "/tmp/smmvar-vm-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw CommandError{"cannot make a work folder"};
    dir = tmpl;
  }
  struct Cleanup {
    std::string dir;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } cleanup{dir, keep.has_value()};
  const std::string log = dir + "/build.log";

  std::string startup = "fs0:\nload smmvar.efi\n";
  std::string kernel;
  if (shell) {
    startup += script;
    if (!startup.empty() && startup.back() != '\n') startup += "\n";
    // "^" escapes the next character: the command line the Shell shows does not read as the marker.
    std::string marker = kScriptEnd;
    marker.insert(marker.size() - 1, "^");
    startup += "echo " + marker + "\nexit\n";
  } else {
    kernel = NewestKernel();
    NeedFile("/boot/vmlinuz-" + kernel, "linux-image-amd64");
    const std::string image = a.Value("kernel").value_or("/boot/vmlinuz-" + kernel);
    if (access(image.c_str(), R_OK) != 0) throw CommandError{"cannot read the kernel '" + image + "'"};
    fs::copy_file(image, dir + "/vmlinuz.efi", fs::copy_options::overwrite_existing);
    WriteText(dir + "/initrd.img", BuildInitramfs(kernel, script, extraFiles, log));
    startup += "vmlinuz.efi initrd=\\initrd.img console=ttyS0 panic=-1 loglevel=4\n";
  }
  WriteText(dir + "/startup.nsh", startup);
  fs::copy_file(efi, dir + "/smmvar.efi", fs::copy_options::overwrite_existing);
  const std::string esp = dir + "/esp.img";
  {
    std::error_code ec;
    fs::remove(esp, ec);
    std::ofstream(esp, std::ios::binary).close();
    fs::resize_file(esp, kEspBytes);
  }
  Run({mkfs, "-n", "SMMVAR", esp}, log, "making the ESP (mkfs.vfat)");
  std::vector<std::string> copy = {mcopy, "-o", "-i", esp, dir + "/startup.nsh", dir + "/smmvar.efi"};
  if (!shell) {
    copy.push_back(dir + "/vmlinuz.efi");
    copy.push_back(dir + "/initrd.img");
  }
  for (const std::string& f : extraFiles) copy.push_back(f);
  copy.push_back("::");
  Run(copy, log, "copying to the ESP (mcopy)");
  fs::copy_file(kOvmfVars, dir + "/OVMF_VARS.fd", fs::copy_options::overwrite_existing);

  const Accelerator accel = ChooseAccelerator();
  std::fprintf(gOut, "smmvar vm: accelerator %s (%s); driver %s\n", accel.name.c_str(), accel.why.c_str(), efi.c_str());
  std::fflush(gOut);
  const std::string imagePath = fs::absolute(options.path).string();
  std::vector<std::string> q = {
      qemu, "-machine", "q35,accel=" + accel.name, "-m", "768", "-display", "none", "-serial", "stdio",
      "-monitor", "none", "-net", "none", "-no-reboot",
      "-drive", std::string("if=pflash,format=raw,readonly=on,file=") + kOvmfCode,
      "-drive", "if=pflash,format=raw,file=" + dir + "/OVMF_VARS.fd",
      "-drive", "if=none,id=esp,format=raw,file=" + esp, "-device", "virtio-blk-pci,drive=esp",
      "-object", "memory-backend-file,id=nvflash,share=on,mem-path=" + imagePath + ",size=" + std::to_string(fileSize),
      "-device", "ivshmem-plain,memdev=nvflash,addr=0x10",
      "-object", "memory-backend-file,id=crypto,share=on,mem-path=" + dir + "/crypto.bin,size=" +
                     std::to_string(kCryptoBridgeBytes),
      "-device", "ivshmem-plain,memdev=crypto,addr=0x11",
      "-fw_cfg", "name=opt/smmvar/layout,string=" + std::to_string(options.banks) + ":" + std::to_string(storeSize) +
                     ":" + std::to_string(fileSize) + ":" + std::to_string(kCryptoBridgeBytes),
      "-debugcon", "file:" + dir + "/debug.log", "-global", "isa-debugcon.iobase=0x402"};
  if (accel.name == "kvm") q.insert(q.begin() + 3, {"-cpu", "host"});
  if (const std::optional<std::string> disk = a.Value("disk")) {
    q.insert(q.end(), {"-drive", "if=none,id=disk,format=raw,file=" + fs::absolute(*disk).string(), "-device",
                       "virtio-blk-pci,drive=disk"});
  }
  const std::string cutOn = a.Value("power-cut-on").value_or("");
  CryptoBridgeHost cryptoBridge(dir + "/crypto.bin");
  VmResult r = RunQemu(q, shell, timeout, cutOn, dir + "/console.log", dir + "/qemu.log");

  std::string reason = r.reason;  // the driver did not start
  if (!reason.empty()) {
    // said below
  } else if (r.powerCut) {
    std::fprintf(gOut, "\nsmmvar vm: power cut: the VM was killed when \"%s\" appeared\n", cutOn.c_str());
  } else if (r.timedOut) {
    reason = "timeout after " + std::to_string(static_cast<int>(timeout)) + " s";
  } else if (r.qemuStatus != 0) {
    std::string err;
    try {
      err = ReadText(dir + "/qemu.log");
    } catch (const CommandError&) {
    }
    reason = "QEMU failed (status " + std::to_string(r.qemuStatus) + ")" + (err.empty() ? "" : ": " + err);
  } else if (!r.scriptRan) {
    reason = "the VM ended before the script ran to its end";
  }
  if (!reason.empty()) {
    std::fprintf(gOut, "\nsmmvar vm: %s\n", reason.c_str());
  } else if (!r.powerCut) {
    const std::string status = r.scriptStatus >= 0 ? " (exit status " + std::to_string(r.scriptStatus) + ")" : "";
    std::fprintf(gOut, "\nsmmvar vm: the script ran%s in %.1f s; the flash is in %s\n", status.c_str(), r.seconds,
                 options.path.c_str());
  }
  if (keep) std::fprintf(gOut, "smmvar vm: ESP, initramfs and logs kept in %s\n", dir.c_str());
  std::fflush(gOut);
  if (json) {
    PrintJson({{"accelerator", accel.name},
               {"script", shell ? "shell" : "linux"},
               {"scriptRan", r.scriptRan},
               {"scriptStatus", r.scriptStatus},
               {"powerCut", r.powerCut},
               {"seconds", r.seconds},
               {"image", options.path},
               {"reason", reason}});
  }
  return reason.empty() ? kExitOk : kExitError;
}

}  // namespace

Command VmCommand() { return {"vm", nullptr, "boot OVMF under QEMU with the driver on an image", kUsage, RunVm}; }

}  // namespace smmvar
