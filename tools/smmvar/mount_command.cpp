// smmvar mount: the firmware booted once on an image and brought to the OS phase, its variables
// served as a FUSE file system that behaves as Linux efivarfs does, so that efivar, efibootmgr,
// mokutil and efi-updatevar work on it unchanged. Every file operation is a request of the peer
// through the communication buffer (EfivarfsBridge); every flash operation of the service is written
// into the image file as it happens, and each write is synced before its system call returns.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "smmvar/boot_switches.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/efivarfs_bridge.h"
#include "smmvar/firmware_options.h"
#include "smmvar/image_file.h"
#include "smmvar/pre_smm_inputs.h"
#include "smmvar/tool_platform.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

constexpr const char* kForeground = "foreground";
constexpr const char* kCutAfter = "cut-after";

const std::string kUsage = std::string(
    "usage: smmvar mount --image FILE [--banks 1|2] [--store-size N] [--format] [--foreground]\n"
    "                    [--cut-after N] [--mode M] [--defaults FILE] [--pei-var GUID:NAME:HEX]...\n"
    "                    [--store-hob FILE] [--cmos I=V,...] [--no-crypto] [--ready-to-boot]\n"
    "                    [--setup-defaults] [--override ITEM=HEX]... DIR\n\n"
    "Boots the firmware on the image once (see smmvar boot), brings it to the OS phase (SMM ready-to-lock,\n"
    "ready-to-boot, exit boot services, the peer's end-of-boot request) and serves its variables in DIR\n"
    "as Linux efivarfs does: one file \"Name-guid\" per variable (lower-case GUID) holding the 4-byte\n"
    "little-endian attributes and the data. A write of the attributes and data is one SetVariable\n"
    "(attribute 0x40 appends; the attributes alone delete), unlink deletes, the listing is\n"
    "GetNextVariableName order, statfs answers from QueryVariableInfo; every operation is a request\n"
    "through the communication buffer. Each flash operation goes into FILE as it happens and is synced\n"
    "before the write returns. A missing FILE is created as an erased flash part.\n"
    "Unmount with 'fusermount3 -u DIR' or SIGTERM. Without --foreground the command returns (status 0)\n"
    "once DIR serves, and the mount runs on in the background.\n"
    "The mount holds FILE for as long as it runs: a second mount or another command that writes FILE is\n"
    "refused with \"in use\". When FILE is replaced or removed behind its back (a new file renamed over\n"
    "it), every operation answers EIO from then on, so that no write goes into the old file.\n"
    "efivar, efibootmgr and mokutil find DIR through EFIVARFS_PATH=DIR/; efi-updatevar looks for a file\n"
    "system of type efivarfs in 'mount -l', whose lines read \"SOURCE on DIR type TYPE\": the mount's\n"
    "source name is \"smmvar on DIR type efivarfs\" (its own type is fuse.efivarfs), so that its line\n"
    "reads as an efivarfs mount of DIR and efi-updatevar works unchanged (not for a DIR whose path holds a\n"
    "space, a comma or a backslash: its source name is then \"smmvar\").\n"
    "A variable whose name is not valid UTF-16 (an unpaired surrogate) or holds '/' has no file name in\n"
    "efivarfs: the mount leaves it out of the listing ('smmvar list' shows it, as \\uD800).\n"
    "A write that does not fit answers ENOSPC and changes nothing, except that the firmware's own\n"
    "preserved key variables may make the service rebuild the store without unprotected variables,\n"
    "which it reports as dropped; statfs answers QueryVariableInfo's figures (f_bfree: the remaining\n"
    "bytes, counting what a reclaim recovers).\n"
    "Errors: EINVAL for a bad name, a write shorter than 4 bytes, 4 bytes with no variable to delete, or\n"
    "a refused request; ENOSPC for a full store; EACCES for a refused signature or access; EPERM for a\n"
    "write-protected variable; EIO for a device error; ENOENT for no such variable.\n\n"
    "options:\n") + kImageOptionsUsage + kFormatUsage + kFirmwareOptionsUsage + kPreSmmOptionsUsage + kBootSwitchesUsage +
    "  --foreground      stay in the foreground until the mount ends\n"
    "  --cut-after N     (tests) the power fails after N more erase and program operations of the\n"
    "                    flash part (0: before the first): from then on every operation answers EIO,\n"
    "                    and the command ends with status 1 once DIR is unmounted\n";

// The image file following the flash part: every range an operation changed is written at once, and
// Sync makes it durable.
class ImageMirror {
 public:
  // The path is made absolute: the mount runs on in the root folder once it is in the background.
  ImageMirror(const std::string& path, const sim::FlashPart& part) : path_(std::filesystem::absolute(path).string()), part_(part) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw CommandError{"cannot open '" + path + "' for writing: " + std::strerror(errno)};
  }
  // Whether the file at the path is no longer the file the mount writes (renamed over, removed): its
  // writes would be lost with the old file, so the mount stops serving.
  bool Replaced() {
    if (replaced_) return true;
    struct stat opened {}, named {};
    if (::fstat(fd_, &opened) != 0 || ::stat(path_.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
      replaced_ = true;
      std::fprintf(stderr, "smmvar mount: '%s' was replaced or removed; every operation answers EIO until unmounted\n",
                   path_.c_str());
    }
    return replaced_;
  }
  ~ImageMirror() {
    if (fd_ >= 0) ::close(fd_);
  }
  ImageMirror(const ImageMirror&) = delete;
  ImageMirror& operator=(const ImageMirror&) = delete;

  void Changed(uint64_t offset, size_t size) {
    const uint8_t* bytes = part_.Contents().data() + offset;
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return;
      }
      bytes += n, offset += static_cast<uint64_t>(n), size -= static_cast<size_t>(n);
    }
  }
  // 0, or -EIO when a write of the file failed (the image then no longer follows the flash) or the
  // file was replaced.
  int Sync() {
    if (::fdatasync(fd_) != 0) failed_ = true;
    return failed_ || Replaced() ? -EIO : 0;
  }

 private:
  std::string path_;
  bool replaced_ = false;
  const sim::FlashPart& part_;
  int fd_ = -1;
  bool failed_ = false;
};

// An open file: the variable it names (a created file holds no variable until its first write).
struct OpenFile {
  EfivarfsName name;
};

struct MountState {
  EfivarfsBridge* bridge = nullptr;
  // The open files, owned here: the kernel's release of a file closed just before the mount ends may
  // never be served.
  std::map<const OpenFile*, std::unique_ptr<OpenFile>> open;
  ImageMirror* mirror = nullptr;
  sim::FlashPart* part = nullptr;
  bool powerCut = false;
  timespec started{};
  uid_t uid = 0;
  gid_t gid = 0;
};

MountState& State() { return *static_cast<MountState*>(fuse_get_context()->private_data); }

// Once the flash part has lost power the machine is off: the service answers nothing more, and every
// operation fails with EIO until the folder is unmounted (so that nothing lands in the folder beneath).
int AfterService(int result) {
  MountState& s = State();
  if (s.part != nullptr && !s.part->PoweredOn() && !s.powerCut) {
    s.powerCut = true;
    std::fprintf(stderr, "smmvar mount: the power was cut; every operation answers EIO until unmounted\n");
  }
  return result;
}

// The machine is off, or the image file is no longer the one the mount writes: nothing is served.
bool OutOfService() {
  MountState& s = State();
  return s.powerCut || (s.mirror != nullptr && s.mirror->Replaced());
}

std::optional<EfivarfsName> NameOf(const char* path) {
  if (path == nullptr || path[0] != '/') return std::nullopt;
  return ParseEfivarfsFileName(path + 1);
}

void FillFile(struct stat* st, uint64_t size) {
  const MountState& s = State();
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(size);
  st->st_uid = s.uid;
  st->st_gid = s.gid;
  st->st_atim = st->st_mtim = st->st_ctim = s.started;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::memset(st, 0, sizeof *st);
  if (path != nullptr && std::strcmp(path, "/") == 0) {
    const MountState& s = State();
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = s.uid;
    st->st_gid = s.gid;
    st->st_atim = st->st_mtim = st->st_ctim = s.started;
    return 0;
  }
  if (OutOfService()) return -EIO;
  const OpenFile* open = fi != nullptr ? reinterpret_cast<const OpenFile*>(fi->fh) : nullptr;
  std::optional<EfivarfsName> name = open != nullptr ? std::optional<EfivarfsName>(open->name) : NameOf(path);
  if (!name) return -EINVAL;
  uint32_t attributes = 0;
  uint64_t size = 0;
  const int r = State().bridge->Stat(*name, &attributes, &size);
  // An open file whose variable does not exist (created, not yet written, or deleted) is empty.
  if (r == -ENOENT && open != nullptr) {
    FillFile(st, 0);
    return 0;
  }
  if (r != 0) return r;
  FillFile(st, size);
  return 0;
}

// The root is the only folder (with nullpath_ok the path may be null here).
int ReadDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (OutOfService()) return -EIO;
  std::vector<std::string> names;
  const int r = State().bridge->List(&names);
  if (r != 0) return r;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& n : names) fill(buffer, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int OpenHandle(const EfivarfsName& name, fuse_file_info* fi) {
  auto file = std::make_unique<OpenFile>(OpenFile{name});
  fi->fh = reinterpret_cast<uint64_t>(file.get());
  State().open.emplace(file.get(), std::move(file));
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

// The kernel opens only files its lookup found or that were created, so a missing variable here is a
// created file not yet written (the kernel also opens it for FS_IOC_GETFLAGS): it opens as empty. A
// create with O_EXCL of a variable that exists fails.
int OpenVariable(const char* path, fuse_file_info* fi, bool exclusive) {
  if (OutOfService()) return -EIO;
  const std::optional<EfivarfsName> name = NameOf(path);
  if (!name) return -EINVAL;
  uint32_t attributes = 0;
  uint64_t size = 0;
  const int r = State().bridge->Stat(*name, &attributes, &size);
  if (r == 0 && exclusive) return -EEXIST;
  if (r != 0 && r != -ENOENT) return r;
  return OpenHandle(*name, fi);
}

int Create(const char* path, mode_t, fuse_file_info* fi) { return OpenVariable(path, fi, (fi->flags & O_EXCL) != 0); }

int Open(const char* path, fuse_file_info* fi) { return OpenVariable(path, fi, false); }

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (OutOfService()) return -EIO;
  const OpenFile* open = reinterpret_cast<const OpenFile*>(fi->fh);
  if (offset < 0) return -EINVAL;
  return State().bridge->Read(open->name, static_cast<uint64_t>(offset), size, reinterpret_cast<uint8_t*>(buffer));
}

// Each write is one SetVariable of its bytes, wherever the file offset stands (O_APPEND included):
// the attributes word in the bytes decides between a write and an append.
int Write(const char*, const char* buffer, size_t size, off_t, fuse_file_info* fi) {
  if (OutOfService()) return -EIO;
  const OpenFile* open = reinterpret_cast<const OpenFile*>(fi->fh);
  return AfterService(State().bridge->Write(open->name, {reinterpret_cast<const uint8_t*>(buffer), size}));
}

int Release(const char*, fuse_file_info* fi) {
  State().open.erase(reinterpret_cast<const OpenFile*>(fi->fh));
  fi->fh = 0;
  return 0;
}

int Unlink(const char* path) {
  if (OutOfService()) return -EIO;
  const std::optional<EfivarfsName> name = NameOf(path);
  if (!name) return -EINVAL;
  return AfterService(State().bridge->Remove(*name));
}

// O_TRUNC and truncate change nothing: a variable is emptied or deleted only by a write or unlink.
int Truncate(const char*, off_t, fuse_file_info*) { return 0; }
int Utimens(const char*, const timespec*, fuse_file_info*) { return 0; }
int Flush(const char*, fuse_file_info*) { return 0; }
// Every write is synced into the image before it returns.
int Fsync(const char*, int, fuse_file_info*) { return 0; }

int Statfs(const char*, struct statvfs* st) {
  if (OutOfService()) return -EIO;
  uint64_t maximum = 0, remaining = 0, largest = 0;
  const int r = State().bridge->Statfs(&maximum, &remaining, &largest);
  if (r != 0) return r;
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 1;
  st->f_frsize = 1;
  st->f_blocks = maximum;
  st->f_bfree = remaining;
  st->f_bavail = remaining;
  st->f_namemax = kEfivarfsNameMax;
  return 0;
}

// No inode flags: FS_IOC_GETFLAGS, FS_IOC_SETFLAGS and FS_IOC_FSGETXATTR answer ENOTTY, which every
// client takes as a file system without the immutable flag.
int Ioctl(const char*, unsigned int, void*, fuse_file_info*, unsigned int, void*) { return -ENOTTY; }

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // Nothing cached by the kernel: every lookup, attribute and read comes from the service.
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // An open file that is unlinked stays open under its own name, never renamed to a hidden file.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->use_ino = 0;
  return fuse_get_context()->private_data;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.unlink = Unlink;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = Statfs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.readdir = ReadDir;
  ops.init = Init;
  ops.create = Create;
  ops.utimens = Utimens;
  ops.ioctl = Ioctl;
  return ops;
}

// The mount's source name in the mount table. efi-updatevar finds its folder in `mount -l`, whose lines
// read "SOURCE on DIR type TYPE (...)", by the first TYPE word "efivarfs"; a FUSE mount's type is
// always "fuse.SUBTYPE", so the source name itself reads "smmvar on DIR type efivarfs" and that line
// then starts as a line of an efivarfs mount of DIR would. A folder whose path holds a space, a comma
// or a backslash cannot be written so; its source name is "smmvar" (and efi-updatevar does not see it).
std::string SourceName(const std::string& dir) {
  std::error_code error;
  const std::string path = std::filesystem::canonical(dir, error).string();
  if (error || path.find_first_of(" \t\n,\\") != std::string::npos) return "smmvar";
  return "smmvar on " + path + " type efivarfs";
}

// What firmware does before it starts an OS: the end of the DXE phase (SMM ready-to-lock), the boot
// manager's ready-to-boot, exit boot services, and the peer's end-of-boot request.
// (--ready-to-boot has signalled ready-to-boot already.)
void EnterOsPhase(ToolPlatform& service, const BootSwitches& switches) {
  sim::Platform& platform = service.platform();
  const EFI_STATUS locked = platform.SignalSmmReadyToLock();
  if (EFI_ERROR(locked)) throw CommandError{"SMM ready-to-lock failed: " + StatusText(locked)};
  if (!switches.readyToBoot) platform.SignalSmmReadyToBoot();
  platform.SignalExitBootServices();
  const EFI_STATUS runtime = service.Client().EnterRuntime();
  if (runtime != EFI_SUCCESS) throw CommandError{"the end-of-boot request answered " + StatusText(runtime)};
}

int Run(const std::vector<std::string>& argv) {
  Args args = BootingCommandArgs(argv, {kCutAfter}, {kForeground, kFormatOption});
  const std::string dir = args.Positional(1)[0];
  const BootSwitches switches = BootSwitchesFrom(args);
  const PreSmmInputs earlier = PreSmmInputsFrom(args);
  const std::optional<uint64_t> cutAfter = args.Number(kCutAfter);
  struct stat dirStat {};
  if (::stat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) {
    throw CommandError{"'" + dir + "' is not a folder"};
  }
  WritableImage writable = OpenForWriting(ImageOptionsFrom(args), args.Flag(kFormatOption), true);
  ImageFile& image = writable.file;

  ToolPlatform service(image.Bank().size);
  service.ReportStartUp();
  service.LoadFlashStores(image, 0, BootAdjustment(FirmwareOptionsFrom(args), [&](sim::Platform& platform) {
                            AddPreSmmHobs(platform, earlier);
                          }), switches);
  PrintStartUpReport(service);
  EnterOsPhase(service, switches);
  // What start-up and the OS phase wrote goes into the file whole; from here on every flash operation
  // is written through.
  std::vector<uint8_t> flash = service.FlashContents();
  if (image.Created() || writable.formatted || flash != image.Bytes()) {
    image.Bytes() = std::move(flash);
    image.Save();
  }
  sim::FlashPart* part = service.FlashPart();
  ImageMirror mirror(image.Path(), *part);
  part->SetChangeObserver([&mirror](uint64_t offset, size_t size) { mirror.Changed(offset, size); });
  if (cutAfter) part->CutPowerAfterCalls(*cutAfter, sim::kMutatingFlashOps);

  EfivarfsBridge bridge(service.Client(), [&mirror] { return mirror.Sync(); });
  MountState state;
  state.bridge = &bridge;
  state.mirror = &mirror;
  state.part = part;
  ::clock_gettime(CLOCK_REALTIME, &state.started);
  state.uid = ::getuid();
  state.gid = ::getgid();

  const fuse_operations ops = Operations();
  std::vector<std::string> fuseArgv = {"smmvar", "-o", "fsname=" + SourceName(dir) + ",subtype=efivarfs"};
  std::vector<char*> fuseArgs;
  for (std::string& a : fuseArgv) fuseArgs.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(fuseArgs.size()), fuseArgs.data());
  fuse* f = fuse_new(&fargs, &ops, sizeof ops, &state);
  fuse_opt_free_args(&fargs);
  if (f == nullptr) throw CommandError{"the FUSE file system cannot be set up"};
  // The handlers come first: a SIGTERM as soon as DIR serves ends the mount cleanly, never by the
  // signal's default action.
  fuse_session* session = fuse_get_session(f);
  if (fuse_set_signal_handlers(session) != 0) {
    fuse_destroy(f);
    throw CommandError{"cannot install the signal handlers"};
  }
  if (fuse_mount(f, dir.c_str()) != 0) {
    fuse_remove_signal_handlers(session);
    fuse_destroy(f);
    throw CommandError{"cannot mount '" + dir + "' (FUSE needs /dev/fuse and the right to mount)"};
  }
  if (!args.Flag(kForeground)) {
    fuse_daemonize(0);
    writable.lock.RecordOwner();
  }
  fuse_loop(f);
  fuse_remove_signal_handlers(session);
  fuse_unmount(f);
  fuse_destroy(f);
  part->SetChangeObserver({});
  const int synced = mirror.Sync();
  if (state.powerCut) {
    throw CommandError{"the power was cut after " + std::to_string(*cutAfter) + " flash operations"};
  }
  if (mirror.Replaced()) {
    throw CommandError{"'" + image.Path() + "' was replaced or removed while mounted; the operations after that answered EIO"};
  }
  if (synced != 0) throw CommandError{"the image file '" + image.Path() + "' could not be written"};
  return kExitOk;
}

}  // namespace

Command MountCommand() { return {"mount", nullptr, "serve an image's variables as an efivarfs folder (FUSE)", kUsage, Run}; }

}  // namespace smmvar
