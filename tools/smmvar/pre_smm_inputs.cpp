#include "smmvar/pre_smm_inputs.h"

#include <cstdio>
#include <stdexcept>

#include "common/variable_interfaces.h"
#include "core/variable_read.h"
#include "core/variable_store.h"
#include "smmvar/image_file.h"
#include "smmvar/variable_text.h"
#include "update/set_variable_entry.h"

namespace smmvar {

namespace {

// A GUID HOB's data: a 16-bit HOB length, the 24-byte GUID HOB header, 8-byte alignment.
constexpr size_t kMaxHobData = 0xFFF8 - 24;
// Bytes counted ahead of the name in an entry's size.
constexpr size_t kEntryHeader = 18;

// For records that are not in the added state, the only ones the report passes in. State changes
// clear bits, so a record deleted after being in transition holds the AND of both values; it
// counts as deleted like the plain value.
std::string StateText(uint8_t state) {
  char text[64];
  const char* words = state == sim::kEdkInDeletedTransition ? "added, being replaced"
                      : state == sim::kEdkDeleted || state == (sim::kEdkDeleted & sim::kEdkInDeletedTransition)
                          ? "deleted"
                      : state == sim::kEdkHeaderValidOnly ? "header only"
                      : state == 0xFF                     ? "not written"
                                                          : "not added";
  std::snprintf(text, sizeof text, "state 0x%02X: %s", state, words);
  return text;
}

std::string Described(const sim::EdkVariable& v) {
  char details[64];
  std::snprintf(details, sizeof details, " (%zu byte%s, attributes 0x%X)", v.data.size(), v.data.size() == 1 ? "" : "s",
                v.attributes);
  return GuidText(v.guid) + " " + NameText(v.name) + details;
}

// The GUID has a fixed length and the hex part starts after the last colon, so a name may itself
// contain colons: GUID:A:B:0102 gives the name A:B and the bytes 01 02.
sim::PeiVariableEntry ParsePeiVar(const std::string& text) {
  const std::string what = "--pei-var '" + text + "'";
  // The length test comes first, which keeps the index of the separator inside the text and leaves
  // at least one character after it.
  if (text.size() < GUID_TEXT_LENGTH + 2 || text[GUID_TEXT_LENGTH] != ':') {
    throw UsageError{what + ": expected GUID:NAME:HEX"};
  }
  const std::string rest = text.substr(GUID_TEXT_LENGTH + 1);
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) throw UsageError{what + ": expected GUID:NAME:HEX, with a name"};
  sim::PeiVariableEntry entry;
  entry.guid = ParseGuidArgument(text.substr(0, GUID_TEXT_LENGTH));
  entry.name = Utf16FromUtf8(rest.substr(0, colon), what + " NAME");
  entry.trailer = ParseHexArgument(rest.substr(colon + 1), what);
  // The name counts as UTF-16 with its terminator: Foo with 4 trailing bytes takes 18 + 2 * 4 + 4
  // = 30 bytes. The limit is 0xFFF8 - 24 = 65504.
  const size_t size = kEntryHeader + 2 * (entry.name.size() + 1) + entry.trailer.size();
  if (size > kMaxHobData) {
    throw UsageError{what + ": an entry of " + std::to_string(size) + " bytes does not fit a HOB (at most " +
                     std::to_string(kMaxHobData) + ")"};
  }
  return entry;
}

// The buffer is as large as the NV store, so a variable kept there fits without a sizing call. Any
// status but success gives nullopt, and attributes should then be ignored.
std::optional<std::vector<uint8_t>> ReadVariable(ToolPlatform& service, const std::u16string& name, const EFI_GUID& guid,
                                                 UINT32* attributes) {
  std::vector<uint8_t> data(service.NvStore()->size);
  UINTN size = data.size();
  std::u16string n = name;
  if (GetVariableCore(service.d(), n.c_str(), &guid, attributes, &size, data.data()) != EFI_SUCCESS) return std::nullopt;
  data.resize(size);
  return data;
}

}  // namespace

std::set<std::string> PreSmmValueOptions() { return {kStoreHobOption}; }
std::set<std::string> PreSmmRepeatableOptions() { return {kPeiVarOption}; }

PreSmmInputs PreSmmInputsFrom(const Args& args) {
  PreSmmInputs inputs;
  for (const std::string& text : args.Values(kPeiVarOption)) inputs.entries.push_back(ParsePeiVar(text));
  if (std::optional<std::string> path = args.Value(kStoreHobOption)) {
    const std::string what = "--store-hob '" + *path + "'";
    std::vector<uint8_t> file = ReadInputFile(*path, "--store-hob");
    try {
      inputs.store = sim::ReadEdkStoreFile(file);
    } catch (const std::invalid_argument& e) {
      throw CommandError{what + ": " + e.what()};
    }
    // Just the used part travels in the HOB, so a store file far larger than 65504 bytes is
    // accepted while its records stay within that.
    if (inputs.store->used.size() > kMaxHobData) {
      throw CommandError{what + ": the used part of the store (" + std::to_string(inputs.store->used.size()) +
                         " bytes) does not fit one HOB (at most " + std::to_string(kMaxHobData) + ")"};
    }
    // Set together with store; PrintPreSmmImport tests store alone before it dereferences the
    // path.
    inputs.storePath = *path;
  }
  return inputs;
}

void AddPreSmmHobs(sim::Platform& platform, const PreSmmInputs& inputs) {
  // Entries go in by command-line order, the store last. Nothing here takes back HOBs already
  // added when a later one does not fit.
  try {
    for (const sim::PeiVariableEntry& e : inputs.entries) sim::AddPeiVariableEntryHob(platform.Hobs(), e);
    if (inputs.store) sim::AddVariableStoreHob(platform.Hobs(), inputs.store->form, inputs.store->used);
  } catch (const std::length_error& e) {
    throw CommandError{std::string("the HOBs do not fit the platform's HOB list: ") + e.what()};
  }
}

void PrintPreSmmImport(ToolPlatform& service, const PreSmmInputs& inputs) {
  if (!inputs.entries.empty()) {
    UINT32 attributes = 0;
    std::optional<std::vector<uint8_t>> gathered = ReadVariable(service, u"OrvPeiVarStr", gPeiVariableStoreGuid, &attributes);
    // The first two bytes are the entry count, low byte first: 02 00 prints 2 entries. A shorter
    // value can't hold a count and is reported as not written.
    if (gathered && gathered->size() >= 2) {
      std::printf("OrvPeiVarStr: %u entr%s, %zu bytes\n", (*gathered)[0] | (*gathered)[1] << 8,
                  ((*gathered)[0] | (*gathered)[1] << 8) == 1 ? "y" : "ies", gathered->size());
    } else {
      std::printf("OrvPeiVarStr: not written\n");
    }
  }
  if (!inputs.store) return;
  const sim::EdkStoreFile& store = *inputs.store;
  std::printf("store HOB from '%s': %zu record%s, %s variable headers, %zu bytes\n", inputs.storePath->c_str(),
              store.variables.size(), store.variables.size() == 1 ? "" : "s",
              store.form == sim::EdkHeaderForm::Authenticated ? "authenticated" : "plain", store.used.size());

  // The writes that did not land are made again on a copy of the resulting store, for the status
  // SetVariable gives them.
  VarStoreInfo* nv = service.NvStore();
  // A copy, so the repeated writes below can't change the store that ReadVariable keeps
  // consulting.
  std::vector<uint8_t> result(nv->base, nv->base + nv->size);
  BankLayout layout;
  layout.size = nv->size;
  layout.firstRecordOffset = nv->firstRecordOffset;
  ToolPlatform replay(nv->size);
  replay.LoadStores(result.data(), layout);

  // Each record raises exactly one counter, so the three add up to the number of records.
  size_t imported = 0, refused = 0, skipped = 0;
  for (const sim::EdkVariable& v : store.variables) {
    if (v.state != sim::kEdkAdded) {
      ++skipped;
      std::printf("  skipped   %s: %s\n", Described(v).c_str(), StateText(v.state).c_str());
      continue;
    }
    UINT32 attributes = 0;
    std::optional<std::vector<uint8_t>> now = ReadVariable(service, v.name, v.guid, &attributes);
    // Data and attributes must both match; a variable of the same name with other contents does
    // not count as imported.
    if (now && *now == v.data && attributes == v.attributes) {
      ++imported;
      std::printf("  imported  %s\n", Described(v).c_str());
      continue;
    }
    ++refused;
    std::string why = "refused by the import (no data or no attributes: a delete to SetVariable)";
    // Without data or attributes the write would be a delete, so it is not repeated and the
    // default reason stands. Repeating it could remove a variable from the copy and alter the
    // status of later records.
    if (!v.data.empty() && v.attributes != 0) {
      std::u16string name = v.name;
      name.push_back(u'\0');
      EFI_GUID guid = v.guid;
      std::vector<uint8_t> data = v.data;
      // A write that succeeds stays in the replay store, so later records are tried against it as
      // well.
      EFI_STATUS s = SetVariableEntry(replay.d(), name.data(), &guid, v.attributes, data.size(), data.data());
      why = EFI_ERROR(s) ? StatusText(s) : "not written (SetVariable takes it on the result)";
      // For example, attributes 0x27 include the 0x20 bit for time-based authentication, so an
      // error for such a record gets the extra note.
      if (EFI_ERROR(s) && (v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
        why += " (a time-based authenticated write whose data carries no signed descriptor)";
      }
    }
    std::printf("  refused   %s: %s\n", Described(v).c_str(), why.c_str());
  }
  std::printf("store HOB: %zu imported, %zu refused, %zu skipped\n", imported, refused, skipped);
}

}  // namespace smmvar
