// Port I/O through the SMM CPU I/O service of the SMM system table. Without that table a read answers
// all ones, as an unclaimed port does on a PC, and a write goes nowhere.
#include "base/port_io.h"

#include "common/cpu.h"
#include "driver_state.h"

namespace {

// A timer that does not move for a whole counter period is not running; give the wait up then.
constexpr UINT64 kMaxTimerReads = 1ull << 24;
constexpr UINT32 kPmTimerSignBit = 0x00800000;

UINT32 PortRead(VarDriver* d, UINT16 port, EFI_SMM_IO_WIDTH width) {
  UINT32 value = 0xFFFFFFFFu;
  if (d == nullptr || d->smm.smst == nullptr) return value;
  const EFI_SMM_CPU_IO2_PROTOCOL* io = &d->smm.smst->SmmIo;
  UINT32 raw = 0;
  if (EFI_ERROR(io->Io.Read(io, width, port, 1, &raw))) return value;
  return raw;
}

}  // namespace

UINT8 IoRead8(VarDriver* d, UINT16 port) { return static_cast<UINT8>(PortRead(d, port, SMM_IO_UINT8)); }

UINT32 IoRead32(VarDriver* d, UINT16 port) { return PortRead(d, port, SMM_IO_UINT32); }

VOID IoWrite8(VarDriver* d, UINT16 port, UINT8 value) {
  if (d == nullptr || d->smm.smst == nullptr) return;
  const EFI_SMM_CPU_IO2_PROTOCOL* io = &d->smm.smst->SmmIo;
  io->Io.Write(io, SMM_IO_UINT8, port, 1, &value);
}

VOID PmTimerWait(VarDriver* d, UINT32 ticks) {
  const bool interruptsWereEnabled = PlatformSaveAndDisableInterrupts();
  const UINT32 target = (IoRead32(d, ACPI_PM_TIMER_PORT) & ACPI_PM_TIMER_MASK) + ticks;
  for (UINT64 reads = 0; reads < kMaxTimerReads; ++reads) {
    const UINT32 now = IoRead32(d, ACPI_PM_TIMER_PORT) & ACPI_PM_TIMER_MASK;
    if (((target - now) & kPmTimerSignBit) != 0) break;
  }
  PlatformSetInterruptState(interruptsWereEnabled);
}
