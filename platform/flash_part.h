// A NOR flash part at a fixed flash address: programming only clears bits, erase works on whole
// 4 KiB blocks, programs and erases are refused outside a WriteEnable/WriteDisable bracket. Faults
// and power cuts can be injected at a chosen call or byte, and every access is counted so that a
// timing model can turn the counts into flash time.
//
// Call outcome rules (every call of Read, Erase, Write, WriteEnable, WriteDisable):
//  - power off: EFI_DEVICE_ERROR, nothing happens and nothing is counted except `failedCalls`;
//  - a null buffer with a non-zero size, or a range not wholly inside the part: EFI_INVALID_PARAMETER;
//  - Erase or Write while write-enable is off: EFI_WRITE_PROTECTED;
//  - an injected fault or a power cut during the call: EFI_DEVICE_ERROR, with the partial effect
//    that was asked for (none by default);
//  - otherwise EFI_SUCCESS. Size 0 inside the part is a successful no-op.
// The write-enable state is a latch kept from WriteEnable to WriteDisable (or to a power cut); it
// covers any number of programs and erases, as the interface's callers expect.
// The part stands for the flash device together with its controller driver: a Write that crosses
// 256-byte pages is carried out as one program cycle per page (no wrap-around inside a page, as a
// raw SPI page program would do), and an Erase as the fewest erase commands that cover the 4 KiB
// blocks the range touches, as SPI flash controllers issue them: a 64 KiB block erase for every
// aligned 64 KiB block wholly inside, then a 32 KiB block erase for every aligned 32 KiB block, and
// 4 KiB sector erases for the rest (PlanErase). Alignment is counted from the start of the part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_types.h"

namespace sim {

inline constexpr size_t kFlashBlockSize = 4096;  // erase block (sector)
inline constexpr size_t kFlashPageSize = 256;    // program page: one program cycle covers at most one page
inline constexpr uint8_t kFlashErased = 0xFF;

enum class FlashOp : unsigned { Read, Erase, Write, WriteEnable, WriteDisable };
inline constexpr size_t kFlashOpKinds = 5;
constexpr unsigned FlashOpBit(FlashOp op) { return 1u << static_cast<unsigned>(op); }
inline constexpr unsigned kAllFlashOps = (1u << kFlashOpKinds) - 1;
inline constexpr unsigned kMutatingFlashOps = FlashOpBit(FlashOp::Erase) | FlashOpBit(FlashOp::Write);

// What an erase command that is cut off leaves in the region it was working on (4 KiB for a sector
// erase, 32 or 64 KiB for a block erase). NOR parts erase by first programming every cell of the
// region to 0, then pulsing it back to 1 in steps, so a cut region holds a mix.
enum class InterruptedErase {
  FirstHalfErased,  // the first half of the region reads 0xFF, the second half keeps its old bytes
  Zeroed,           // cut after the pre-program phase: every byte reads 0x00
  Unchanged,        // cut before any pulse reached the block
  Erased,           // the block finished just before the cut
};

// The erase commands of a SPI NOR part, smallest first.
enum class EraseCommand : unsigned { Sector4K, Block32K, Block64K };
inline constexpr size_t kEraseCommandKinds = 3;
constexpr size_t EraseCommandSize(EraseCommand c) {
  return c == EraseCommand::Block64K ? 65536 : c == EraseCommand::Block32K ? 32768 : kFlashBlockSize;
}
constexpr unsigned EraseCommandBit(EraseCommand c) { return 1u << static_cast<unsigned>(c); }
inline constexpr unsigned kAllEraseCommands = (1u << kEraseCommandKinds) - 1;
inline constexpr unsigned kSectorEraseOnly = EraseCommandBit(EraseCommand::Sector4K);

// One erase command of an erase: what it is and the part offset of the region it clears.
struct EraseStep {
  EraseCommand command;
  uint64_t offset;
  size_t Size() const { return EraseCommandSize(command); }
  bool operator==(const EraseStep&) const = default;
};

// The commands that erase every 4 KiB block touched by [offset, offset + size) (part offsets), in
// address order, using only the commands in `commands` (the 4 KiB sector erase is always available):
// at each block the largest allowed command whose aligned region starts there and stays inside.
std::vector<EraseStep> PlanErase(uint64_t offset, size_t size, unsigned commands = kAllEraseCommands);

// Partial effect of a failed Write or Erase.
struct FlashFaultEffect {
  // Write: bytes programmed from the start. Erase: the erase stops at the command that covers 4 KiB
  // block number `completed` of the range (counted from the first block touched); the commands before
  // it complete, so with block erases fewer blocks than asked may be erased.
  size_t completed = 0;
  // Erase only: the command it stopped at is left as the interrupted-erase rule says (over its whole
  // region: a 64 KiB block erase cut off leaves that 64 KiB block partly erased).
  bool tearNextBlock = false;
};

// Physical work done by the part. A call counts when it reaches the array: a refused or failed-
// before-starting call adds only to `failedCalls`; a failed or torn call counts the work it did.
struct FlashCounters {
  uint64_t readOperations = 0;
  uint64_t bytesRead = 0;
  uint64_t programOperations = 0;  // Write calls that reached the array
  uint64_t bytesProgrammed = 0;    // bytes the program cycles covered (also bytes whose value stayed)
  uint64_t pagePrograms = 0;       // program cycles: each 256-byte page a Write touches is one cycle
  uint64_t eraseOperations = 0;    // Erase calls that reached the array
  uint64_t blocksErased = 0;       // 4 KiB blocks that went through an erase cycle, interrupted ones included
  // Erase commands that reached the array, by kind (an interrupted one included): what erase time costs.
  uint64_t sectorErases = 0;       // 4 KiB sector erases
  uint64_t block32KErases = 0;     // 32 KiB block erases
  uint64_t block64KErases = 0;     // 64 KiB block erases
  uint64_t EraseCommands() const { return sectorErases + block32KErases + block64KErases; }
  uint64_t writeEnables = 0;
  uint64_t writeDisables = 0;
  uint64_t failedCalls = 0;        // calls that answered an error, whatever the reason
  // Programmed bytes that asked for a 1 where the part held a 0: the part keeps the 0, and a caller
  // that relies on programming alone to store such a byte has a bug.
  uint64_t bytesNeedingErase = 0;
  std::vector<uint64_t> erasesPerBlock;  // index = block number from the start of the part

  // The work done between two snapshots of the same part (`later - earlier`).
  friend FlashCounters operator-(const FlashCounters& later, const FlashCounters& earlier);
  // Adds the work of another run (totals over several measured runs).
  FlashCounters& operator+=(const FlashCounters& more);
};

// Modeled time of the counted work, in seconds.
struct FlashTime {
  double program = 0;
  double erase = 0;
  double read = 0;
  double writeEnable = 0;
  double Total() const { return program + erase + read + writeEnable; }
};

// Datasheet figures of a NOR part. The defaults are the typical values of a common 128 Mbit SPI NOR
// part (W25Q128FV class): page program tPP 0.7 ms per 256 bytes, first-byte program tBP1 30 us,
// 4 KiB sector erase tSE 45 ms, 32 KiB block erase tBE1 120 ms, 64 KiB block erase tBE2 150 ms,
// quad fast read at 104 MHz (~52 MB/s, taken as 50 MB/s). Maximum() gives the same datasheet's
// maximum figures: tPP 3 ms, tBP1 50 us, tSE 400 ms, tBE1 1.6 s, tBE2 2 s (reads are clocked and
// keep their rate). The write enable command is 8 clocks, negligible next to those, so it costs
// nothing unless a figure is given.
struct FlashTiming {
  double pageProgramSeconds = 0.7e-3;
  double firstByteProgramSeconds = 30e-6;
  double sectorEraseSeconds = 45e-3;
  double block32KEraseSeconds = 120e-3;
  double block64KEraseSeconds = 150e-3;
  double readBytesPerSecond = 50e6;
  double writeEnableSeconds = 0;

  static FlashTiming Typical() { return {}; }
  static FlashTiming Maximum() {
    return {.pageProgramSeconds = 3e-3, .firstByteProgramSeconds = 50e-6, .sectorEraseSeconds = 400e-3,
            .block32KEraseSeconds = 1.6, .block64KEraseSeconds = 2.0};
  }
  double EraseSeconds(EraseCommand c) const {
    return c == EraseCommand::Block64K ? block64KEraseSeconds
           : c == EraseCommand::Block32K ? block32KEraseSeconds
                                         : sectorEraseSeconds;
  }

  // A program cycle of n bytes within one page takes tBP1 + (n - 1) * (tPP - tBP1) / 255: one byte
  // costs tBP1, a full page costs tPP, as the datasheet's byte-program formula gives in between.
  FlashTime Model(const FlashCounters& counters) const;
};

class FlashPart {
 public:
  // An erased part of `size` bytes at flash address `base`. Both must be multiples of 4 KiB, size
  // non-zero, and the part must not run past the end of the 64-bit address space.
  FlashPart(uint64_t base, size_t size);
  // A part holding `contents` (size rules as above).
  FlashPart(uint64_t base, std::vector<uint8_t> contents);
  // A part holding the bytes of an image file.
  static FlashPart FromFile(uint64_t base, const std::filesystem::path& image);

  FlashPart(const FlashPart&) = delete;
  FlashPart& operator=(const FlashPart&) = delete;

  // The interface operations (flash addresses).
  EFI_STATUS Read(uint64_t address, size_t size, void* destination);
  EFI_STATUS Erase(uint64_t address, size_t size);
  EFI_STATUS Write(uint64_t address, size_t size, const void* source);
  EFI_STATUS WriteEnable();
  EFI_STATUS WriteDisable();

  uint64_t Base() const { return base_; }
  size_t Size() const { return bytes_.size(); }
  size_t BlockCount() const { return bytes_.size() / kFlashBlockSize; }
  bool Contains(uint64_t address, size_t size) const;
  bool WriteEnabled() const { return writeEnabled_; }
  // The erase commands the controller issues (bits of EraseCommandBit; the sector erase is always
  // among them). All by default; kSectorEraseOnly models a controller that erases 4 KiB at a time.
  void SetEraseCommands(unsigned commands) { eraseCommands_ = commands | kSectorEraseOnly; }
  unsigned EraseCommands() const { return eraseCommands_; }

  // Direct view of the array, bypassing counters, faults and write protection (test set-up, images).
  std::span<uint8_t> Contents() { return bytes_; }
  std::span<const uint8_t> Contents() const { return bytes_; }
  // The bytes at a flash address; throws std::out_of_range outside the part.
  std::span<uint8_t> At(uint64_t address, size_t size);

  // Whole-part images. Loading needs the part's exact size and keeps counters and fault settings.
  void Load(std::span<const uint8_t> contents);
  void LoadFile(const std::filesystem::path& image);
  std::vector<uint8_t> Save() const { return bytes_; }
  void SaveFile(const std::filesystem::path& image) const;
  // Reads an image file and checks that it can be a part (size a non-zero multiple of 4 KiB).
  static std::vector<uint8_t> ReadImageFile(const std::filesystem::path& image);

  const FlashCounters& Counters() const { return counters_; }
  void ResetCounters();

  // Fault injection. `nth` counts from the arming call: 1 = the next call of that kind. Only calls
  // that pass the argument and write-enable checks count (a refused call answers its own refusal).
  // The chosen call answers EFI_DEVICE_ERROR after the partial effect; a failed Read leaves the
  // destination untouched, a failed WriteEnable or WriteDisable leaves the latch as it was.
  // One armed fault per kind, shared with the power cuts during a Write or an Erase below: arming
  // again replaces it; it fires once.
  void FailCall(FlashOp op, uint64_t nth, FlashFaultEffect effect = {});

  // Power cuts. After a cut every call answers EFI_DEVICE_ERROR until PowerUp; the array keeps the
  // bytes as the cut left them and the write-enable latch is cleared.
  // - after `count` further calls of the kinds in `countedOps` (any outcome), complete as usual;
  //   count 0 cuts now;
  void CutPowerAfterCalls(uint64_t count, unsigned countedOps = kAllFlashOps);
  // - during the nth Write: the first `bytesProgrammed` bytes are programmed, the rest untouched;
  void CutPowerDuringWrite(uint64_t nth, size_t bytesProgrammed);
  // - during the nth Erase, in the command that covers 4 KiB block number `blocksErased` of the range:
  //   the commands before it are done, its region is left as the interrupted-erase rule says, the
  //   rest untouched (with sector erases only: the first `blocksErased` blocks are erased);
  void CutPowerDuringErase(uint64_t nth, size_t blocksErased);
  // - after `bytes` more bytes have been programmed, whatever call they belong to: the Write during
  //   which the count is reached (for 0: the next Write) stops right there. For loops over every byte.
  void CutPowerAfterProgrammedBytes(uint64_t bytes);
  void CutPower();
  // Power comes back (a reboot): calls work again; armed faults stay armed.
  void PowerUp();
  bool PoweredOn() const { return powered_; }
  // Number of power cuts so far.
  uint64_t PowerCuts() const { return powerCuts_; }
  void SetInterruptedErase(InterruptedErase rule) { interruptedErase_ = rule; }
  // Disarms every fault and pending power cut (power state unchanged).
  void ClearFaults();

  // Called after every Erase or Write that reached the array (also a failed or torn one) with the
  // part offset and size of the bytes it may have changed (an erase: its 4 KiB blocks), so that a
  // copy of the part, such as an image file, can follow every flash operation as it happens.
  using ChangeObserver = std::function<void(uint64_t offset, size_t size)>;
  void SetChangeObserver(ChangeObserver observer) { changeObserver_ = std::move(observer); }

  // Optional record of every call in order (off by default, so that long loops stay small).
  struct Call {
    FlashOp op;
    uint64_t address;  // 0 for WriteEnable/WriteDisable
    size_t size;
    EFI_STATUS status;
    bool operator==(const Call&) const = default;
  };
  // Everything the part holds and counts, armed faults and recorded calls included (not the change
  // observer): a snapshot to put the part back as it was.
  struct State;
  std::shared_ptr<const State> SaveState() const;
  void RestoreState(const State& state);

  void RecordCalls(bool on) { recordCalls_ = on; }
  const std::vector<Call>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  struct ArmedFault {
    uint64_t remaining = 0;  // calls of the kind still to pass; the call that takes it to 0 fails
    FlashFaultEffect effect;
    bool cutsPower = false;
  };

  EFI_STATUS Dispatch(FlashOp op, uint64_t address, size_t size, void* destination, const void* source);
  EFI_STATUS Execute(FlashOp op, uint64_t address, size_t size, void* destination, const void* source);
  std::optional<ArmedFault> TakeFault(FlashOp op);
  void Program(uint64_t offset, const uint8_t* source, size_t size);
  void EraseRegion(const EraseStep& step);
  void TearRegion(const EraseStep& step);
  void CountEraseCycle(const EraseStep& step);
  void LosePower();

  uint64_t base_;
  std::vector<uint8_t> bytes_;
  FlashCounters counters_;
  bool writeEnabled_ = false;
  bool powered_ = true;
  uint64_t powerCuts_ = 0;
  InterruptedErase interruptedErase_ = InterruptedErase::FirstHalfErased;
  unsigned eraseCommands_ = kAllEraseCommands;
  std::array<std::optional<ArmedFault>, kFlashOpKinds> faults_{};
  std::optional<uint64_t> cutAfterCalls_;
  unsigned cutCountedOps_ = 0;
  std::optional<uint64_t> cutAfterBytes_;
  bool recordCalls_ = false;
  std::vector<Call> calls_;
  ChangeObserver changeObserver_;
};

struct FlashPart::State {
  std::vector<uint8_t> bytes;
  FlashCounters counters;
  bool writeEnabled, powered;
  uint64_t powerCuts;
  InterruptedErase interruptedErase;
  unsigned eraseCommands;
  std::array<std::optional<ArmedFault>, kFlashOpKinds> faults;
  std::optional<uint64_t> cutAfterCalls;
  unsigned cutCountedOps;
  std::optional<uint64_t> cutAfterBytes;
  bool recordCalls;
  std::vector<Call> calls;
};

// "Write 0xFF000010+3 -> 0x0", for failure messages and dumps.
std::string FormatCall(const FlashPart::Call& call);
void PrintTo(const FlashPart::Call& call, std::ostream* os);

}  // namespace sim
