// Builds NVAR store images from a short description, for tests and benchmarks: variables (ASCII or
// UTF-16 names, inline or table GUIDs, runtime / hardware-error / authenticated), chains of update
// records, deleted heads, records that were written but never committed, checksummed records, raw
// bytes and the GUID table. The builder encodes records on its own (it does not call the driver), so
// tests compare the driver against an independent encoding; the store headers in front of them are
// the driver's (WriteStoreHeaders), whose own tests check them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/guid.h"
#include "core/variable_store.h"
#include "update/banks.h"

struct VarDriver;

namespace simtest {

enum class NameForm { Auto, Ascii, Utf16 };

struct VarDescription {
  std::u16string name{};
  EFI_GUID guid{};
  std::vector<uint8_t> data{};
  // UEFI attributes; NON_VOLATILE and BOOTSERVICE_ACCESS are implied by the store, not stored.
  // RUNTIME_ACCESS sets NVAR_RUNTIME, HARDWARE_ERROR_RECORD NVAR_HW_ERROR, an authentication bit the
  // 43-byte authentication extension.
  uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  NameForm nameForm = NameForm::Auto;
  bool inlineGuid = false;
  bool deleted = false;     // NVAR_LIVE cleared
  bool committed = true;    // false: signature left erased
  bool checksum = false;    // carry an extension with NVAR_EXT_CHECKSUM and a valid checksum
  bool badChecksum = false; // with checksum: make it wrong
  uint64_t stamp = 0;
  std::array<uint8_t, 32> keyDigest{};
  std::optional<uint8_t> guidIndex{};  // force this GUID-table index byte (entry not written)
  bool omitTerminator = false;       // name stored without its terminator
};

struct UpdateDescription {
  std::vector<uint8_t> data{};
  bool committed = true;
  bool link = true;  // program the chain's previous newest record to point here
  bool authenticated = false;  // 0xD8 record with the 11-byte extension carrying stamp
  uint64_t stamp = 0;
  bool checksum = false;
  bool badChecksum = false;
};

class StoreBuilder {
 public:
  // A store image of `size` erased bytes; records start at offset 0.
  explicit StoreBuilder(size_t size = 0x10000);

  // Puts the store headers of WriteStoreHeaders (a firmware-volume header of 72 bytes, or with an
  // extended header of extSize bytes at offset 72, and the 24-byte file header with State byte
  // fileState) in front of the records. fvLength 0 = the image size. Must be called before any record
  // is added.
  StoreBuilder& WithFvHeader(uint64_t fvLength = 0, uint32_t extSize = 0, uint8_t fileState = BANK_STORED_DATA_VALID);

  // The GUID-table index of guid, adding it at the next free entry when absent.
  uint8_t Guid(const EFI_GUID& guid);
  // Writes entry `index` of the GUID table directly (the builder's count grows to index + 1).
  void SetGuidEntry(uint32_t index, const EFI_GUID& guid);

  // Appends a head record; answers its offset.
  size_t AddVariable(const VarDescription& desc);
  // Shorthand: an ASCII-or-UTF-16 variable with runtime access.
  size_t Add(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data);
  // Appends an update record to the chain whose head is at headOffset; answers its offset.
  size_t AddUpdate(size_t headOffset, const UpdateDescription& desc);
  // Appends raw bytes (an arbitrary or damaged record); answers their offset.
  size_t AddRaw(const std::vector<uint8_t>& bytes);

  // Clears NVAR_LIVE of the record at offset.
  void Delete(size_t offset);
  // Programs the next field of the record at `from` with the distance to `to`.
  void Link(size_t from, size_t to);

  size_t FirstRecordOffset() const { return firstRecordOffset_; }
  size_t End() const { return end_; }  // offset after the last record added
  uint8_t* At(size_t offset) { return image_.data() + offset; }
  std::vector<uint8_t>& Image() { return image_; }
  size_t GuidCount() const { return guids_.size(); }

 private:
  size_t Append(const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> image_;
  size_t firstRecordOffset_ = 0;
  size_t end_ = 0;
  std::vector<EFI_GUID> guids_;
  std::map<size_t, size_t> newest_;  // head offset -> newest record offset of its chain
};

// Record encoders, usable without a builder.
std::vector<uint8_t> EncodeHeadRecord(const VarDescription& desc, uint8_t guidIndex);
std::vector<uint8_t> EncodeUpdateRecord(const UpdateDescription& desc);
// Fixes the checksum byte at checksumOffset so that the record's checksum sums to 0.
void FixChecksum(std::vector<uint8_t>& record, size_t checksumOffset);

// A descriptor over an image: base, size, firstRecordOffset and flags set, then StoreReset and, when
// scan is true, ScanStoreEnd.
VarStoreInfo MakeStore(std::vector<uint8_t>& image, uint32_t firstRecordOffset = 0, uint8_t flags = STORE_NV,
                       bool scan = true);
VarStoreInfo MakeStore(uint8_t* base, uint64_t size, uint32_t firstRecordOffset, uint8_t flags, bool scan);

// Appends a store to d's StoreList (reset, scanned unless it is a default view) and answers its entry.
// The first entry with STORE_NV and without STORE_DEFAULTS becomes nvStore, one with flags 0 the
// volatile store.
VarStoreInfo* AppendStore(VarDriver* d, std::vector<uint8_t>& image, uint32_t firstRecordOffset, uint8_t flags);
VarStoreInfo* AppendStore(VarDriver* d, const VarStoreInfo& store);

// Test GUIDs.
inline constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kGuidB = {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};
inline constexpr EFI_GUID kGuidC = {0x0C0C0C0C, 0x0D0D, 0x0E0E, {0x0F, 0x0F, 0x10, 0x10, 0x11, 0x11, 0x12, 0x12}};

std::vector<uint8_t> Bytes(std::initializer_list<int> values);
std::vector<uint8_t> Bytes(const std::string& text);

// A variable as a fresh start reads it from a flash bank (firmware-volume and file headers, then
// records): the data, or nothing when the store does not hold it.
std::optional<std::vector<uint8_t>> ReadBankVariable(std::vector<uint8_t> bank, const std::u16string& name,
                                                     const EFI_GUID& guid, UINT32* attributes = nullptr);

}  // namespace simtest
