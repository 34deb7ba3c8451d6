#include "platform/nvram_region_record.h"

#include <array>
#include <vector>

#include "platform/flash_part.h"

namespace sim {

namespace {

constexpr uint32_t kSignature = 0x4E47524E;  // "NRGN"
constexpr uint64_t kEntries = kRegionRecordBlockSize / kRegionRecordEntrySize;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Check(uint32_t sequence, uint32_t offset) {
  return static_cast<uint16_t>((sequence * 0x9E3779B1u ^ offset * 0x85EBCA6Bu ^ 0x5AA5C33Cu) >> 7);
}

struct Whole {
  uint32_t sequence;
  uint32_t offset;
};

std::optional<Whole> WholeEntry(const uint8_t* e) {
  if (Le32(e) != kSignature || e[14] != 0 || e[15] != 0) return std::nullopt;
  const uint32_t sequence = Le32(e + 4), offset = Le32(e + 8);
  if ((e[12] | e[13] << 8) != Check(sequence, offset)) return std::nullopt;
  return Whole{sequence, offset};
}

bool Erased(const uint8_t* e) {
  for (uint64_t i = 0; i < kRegionRecordEntrySize; ++i)
    if (e[i] != 0xFF) return false;
  return true;
}

struct Newest {
  std::optional<Whole> entry;
  unsigned block = 0;
};

Newest FindNewest(std::span<const uint8_t> record) {
  Newest newest;
  if (record.size() < kRegionRecordSize) return newest;
  for (unsigned block = 0; block < 2; ++block) {
    for (uint64_t slot = 0; slot < kEntries; ++slot) {
      const std::optional<Whole> w = WholeEntry(record.data() + block * kRegionRecordBlockSize + slot * kRegionRecordEntrySize);
      if (w && (!newest.entry || w->sequence > newest.entry->sequence)) newest = {w, block};
    }
  }
  return newest;
}

}  // namespace

std::optional<uint64_t> CurrentNvramRegion(std::span<const uint8_t> record) {
  const Newest newest = FindNewest(record);
  if (!newest.entry) return std::nullopt;
  return newest.entry->offset;
}

EFI_STATUS RecordNvramRegion(FlashPart& part, uint64_t recordAddress, uint64_t mainOffset) {
  std::vector<uint8_t> record(kRegionRecordSize);
  EFI_STATUS s = part.Read(recordAddress, record.size(), record.data());
  if (EFI_ERROR(s)) return s;
  const Newest newest = FindNewest(record);
  // The entry goes behind the last used slot of the newest entry's block (a torn entry stays in place).
  unsigned block = newest.block;
  uint64_t slot = kEntries;
  while (slot > 0 && Erased(record.data() + block * kRegionRecordBlockSize + (slot - 1) * kRegionRecordEntrySize)) --slot;
  const bool full = slot == kEntries;

  std::array<uint8_t, kRegionRecordEntrySize> entry{};
  const uint32_t sequence = newest.entry ? newest.entry->sequence + 1 : 1;
  const uint32_t offset = static_cast<uint32_t>(mainOffset);
  Put32(entry.data(), kSignature);
  Put32(entry.data() + 4, sequence);
  Put32(entry.data() + 8, offset);
  const uint16_t check = Check(sequence, offset);
  entry[12] = static_cast<uint8_t>(check);
  entry[13] = static_cast<uint8_t>(check >> 8);

  s = part.WriteEnable();
  if (EFI_ERROR(s)) return s;
  if (full) {
    block ^= 1u;
    slot = 0;
    s = part.Erase(recordAddress + block * kRegionRecordBlockSize, kRegionRecordBlockSize);
  }
  if (!EFI_ERROR(s)) {
    s = part.Write(recordAddress + block * kRegionRecordBlockSize + slot * kRegionRecordEntrySize, entry.size(), entry.data());
  }
  const EFI_STATUS disabled = part.WriteDisable();
  return EFI_ERROR(s) ? s : disabled;
}

}  // namespace sim
