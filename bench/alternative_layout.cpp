// The alternative layout's flash work, carried out on a sim::FlashPart.
#include "alternative_layout.h"

#include <stdexcept>

namespace alternative {

namespace {

// Rounds up to the next multiple of kAlignment: 94 becomes 97 / 4 * 4 = 96, while 96 stays 96.
size_t Aligned(size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

void Check(EFI_STATUS status) {
  if (EFI_ERROR(status)) throw std::runtime_error("the flash part refused a write of the alternative layout");
}

}  // namespace

// Counts the name's terminator and the padding up to the next record. An 8-character name with 16
// data bytes takes 60 + 18 + 16 = 94, so 96 bytes.
size_t RecordSize(size_t nameChars, size_t dataSize) {
  return Aligned(kVariableHeaderSize + 2 * (nameChars + 1) + dataSize);
}

Store::Store(sim::FlashPart& part, uint64_t storeOffset, uint64_t spareOffset, size_t size)
    : part_(part), store_(storeOffset), spare_(spareOffset), size_(size) {}

void Store::Format() {
  Check(part_.WriteEnable());
  Check(part_.Erase(part_.Base() + store_, size_));
  Check(part_.WriteDisable());
  Program(0, std::vector<uint8_t>(kStoreHeaderSize, 0x5A));
  free_ = kStoreHeaderSize;
  variables_.clear();
}

// Returns the record without its tail padding, so a program covers 94 bytes where RecordSize
// reserves 96. Header bytes not set here stay zero.
std::vector<uint8_t> Store::Record(const std::u16string& name, const std::vector<uint8_t>& data, uint8_t state) const {
  std::vector<uint8_t> r(kVariableHeaderSize, 0x00);
  r[0] = 0xAA;  // start marker
  r[1] = 0x55;
  r[kStateOffset] = state;
  const uint32_t nameBytes = static_cast<uint32_t>(2 * (name.size() + 1));
  const uint32_t dataBytes = static_cast<uint32_t>(data.size());
  // Both sizes are stored little-endian, and the name size includes the two terminator bytes.
  for (int i = 0; i < 4; ++i) {
    r[8 + i] = static_cast<uint8_t>(nameBytes >> (8 * i));
    r[12 + i] = static_cast<uint8_t>(dataBytes >> (8 * i));
  }
  for (char16_t c : name) {
    r.push_back(static_cast<uint8_t>(c));
    r.push_back(static_cast<uint8_t>(c >> 8));
  }
  r.push_back(0);
  r.push_back(0);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

void Store::Program(uint64_t offset, const std::vector<uint8_t>& bytes) {
  Check(part_.WriteEnable());
  Check(part_.Write(part_.Base() + store_ + offset, bytes.size(), bytes.data()));
  Check(part_.WriteDisable());
}

void Store::ProgramState(uint64_t recordOffset, uint8_t state) { Program(recordOffset + kStateOffset, {state}); }

bool Store::Set(const std::u16string& name, const std::vector<uint8_t>& data) {
  auto old = variables_.find(name);
  if (old != variables_.end() && old->second.data == data) return true;
  const size_t size = RecordSize(name.size(), data.size());
  // The space of superseded and deleted records still counts as used here. In a 64 KiB store, 252
  // live records of 188 bytes end at 47476, leaving room for 96 updates; the next one reclaims.
  if (free_ + size > size_) return Reclaim(name, data);
  const uint64_t at = free_;
  if (old == variables_.end()) {
    Program(at, Record(name, data, kStateAdded));
  } else {
    Program(at, Record(name, data, kStateHeaderValid));
    ProgramState(at, kStateAdded);
    // The old copy is retired only after the new one is marked added. Its offset must be read
    // before the map entry is replaced below.
    ProgramState(old->second.offset, kStateInDeletedTransition);
    ProgramState(old->second.offset, kStateDeleted);
  }
  free_ += size;
  variables_[name] = Variable{at, data};
  return true;
}

bool Store::Delete(const std::u16string& name) {
  auto old = variables_.find(name);
  if (old == variables_.end()) return false;
  // Going from 0x3F straight to 0x3C clears two bits in one program. free_ does not move.
  ProgramState(old->second.offset, kStateDeleted);
  variables_.erase(old);
  return true;
}

bool Store::Reclaim(const std::u16string& name, const std::vector<uint8_t>& data) {
  // Works on a copy, so a set of variables that is too large returns false with flash, map and
  // counter untouched.
  std::map<std::u16string, Variable> rebuilt = variables_;
  // Replaces any older value, so the pending write is counted once. The offset 0 is a placeholder
  // until the loop below assigns the real one.
  rebuilt[name] = Variable{0, data};
  std::vector<uint8_t> image(kStoreHeaderSize, 0x5A);
  for (auto& [n, v] : rebuilt) {
    // Pads before each record rather than after it; 0xFF leaves the gap bytes in their erased
    // state.
    image.resize(Aligned(image.size()), 0xFF);
    v.offset = image.size();
    const std::vector<uint8_t> record = Record(n, v.data, kStateAdded);
    image.insert(image.end(), record.begin(), record.end());
  }
  if (image.size() > size_) return false;
  ++reclaims_;
  Check(part_.WriteEnable());
  // The spare goes first, so it holds the full image by the time the store is erased.
  for (uint64_t region : {spare_, store_}) {
    Check(part_.Erase(part_.Base() + region, size_));
    Check(part_.Write(part_.Base() + region, image.size(), image.data()));
  }
  Check(part_.WriteDisable());
  free_ = Aligned(image.size());
  variables_ = std::move(rebuilt);
  return true;
}

}  // namespace alternative
