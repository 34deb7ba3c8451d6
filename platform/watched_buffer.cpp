/*
 * Records accesses to a block of memory by closing its pages and catching the faults. Arm installs
 * two signal handlers and closes the pages; then each access goes through OnSegv, which records it
 * and opens the pages for one instruction, and OnTrap, which closes them again. The handlers find
 * the buffer through one process-wide pointer, which is why just one can be armed. The queries at
 * the end work on a copy of the records, and on other hosts a plain heap buffer takes over.
 */
#include "platform/watched_buffer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>

#if defined(__linux__) && defined(__x86_64__)
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#define SMMVAR_WATCH_SUPPORTED 1
#else
#define SMMVAR_WATCH_SUPPORTED 0
#endif

namespace sim {

#if SMMVAR_WATCH_SUPPORTED

namespace {
constexpr greg_t kTrapFlag = 0x100;
constexpr greg_t kPageFaultWriteBit = 0x2;
}  // namespace

// Signal-handler state: plain data only, written before the handlers are installed.
struct WatchedBufferSignals {
  static inline std::atomic<WatchedBuffer*> armed{nullptr};
  static inline std::atomic<bool> stepping{false};
  static inline struct sigaction previousSegv;
  static inline struct sigaction previousTrap;

  static void OnSegv(int signal, siginfo_t* info, void* context) {
    WatchedBuffer* b = armed.load();
    auto* address = static_cast<uint8_t*>(info->si_addr);
    // The range covers the whole mapping, so touches past size() but still inside the last page
    // are recorded too.
    if (b == nullptr || address < b->base_ || address >= b->base_ + b->mapped_) {
      // Not ours: let the previous handler see the fault when the instruction runs again.
      sigaction(signal, &previousSegv, nullptr);
      return;
    }
    auto* uc = static_cast<ucontext_t*>(context);
    const size_t i = b->count_.load();
    if (i < b->capacity_) {
      // The record is filled in before the count rises, so a counted record is complete.
      b->records_[i] = {static_cast<size_t>(address - b->base_),
                        (uc->uc_mcontext.gregs[REG_ERR] & kPageFaultWriteBit) != 0};
      b->count_.store(i + 1);
    } else {
      b->overflow_.store(true);
    }
    // Opens the pages so that the faulting instruction can run again when the handler returns. The
    // trap flag set in the saved context raises SIGTRAP right after it.
    mprotect(b->base_, b->mapped_, PROT_READ | PROT_WRITE);
    stepping.store(true);
    uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }

  static void OnTrap(int signal, siginfo_t*, void* context) {
    WatchedBuffer* b = armed.load();
    if (!stepping.load() || b == nullptr) {
      sigaction(signal, &previousTrap, nullptr);
      return;
    }
    auto* uc = static_cast<ucontext_t*>(context);
    // Without clearing the flag in the saved context, the next instruction would trap as well.
    uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    stepping.store(false);
    mprotect(b->base_, b->mapped_, PROT_NONE);
  }
};

WatchedBuffer::WatchedBuffer(size_t size, size_t maxRecords) : size_(size), capacity_(maxRecords) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // mprotect works on whole pages: with 4096-byte pages a size of 5000 maps 8192 bytes, and a size
  // of 0 still maps one page, because mmap refuses a length of 0.
  mapped_ = std::max<size_t>(page, (size + page - 1) / page * page);
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map a watched buffer");
  base_ = static_cast<uint8_t*>(p);
  records_.reset(new Access[capacity_]);
}

WatchedBuffer::~WatchedBuffer() {
  // The process-wide pointer and the handlers must not outlive the buffer they refer to.
  if (Armed()) Disarm();
  munmap(base_, mapped_);
}

bool WatchedBuffer::Supported() { return true; }

bool WatchedBuffer::Armed() const { return WatchedBufferSignals::armed.load() == this; }

void WatchedBuffer::Arm() {
  WatchedBuffer* expected = nullptr;
  // On failure the exchange puts the armed buffer into expected, so arming the same buffer again
  // does nothing and arming a second one throws.
  if (!WatchedBufferSignals::armed.compare_exchange_strong(expected, this)) {
    if (expected == this) return;
    throw std::runtime_error("another watched buffer is armed");
  }
  WatchedBufferSignals::stepping.store(false);
  struct sigaction action = {};
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = &WatchedBufferSignals::OnSegv;
  sigaction(SIGSEGV, &action, &WatchedBufferSignals::previousSegv);
  action.sa_sigaction = &WatchedBufferSignals::OnTrap;
  sigaction(SIGTRAP, &action, &WatchedBufferSignals::previousTrap);
  // Closed last, because a fault before both handlers are in place would reach the previous ones.
  mprotect(base_, mapped_, PROT_NONE);
}

void WatchedBuffer::Disarm() {
  if (!Armed()) return;
  // The pages open before the handlers go, the reverse of Arm. Records outlast both Disarm and
  // another Arm until Clear is called.
  mprotect(base_, mapped_, PROT_READ | PROT_WRITE);
  sigaction(SIGSEGV, &WatchedBufferSignals::previousSegv, nullptr);
  sigaction(SIGTRAP, &WatchedBufferSignals::previousTrap, nullptr);
  WatchedBufferSignals::armed.store(nullptr);
}

std::vector<WatchedBuffer::Access> WatchedBuffer::Accesses() const {
  const size_t n = std::min(count_.load(), capacity_);
  return std::vector<Access>(records_.get(), records_.get() + n);
}

bool WatchedBuffer::Overflowed() const { return overflow_.load(); }

void WatchedBuffer::Clear() {
  count_.store(0);
  overflow_.store(false);
}

#else

WatchedBuffer::WatchedBuffer(size_t size, size_t maxRecords)
    : base_(new uint8_t[size]()), size_(size), mapped_(size), capacity_(maxRecords) {}
WatchedBuffer::~WatchedBuffer() { delete[] base_; }
bool WatchedBuffer::Supported() { return false; }
bool WatchedBuffer::Armed() const { return false; }
void WatchedBuffer::Arm() { throw std::runtime_error("watched buffers need x86-64 Linux"); }
void WatchedBuffer::Disarm() {}
std::vector<WatchedBuffer::Access> WatchedBuffer::Accesses() const { return {}; }
bool WatchedBuffer::Overflowed() const { return false; }
void WatchedBuffer::Clear() {}

#endif

size_t WatchedBuffer::ReadsAt(size_t offset, size_t length) const {
  size_t n = 0;
  for (const Access& a : Accesses()) {
    // The comparison before the subtraction keeps it from wrapping, and offset + length, which
    // could overflow, is not computed. ReadsAt(8, 4) counts reads that start at 8 to 11, but not
    // one that starts at 6 and runs into 8.
    if (!a.write && a.offset >= offset && a.offset - offset < length) ++n;
  }
  return n;
}

std::vector<size_t> WatchedBuffer::OffsetsReadTwice() const {
  std::map<size_t, int> reads;
  for (const Access& a : Accesses()) {
    if (!a.write) ++reads[a.offset];
  }
  std::vector<size_t> twice;
  for (const auto& [offset, n] : reads) {
    if (n > 1) twice.push_back(offset);
  }
  return twice;
}

}  // namespace sim
