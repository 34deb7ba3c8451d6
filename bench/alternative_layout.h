// A flash-cost model of the common alternative variable-store layout, built from its public
// description, so that its flash work can be measured on the same flash part and timing model as
// ours. It models what reaches the flash, not a variable service: variables are kept by name in
// host memory, and every change is carried out as that layout carries it out on flash.
//
// The layout: after a 100-byte store header (a 72-byte firmware-volume header and a 28-byte
// variable-store header), variable records of a 60-byte header (its state byte included), the
// UTF-16 name with its terminator and the data, each record starting 4-byte aligned.
//  - create: one program of header, name and data, the state already "added";
//  - update: one program of the new header, name and data, then three one-byte state programs:
//    the new copy "added", the old copy "in deleted transition", the old copy "deleted";
//  - delete: one one-byte state program ("deleted");
//  - a write that does not fit reclaims through a spare region of the store's size: erase the spare
//    and program it with the store header and the live records (the pending write among them),
//    then erase the store and program it the same way.
// Erases go through the part's Erase, so they use the same erase commands as our store's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/flash_part.h"

namespace alternative {

inline constexpr size_t kStoreHeaderSize = 72 + 28;
inline constexpr size_t kVariableHeaderSize = 60;
inline constexpr size_t kStateOffset = 2;  // the state byte inside a variable header
inline constexpr size_t kAlignment = 4;

// State values: each step clears one more bit, so every step is a one-byte program.
inline constexpr uint8_t kStateHeaderValid = 0x7F;
inline constexpr uint8_t kStateAdded = 0x3F;
inline constexpr uint8_t kStateInDeletedTransition = 0x3E;
inline constexpr uint8_t kStateDeleted = 0x3C;

// Bytes a record of a name of `nameChars` characters and `dataSize` bytes takes in the store.
size_t RecordSize(size_t nameChars, size_t dataSize);

class Store {
 public:
  // The store at part offset storeOffset and its spare at spareOffset, both `size` bytes. Format
  // erases the store and programs its header.
  Store(sim::FlashPart& part, uint64_t storeOffset, uint64_t spareOffset, size_t size);
  void Format();

  // Creates or updates; false when the variable cannot fit even after a reclaim. Data equal to the
  // current data writes nothing.
  bool Set(const std::u16string& name, const std::vector<uint8_t>& data);
  // Deletes; false when the variable does not exist.
  bool Delete(const std::u16string& name);

  uint64_t Reclaims() const { return reclaims_; }
  size_t FreeBytes() const { return size_ - free_; }

 private:
  struct Variable {
    uint64_t offset;  // of its record inside the store
    std::vector<uint8_t> data;
  };

  std::vector<uint8_t> Record(const std::u16string& name, const std::vector<uint8_t>& data, uint8_t state) const;
  void Program(uint64_t storeOffset, const std::vector<uint8_t>& bytes);
  void ProgramState(uint64_t recordOffset, uint8_t state);
  // Rebuilds the store with every live variable and `name` holding `data`.
  bool Reclaim(const std::u16string& name, const std::vector<uint8_t>& data);

  sim::FlashPart& part_;
  uint64_t store_;
  uint64_t spare_;
  size_t size_;
  size_t free_ = kStoreHeaderSize;  // offset of the free space inside the store
  uint64_t reclaims_ = 0;
  std::map<std::u16string, Variable> variables_;
};

}  // namespace alternative
