// The NOR flash model: bit-clearing programs, whole-block erases, write-enable latch, injected
// faults and power cuts, and the counters behind the timing model.
#include "platform/flash_part.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sim {

namespace {

void CheckGeometry(uint64_t base, size_t size) {
  if (size == 0 || size % kFlashBlockSize != 0)
    throw std::invalid_argument("flash part size " + std::to_string(size) +
                                " is not a non-zero multiple of 4 KiB");
  if (base % kFlashBlockSize != 0)
    throw std::invalid_argument("flash base address is not 4 KiB aligned");
  // Tests the address of the last byte, so a part that ends exactly at the top of the address
  // space passes: base 0xFFFFFFFFFFFFF000 with 4 KiB ends at 0xFFFFFFFFFFFFFFFF, whereas base +
  // size would wrap to 0.
  if (base + (size - 1) < base) throw std::invalid_argument("flash part runs past the end of the address space");
}

// Number of 256-byte pages that the byte range [offset, offset + size) touches.
uint64_t PagesTouched(uint64_t offset, size_t size) {
  if (size == 0) return 0;
  // Page of the last byte minus page of the first, plus one. Ten bytes at offset 250 end at 259,
  // so 1 - 0 + 1 = 2 pages. Size 0 is handled above because the - 1 would wrap at offset 0.
  return (offset + size - 1) / kFlashPageSize - offset / kFlashPageSize + 1;
}

}  // namespace

FlashTime FlashTiming::Model(const FlashCounters& c) const {
  FlashTime t;
  const double perExtraByte = (pageProgramSeconds - firstByteProgramSeconds) / double(kFlashPageSize - 1);
  // The first byte of each program cycle costs the first-byte time and the rest cost perExtraByte:
  // 10 bytes over 2 pages are 2 first bytes and 8 extra ones. A cycle covers at least one byte, so
  // the unsigned subtraction does not wrap.
  t.program = double(c.pagePrograms) * firstByteProgramSeconds +
              double(c.bytesProgrammed - c.pagePrograms) * perExtraByte;
  t.erase = double(c.sectorErases) * sectorEraseSeconds + double(c.block32KErases) * block32KEraseSeconds +
            double(c.block64KErases) * block64KEraseSeconds;
  // A rate of zero makes reads free instead of dividing by zero.
  t.read = readBytesPerSecond > 0 ? double(c.bytesRead) / readBytesPerSecond : 0;
  t.writeEnable = double(c.writeEnables) * writeEnableSeconds;
  return t;
}

namespace {

// Applies op to every count of a and b, field by field; erases per block over the longer list.
template <typename Op>
FlashCounters Combine(const FlashCounters& a, const FlashCounters& b, Op op) {
  // A counter added to FlashCounters needs its own line here, or it stays 0 in sums and
  // differences.
  FlashCounters r;
  r.readOperations = op(a.readOperations, b.readOperations);
  r.bytesRead = op(a.bytesRead, b.bytesRead);
  r.programOperations = op(a.programOperations, b.programOperations);
  r.bytesProgrammed = op(a.bytesProgrammed, b.bytesProgrammed);
  r.pagePrograms = op(a.pagePrograms, b.pagePrograms);
  r.eraseOperations = op(a.eraseOperations, b.eraseOperations);
  r.blocksErased = op(a.blocksErased, b.blocksErased);
  r.sectorErases = op(a.sectorErases, b.sectorErases);
  r.block32KErases = op(a.block32KErases, b.block32KErases);
  r.block64KErases = op(a.block64KErases, b.block64KErases);
  r.writeEnables = op(a.writeEnables, b.writeEnables);
  r.writeDisables = op(a.writeDisables, b.writeDisables);
  r.failedCalls = op(a.failedCalls, b.failedCalls);
  r.bytesNeedingErase = op(a.bytesNeedingErase, b.bytesNeedingErase);
  // The shorter list counts as zeros, so a default-constructed total with an empty list can take
  // in the counts of a part of any size.
  r.erasesPerBlock.assign(std::max(a.erasesPerBlock.size(), b.erasesPerBlock.size()), 0);
  for (size_t i = 0; i < r.erasesPerBlock.size(); ++i) {
    uint64_t x = i < a.erasesPerBlock.size() ? a.erasesPerBlock[i] : 0;
    uint64_t y = i < b.erasesPerBlock.size() ? b.erasesPerBlock[i] : 0;
    r.erasesPerBlock[i] = op(x, y);
  }
  return r;
}

}  // namespace

// From 0x7000 to 0x20000 with all commands allowed this gives a sector at 0x7000, a 32 KiB erase
// at 0x8000 (not 64 KiB aligned) and a 64 KiB erase at 0x10000.
std::vector<EraseStep> PlanErase(uint64_t offset, size_t size, unsigned commands) {
  std::vector<EraseStep> steps;
  if (size == 0) return steps;
  uint64_t at = offset / kFlashBlockSize * kFlashBlockSize;
  // End of the block that holds the last byte: offset 0xFFF with size 2 reaches byte 0x1000, so
  // the plan runs from 0 to 0x2000.
  const uint64_t end = (offset + size - 1) / kFlashBlockSize * kFlashBlockSize + kFlashBlockSize;
  static constexpr EraseCommand kLargestFirst[] = {EraseCommand::Block64K, EraseCommand::Block32K};
  while (at < end) {
    EraseCommand chosen = EraseCommand::Sector4K;
    for (EraseCommand c : kLargestFirst) {
      const size_t n = EraseCommandSize(c);
      // at and end are both multiples of 4 KiB, so the sector fallback always fits and the loop
      // lands exactly on end.
      if ((commands & EraseCommandBit(c)) != 0 && at % n == 0 && end - at >= n) {
        chosen = c;
        break;
      }
    }
    steps.push_back({chosen, at});
    at += EraseCommandSize(chosen);
  }
  return steps;
}

// The counts are unsigned, so swapping the snapshots or calling ResetCounters between them makes
// the differences wrap.
FlashCounters operator-(const FlashCounters& later, const FlashCounters& earlier) {
  return Combine(later, earlier, [](uint64_t x, uint64_t y) { return x - y; });
}

FlashCounters& FlashCounters::operator+=(const FlashCounters& more) {
  *this = Combine(*this, more, [](uint64_t x, uint64_t y) { return x + y; });
  return *this;
}

FlashPart::FlashPart(uint64_t base, size_t size) : FlashPart(base, std::vector<uint8_t>(size, kFlashErased)) {}

FlashPart::FlashPart(uint64_t base, std::vector<uint8_t> contents) : base_(base), bytes_(std::move(contents)) {
  // The size comes from bytes_ because contents has already been moved from.
  CheckGeometry(base_, bytes_.size());
  counters_.erasesPerBlock.assign(BlockCount(), 0);
}

FlashPart FlashPart::FromFile(uint64_t base, const std::filesystem::path& image) {
  return FlashPart(base, ReadImageFile(image));
}

bool FlashPart::Contains(uint64_t address, size_t size) const {
  if (address < base_) return false;
  const uint64_t offset = address - base_;
  // Compares with the room left instead of adding address and size, which could overflow. A
  // zero-size range just past the last byte counts as inside.
  return offset <= bytes_.size() && size <= bytes_.size() - offset;
}

std::span<uint8_t> FlashPart::At(uint64_t address, size_t size) {
  if (!Contains(address, size)) throw std::out_of_range("flash range outside the part");
  return std::span<uint8_t>(bytes_).subspan(address - base_, size);
}

EFI_STATUS FlashPart::Read(uint64_t address, size_t size, void* destination) {
  return Dispatch(FlashOp::Read, address, size, destination, nullptr);
}
EFI_STATUS FlashPart::Erase(uint64_t address, size_t size) {
  return Dispatch(FlashOp::Erase, address, size, nullptr, nullptr);
}
EFI_STATUS FlashPart::Write(uint64_t address, size_t size, const void* source) {
  return Dispatch(FlashOp::Write, address, size, nullptr, source);
}
EFI_STATUS FlashPart::WriteEnable() { return Dispatch(FlashOp::WriteEnable, 0, 0, nullptr, nullptr); }
EFI_STATUS FlashPart::WriteDisable() { return Dispatch(FlashOp::WriteDisable, 0, 0, nullptr, nullptr); }

// All five operations pass through here, so power, failure counts, the observer, the call record
// and call-counted power cuts are handled in one place. With power off the call returns before the
// last three.
EFI_STATUS FlashPart::Dispatch(FlashOp op, uint64_t address, size_t size, void* destination, const void* source) {
  if (!powered_) {
    ++counters_.failedCalls;
    return EFI_DEVICE_ERROR;
  }
  const EFI_STATUS status = Execute(op, address, size, destination, source);
  if (EFI_ERROR(status)) ++counters_.failedCalls;
  // Execute answers its other errors before it touches any byte. A device error may have changed
  // part of the range or nothing, and the observer still gets the whole range.
  const bool reachedArray = status == EFI_SUCCESS || status == EFI_DEVICE_ERROR;
  if (changeObserver_ && (op == FlashOp::Erase || op == FlashOp::Write) && reachedArray && size != 0) {
    uint64_t first = address - base_;
    uint64_t end = first + size;
    if (op == FlashOp::Erase) {
      // An erase works on whole blocks, so the range is widened: offset 0x1800 with size 0x1000 is
      // reported as 0x1000 to 0x3000.
      first = first / kFlashBlockSize * kFlashBlockSize;
      end = (end + kFlashBlockSize - 1) / kFlashBlockSize * kFlashBlockSize;
    }
    changeObserver_(first, static_cast<size_t>(end - first));
  }
  if (recordCalls_) calls_.push_back({op, address, size, status});
  // Runs last, so the call that uses up the count keeps its effect and status and the next one
  // finds the power off. The decrement stands at the end of the condition so that only the chosen
  // kinds count; refused calls of those kinds count too.
  if (powered_ && cutAfterCalls_ && (cutCountedOps_ & FlashOpBit(op)) != 0 && --*cutAfterCalls_ == 0) LosePower();
  return status;
}

// The checks run in a fixed order: arguments, write-enable latch, zero size, then TakeFault.
// TakeFault counts down, so calling it earlier would let refused or empty calls use up an armed
// fault.
EFI_STATUS FlashPart::Execute(FlashOp op, uint64_t address, size_t size, void* destination, const void* source) {
  switch (op) {
    case FlashOp::WriteEnable:
    case FlashOp::WriteDisable: {
      if (TakeFault(op)) return EFI_DEVICE_ERROR;
      writeEnabled_ = op == FlashOp::WriteEnable;
      ++(writeEnabled_ ? counters_.writeEnables : counters_.writeDisables);
      return EFI_SUCCESS;
    }
    case FlashOp::Read: {
      if ((size != 0 && destination == nullptr) || !Contains(address, size)) return EFI_INVALID_PARAMETER;
      if (size == 0) return EFI_SUCCESS;
      if (TakeFault(op)) return EFI_DEVICE_ERROR;
      std::memmove(destination, bytes_.data() + (address - base_), size);  // the caller may pass a view of the part
      ++counters_.readOperations;
      counters_.bytesRead += size;
      return EFI_SUCCESS;
    }
    case FlashOp::Write: {
      if ((size != 0 && source == nullptr) || !Contains(address, size)) return EFI_INVALID_PARAMETER;
      // Stands before the size test, so even an empty write is refused while the latch is off.
      if (!writeEnabled_) return EFI_WRITE_PROTECTED;
      if (size == 0) return EFI_SUCCESS;
      std::optional<ArmedFault> fault = TakeFault(op);
      // The byte budget spans several writes. With 100 bytes left, a 64-byte write leaves 36, and
      // the next 64-byte write programs 36 and loses power. A budget equal to the size programs
      // everything but still fails the call. An armed fault that fires takes precedence, and only
      // the bytes it lets through are deducted.
      if (!fault && cutAfterBytes_ && *cutAfterBytes_ <= size) {
        fault = ArmedFault{0, {static_cast<size_t>(*cutAfterBytes_), false}, true};
      } else if (cutAfterBytes_) {
        *cutAfterBytes_ -= std::min<uint64_t>(*cutAfterBytes_, fault ? std::min(fault->effect.completed, size) : size);
      }
      // The fault may name more bytes than the call has; then the whole range is programmed and
      // the call still fails.
      const size_t done = fault ? std::min(fault->effect.completed, size) : size;
      Program(address - base_, static_cast<const uint8_t*>(source), done);
      if (!fault) return EFI_SUCCESS;
      if (fault->cutsPower) LosePower();
      return EFI_DEVICE_ERROR;
    }
    case FlashOp::Erase: {
      if (!Contains(address, size)) return EFI_INVALID_PARAMETER;
      if (!writeEnabled_) return EFI_WRITE_PROTECTED;
      if (size == 0) return EFI_SUCCESS;
      const uint64_t offset = address - base_;
      // Uses the part offset, not the flash address, because command alignment is counted from the
      // start of the part.
      const std::vector<EraseStep> steps = PlanErase(offset, size, eraseCommands_);
      const std::optional<ArmedFault> fault = TakeFault(op);
      // Without a fault every command runs; with one, the erase stops at the command that covers the
      // block the fault names, counted from the first block touched.
      size_t done = steps.size();
      if (fault) {
        const uint64_t touched = (offset + size - 1) / kFlashBlockSize - offset / kFlashBlockSize + 1;
        // Part offset where finished work must end. Erasing three sectors from 0x1000 with
        // completed = 1 gives 0x2000, so one sector is done. For a single 64 KiB command at 0 with
        // completed = 3 it is 0x3000, short of the command's end, so no command completes.
        const uint64_t stopAt = offset / kFlashBlockSize * kFlashBlockSize +
                                std::min<uint64_t>(fault->effect.completed, touched) * kFlashBlockSize;
        done = 0;
        while (done < steps.size() && steps[done].offset + steps[done].Size() <= stopAt) ++done;
      }
      // If the fault names a block past the range, all commands have run and nothing is left to
      // tear, yet the call still answers an error.
      const bool tear = fault && fault->effect.tearNextBlock && done < steps.size();
      // A tear under the Unchanged rule does no work, so it does not count as an operation on its
      // own.
      if (done > 0 || (tear && interruptedErase_ != InterruptedErase::Unchanged)) ++counters_.eraseOperations;
      for (size_t i = 0; i < done; ++i) EraseRegion(steps[i]);
      if (tear) TearRegion(steps[done]);
      if (!fault) return EFI_SUCCESS;
      if (fault->cutsPower) LosePower();
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_UNSUPPORTED;
}

// Each call of the kind that gets this far lowers the count, and the one that brings it to 0 takes
// the fault: armed with 2, the first call passes and the second fails. The slot is copied out
// before it is reset, because armed refers to the slot itself.
std::optional<FlashPart::ArmedFault> FlashPart::TakeFault(FlashOp op) {
  std::optional<ArmedFault>& armed = faults_[static_cast<size_t>(op)];
  if (!armed || --armed->remaining != 0) return std::nullopt;
  std::optional<ArmedFault> fired = armed;
  armed.reset();
  return fired;
}

void FlashPart::Program(uint64_t offset, const uint8_t* source, size_t size) {
  // A fault that stops a write before its first byte leaves the program counters alone.
  if (size == 0) return;
  for (size_t i = 0; i < size; ++i) {
    uint8_t& cell = bytes_[offset + i];
    // Programming is a bitwise AND, so a 0 bit cannot return to 1: 0x3C written over 0xF0 leaves
    // 0x30 and is counted once. The count is per byte, however many bits are lost.
    if ((cell & source[i]) != source[i]) ++counters_.bytesNeedingErase;
    cell &= source[i];
  }
  ++counters_.programOperations;
  counters_.bytesProgrammed += size;
  counters_.pagePrograms += PagesTouched(offset, size);
}

void FlashPart::CountEraseCycle(const EraseStep& step) {
  switch (step.command) {
    case EraseCommand::Sector4K: ++counters_.sectorErases; break;
    case EraseCommand::Block32K: ++counters_.block32KErases; break;
    case EraseCommand::Block64K: ++counters_.block64KErases; break;
  }
  const size_t first = step.offset / kFlashBlockSize;
  const size_t blocks = step.Size() / kFlashBlockSize;
  counters_.blocksErased += blocks;
  // Wear is kept per 4 KiB block whatever the command: a 64 KiB erase at 0x10000 adds one to each
  // of blocks 16 to 31. The list must already have BlockCount() entries, since the index is not
  // checked.
  for (size_t b = first; b < first + blocks; ++b) ++counters_.erasesPerBlock[b];
}

void FlashPart::EraseRegion(const EraseStep& step) {
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(step.offset), step.Size(), kFlashErased);
  CountEraseCycle(step);
}

// Applies the interrupted-erase rule to the region of one command. Unchanged returns without
// counting a cycle; the half-erased and zeroed cases count one at the end.
void FlashPart::TearRegion(const EraseStep& step) {
  const auto start = bytes_.begin() + static_cast<std::ptrdiff_t>(step.offset);
  switch (interruptedErase_) {
    case InterruptedErase::Unchanged:
      return;
    case InterruptedErase::Erased:
      // EraseRegion counts the cycle itself, so falling through to the count below would add it
      // twice.
      EraseRegion(step);
      return;
    case InterruptedErase::FirstHalfErased:
      std::fill_n(start, step.Size() / 2, kFlashErased);
      break;
    case InterruptedErase::Zeroed:
      std::fill_n(start, step.Size(), uint8_t{0});
      break;
  }
  CountEraseCycle(step);
}

// Pending call and byte cuts are dropped with the power, so they cannot fire again after PowerUp;
// faults armed per operation are kept.
void FlashPart::LosePower() {
  powered_ = false;
  writeEnabled_ = false;
  cutAfterCalls_.reset();
  cutAfterBytes_.reset();
  ++powerCuts_;
}

void FlashPart::FailCall(FlashOp op, uint64_t nth, FlashFaultEffect effect) {
  // With 0, the decrement in TakeFault would wrap and the fault would practically never fire.
  if (nth == 0) throw std::invalid_argument("fault injection counts calls from 1");
  faults_[static_cast<size_t>(op)] = ArmedFault{nth, effect, false};
}

void FlashPart::CutPowerAfterCalls(uint64_t count, unsigned countedOps) {
  // Handled here because the countdown in Dispatch decrements before it compares and would wrap
  // from 0.
  if (count == 0) {
    CutPower();
    return;
  }
  cutAfterCalls_ = count;
  cutCountedOps_ = countedOps;
}

void FlashPart::CutPowerDuringWrite(uint64_t nth, size_t bytesProgrammed) {
  if (nth == 0) throw std::invalid_argument("fault injection counts calls from 1");
  // Takes the same slot as FailCall for Write; the last true makes Execute cut the power once the
  // partial write is done.
  faults_[static_cast<size_t>(FlashOp::Write)] = ArmedFault{nth, {bytesProgrammed, false}, true};
}

void FlashPart::CutPowerDuringErase(uint64_t nth, size_t blocksErased) {
  if (nth == 0) throw std::invalid_argument("fault injection counts calls from 1");
  // Tearing is requested here, so the command at the stopping point is left as interruptedErase_
  // says.
  faults_[static_cast<size_t>(FlashOp::Erase)] = ArmedFault{nth, {blocksErased, true}, true};
}

void FlashPart::CutPowerAfterProgrammedBytes(uint64_t bytes) { cutAfterBytes_ = bytes; }

void FlashPart::CutPower() {
  // Cutting a part that is already off must not raise the number of power cuts.
  if (powered_) LosePower();
}

void FlashPart::PowerUp() {
  powered_ = true;
  // Also clears the latch on a part that never lost power, so the call acts as a reboot there too.
  writeEnabled_ = false;
}

void FlashPart::ClearFaults() {
  for (auto& f : faults_) f.reset();
  cutAfterCalls_.reset();
  cutAfterBytes_.reset();
}

void FlashPart::ResetCounters() {
  counters_ = FlashCounters{};
  // A fresh FlashCounters has an empty list, and CountEraseCycle indexes it directly.
  counters_.erasesPerBlock.assign(BlockCount(), 0);
}

// Writes straight into the array: no power or latch check, no counting, and the change observer is
// not told.
void FlashPart::Load(std::span<const uint8_t> contents) {
  if (contents.size() != bytes_.size())
    throw std::invalid_argument("image of " + std::to_string(contents.size()) + " bytes does not fit a part of " +
                                std::to_string(bytes_.size()) + " bytes");
  std::copy(contents.begin(), contents.end(), bytes_.begin());
}

// The file is read and checked in full before the array is touched, so an unusable image leaves
// the contents as they were.
void FlashPart::LoadFile(const std::filesystem::path& image) { Load(ReadImageFile(image)); }

std::vector<uint8_t> FlashPart::ReadImageFile(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open flash image " + image.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read flash image " + image.string());
  if (bytes.empty() || bytes.size() % kFlashBlockSize != 0)
    throw std::runtime_error("flash image " + image.string() + " has " + std::to_string(bytes.size()) +
                             " bytes, not a non-zero multiple of 4096");
  return bytes;
}

void FlashPart::SaveFile(const std::filesystem::path& image) const {
  // Written next to the target and renamed over it, so that a failed save keeps the old image.
  std::filesystem::path temporary = image;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create flash image " + temporary.string());
    out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    // Closing flushes the buffered bytes, so a write error such as a full disk shows in the test
    // below, before the old image is replaced.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw std::runtime_error("cannot write flash image " + temporary.string());
    }
  }
  std::error_code error;
  // The error_code form does not throw, which leaves the chance to remove the temporary file
  // first.
  std::filesystem::rename(temporary, image, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    throw std::runtime_error("cannot replace flash image " + image.string());
  }
}

std::string FormatCall(const FlashPart::Call& call) {
  // Indexed by the FlashOp value, so the order must follow the enum.
  static constexpr const char* kNames[kFlashOpKinds] = {"Read", "Erase", "Write", "WriteEnable", "WriteDisable"};
  // The longest text, a Write with 64-bit numbers at full width, takes 67 characters plus the
  // terminator.
  char text[96];
  const char* name = kNames[static_cast<unsigned>(call.op)];
  if (call.op == FlashOp::WriteEnable || call.op == FlashOp::WriteDisable)
    std::snprintf(text, sizeof text, "%s -> 0x%llX", name, static_cast<unsigned long long>(call.status));
  else
    std::snprintf(text, sizeof text, "%s 0x%llX+%zu -> 0x%llX", name, static_cast<unsigned long long>(call.address),
                  call.size, static_cast<unsigned long long>(call.status));
  return text;
}

void PrintTo(const FlashPart::Call& call, std::ostream* os) { *os << FormatCall(call); }

std::shared_ptr<const FlashPart::State> FlashPart::SaveState() const {
  return std::make_shared<State>(State{bytes_, counters_, writeEnabled_, powered_, powerCuts_, interruptedErase_,
                                       eraseCommands_, faults_, cutAfterCalls_, cutCountedOps_, cutAfterBytes_,
                                       recordCalls_, calls_});
}

void FlashPart::RestoreState(const State& s) {
  if (s.bytes.size() != bytes_.size()) throw std::invalid_argument("a flash part state of another size");
  std::copy(s.bytes.begin(), s.bytes.end(), bytes_.begin());
  counters_ = s.counters;
  writeEnabled_ = s.writeEnabled;
  powered_ = s.powered;
  powerCuts_ = s.powerCuts;
  interruptedErase_ = s.interruptedErase;
  eraseCommands_ = s.eraseCommands;
  faults_ = s.faults;
  cutAfterCalls_ = s.cutAfterCalls;
  cutCountedOps_ = s.cutCountedOps;
  cutAfterBytes_ = s.cutAfterBytes;
  recordCalls_ = s.recordCalls;
  calls_ = s.calls;
}

}  // namespace sim
