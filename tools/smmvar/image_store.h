// The store of an image file as the read commands (inspect, list, get, map) see it: the file opened,
// the current bank chosen by the bank states, a bank's store set up in a driver instance as the
// service sets it up at start, and the records and GUID table read from that store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "core/record_format.h"
#include "core/variable_store.h"
#include "smmvar/command.h"
#include "smmvar/image_file.h"
#include "smmvar/tool_platform.h"

namespace smmvar {

// --image, --store-size and --banks.
std::set<std::string> ReadCommandValueOptions();

// A driver instance that holds bank `bank` of the image as its NV store.
std::unique_ptr<ToolPlatform> LoadBank(const ImageFile& image, size_t bank);

struct OpenedImage {
  ImageFile file;
  std::unique_ptr<ToolPlatform> tool;  // holds the current bank
  BankChoice banks;
};
// Opens the image the options name and loads its current bank.
OpenedImage OpenImage(const Args& args);

// One record of a store as the commands show it.
struct RecordView {
  uint64_t offset;  // from the store's start
  uint32_t size;
  uint8_t flags;
  uint32_t next;
  bool update;
  bool live;
  bool hasName;  // head records whose name terminator lies inside the record
  std::string name;          // NameText of nameUnits
  std::u16string nameUnits;
  bool hasGuid;  // head records whose GUID lies inside the record or the store
  EFI_GUID guid;
  // Authenticated records (NVAR_AUTHENTICATED with an extension that holds the fields): the stamp of
  // this record and, for head records, the key digest. authKind is the chain's authentication kind
  // (0x10 counter-based, 0x20 time-based, from its head record).
  bool authenticated;
  uint8_t authKind;
  uint64_t stamp;
  bool hasKeyDigest;
  std::array<uint8_t, NVAR_KEY_DIGEST_SIZE> keyDigest;
};
// The fields of well-formed record r.
RecordView RecordViewOf(const NvarRecord* r, const VarStoreInfo* store);

// Every record the record walk visits from firstLive, as inspect lists them; update records get the
// authentication kind of the head whose chain reaches them.
std::vector<RecordView> WalkRecords(VarStoreInfo* store);

// The GUID-table entries in use (guidCount of them), entry 0 first.
std::vector<EFI_GUID> GuidTable(const VarStoreInfo* store);

uint64_t OffsetIn(const VarStoreInfo* store, const void* p);

}  // namespace smmvar
