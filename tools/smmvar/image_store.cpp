#include "smmvar/image_store.h"

#include <map>

#include "common/bytes.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "smmvar/variable_text.h"

namespace smmvar {

namespace {

// The name stored in head record r, when its terminator lies inside the record.
bool StoredName(const NvarRecord* r, std::string* name, std::u16string* stored) {
  UINTN length = 0;
  if (!NvarNameLengthOf(r, &length)) return false;
  const UINT8* p = NvarBytes(r) + NvarNameOffsetOf(r);
  std::u16string units;
  if (NvarFlagsOf(r) & NVAR_ASCII_NAME) {
    for (UINTN i = 0; i + 1 < length; ++i) units.push_back(p[i]);
  } else {
    UINTN count = length >= sizeof(CHAR16) ? (length - sizeof(CHAR16)) / sizeof(CHAR16) : 0;
    for (UINTN i = 0; i < count; ++i) units.push_back(ReadLe16(p + i * sizeof(CHAR16)));
  }
  *name = NameText(units);
  *stored = units;
  return true;
}

}  // namespace

std::set<std::string> ReadCommandValueOptions() {
  std::set<std::string> options = ImageValueOptions();
  options.insert(kBanksOption);
  return options;
}

std::unique_ptr<ToolPlatform> LoadBank(const ImageFile& image, size_t bank) {
  auto tool = std::make_unique<ToolPlatform>(image.Bank(bank).size);
  tool->LoadStores(image.BankBytes(bank), image.Bank(bank));
  return tool;
}

OpenedImage OpenImage(const Args& args) {
  ImageOptions options = ImageOptionsFrom(args);
  OpenedImage opened{ImageFile::Open(options), nullptr, {}};
  opened.banks = ChooseBank(opened.file);
  opened.tool = LoadBank(opened.file, opened.banks.current);
  return opened;
}

RecordView RecordViewOf(const NvarRecord* r, const VarStoreInfo* store) {
  RecordView v{};
  v.offset = OffsetIn(store, r);
  v.size = NvarSizeOf(r);
  v.flags = NvarFlagsOf(r);
  v.next = NvarNextOf(r);
  v.update = (v.flags & NVAR_UPDATE) != 0;
  v.live = (v.flags & NVAR_LIVE) != 0;
  if (!v.update) {
    v.hasName = StoredName(r, &v.name, &v.nameUnits);
    if (const EFI_GUID* g = NvarGuidOf(r, store)) {
      v.hasGuid = true;
      CopyMem(&v.guid, g, sizeof v.guid);
    }
  }
  UINT32 extensionSize = 0;
  const UINT8* extension = NvarExtensionOf(r, &extensionSize);
  if ((v.flags & NVAR_AUTHENTICATED) != 0 && extension != nullptr && extensionSize >= NVAR_AUTH_UPDATE_EXT_SIZE) {
    v.authenticated = true;
    v.stamp = ReadLe64(extension + NVAR_EXT_FLAGS_SIZE);
    if (!v.update) v.authKind = extension[0] & NVAR_EXT_AUTH_MASK;
    if (!v.update && extensionSize >= NVAR_AUTH_HEAD_EXT_SIZE) {
      v.hasKeyDigest = true;
      CopyMem(v.keyDigest.data(), extension + NVAR_EXT_FLAGS_SIZE + NVAR_STAMP_SIZE, NVAR_KEY_DIGEST_SIZE);
    }
  }
  return v;
}

std::vector<RecordView> WalkRecords(VarStoreInfo* store) {
  std::vector<RecordView> records;
  NvarRecord* r = store->firstLive;
  // The first record is checked here because StoreNextRecord is only asked about the records after
  // it.
  if (r == nullptr || !NvarIsWellFormed(r, store)) return records;
  for (; r != nullptr; r = StoreNextRecord(r, store)) records.push_back(RecordViewOf(r, store));
  // Each chain's kind, from its head along the links (a link always points forward).
  std::map<uint64_t, size_t> at;
  for (size_t i = 0; i < records.size(); ++i) at[records[i].offset] = i;
  for (const RecordView& head : records) {
    if (head.update || !head.authenticated) continue;
    const RecordView* link = &head;
    // The step limit ends the walk even if the links formed a loop. A link is relative to its own
    // record: next 0x40 in a record at 0x100 leads to 0x140. A target that is no known record, or
    // not an update, ends the chain.
    for (size_t steps = 0; link->next != NVAR_NEXT_NONE && steps < records.size(); ++steps) {
      auto it = at.find(link->offset + link->next);
      if (it == at.end() || !records[it->second].update) break;
      records[it->second].authKind = head.authKind;
      link = &records[it->second];
    }
  }
  return records;
}

std::vector<EFI_GUID> GuidTable(const VarStoreInfo* store) {
  std::vector<EFI_GUID> guids;
  for (INT16 i = 0; i < store->guidCount; ++i) {
    const EFI_GUID* g = StoreGuidEntry(store, static_cast<UINT32>(i));
    // Stopping instead of skipping keeps each position in the result equal to its GUID index; the
    // result may be shorter than guidCount.
    if (g == nullptr) break;
    EFI_GUID copy;
    CopyMem(&copy, g, sizeof copy);
    guids.push_back(copy);
  }
  return guids;
}

uint64_t OffsetIn(const VarStoreInfo* store, const void* p) {
  // The pointer must not lie below base, or the unsigned result wraps to a huge offset.
  return static_cast<uint64_t>(static_cast<const UINT8*>(p) - store->base);
}

}  // namespace smmvar
