/*
 * Tests how boot-phase code finds firmware volumes through the platform's boot services and reads
 * file sections from them. The first test walks the volume handles as a client would, with volumes
 * that hold the file, lack it or fail, and counts the reads each volume saw. The others call
 * ReadSection, LocateHandleBuffer and HandleProtocol directly to pin down selection, truncation
 * and error codes. Buffers handed out come from the platform's pool, so the tests free them and
 * then expect no live boot allocations.
 */
#include "platform/firmware_volume.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/store_builder.h"
#include "platform/platform.h"

namespace {

using simtest::kGuidA;
using simtest::kGuidB;

const std::vector<uint8_t> kContents = {0x4E, 0x56, 0x41, 0x52, 1, 2, 3};

// Looks for a raw section the way a boot-phase client does: every handle that carries the firmware-
// volume protocol, in order, until one volume yields the section; every buffer is released.
std::optional<std::vector<uint8_t>> ReadFromFirstVolumeThatHasIt(sim::Platform& p, const EFI_GUID& file) {
  EFI_BOOT_SERVICES* bs = p.SystemTable()->BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // With no volume the call fails and hands out no array, so this early return has nothing to
  // free.
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles))) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> found;
  // Ending the loop on the first find leaves later volumes unread, which is where the expected
  // read counts {1, 0} come from.
  for (UINTN i = 0; i < count && !found; ++i) {
    VOID* iface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &gEfiFirmwareVolume2ProtocolGuid, &iface))) continue;
    auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(iface);
    VOID* buffer = nullptr;
    UINTN size = 0;
    // Preset to a non-zero value, so the check for 0 below shows that ReadSection really wrote the
    // status.
    UINT32 authentication = 0xFFFFFFFF;
    // An error moves on to the next volume, so a volume that fails to read is treated like one
    // that lacks the file.
    if (EFI_ERROR(fv->ReadSection(fv, &file, EFI_SECTION_RAW, 0, &buffer, &size, &authentication))) continue;
    EXPECT_EQ(authentication, 0u);
    EXPECT_FALSE(p.InSmram(buffer, size));
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // The bytes are copied because the pool buffer is released right after.
    found.emplace(bytes, bytes + size);
    EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  }
  // The handle array is an allocation of its own and is due for release whether or not the file
  // was found.
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);
  return found;
}

enum class Volume { Has, Lacks, Fails };

TEST(FirmwareVolumes, TheFileIsReadFromTheFirstVolumeThatYieldsIt) {
  struct Row {
    const char* what;
    std::vector<Volume> volumes;
    bool found;
    // Expected ReadSection calls, in the order the volumes were added; 0 means the search ended
    // before that volume.
    std::vector<size_t> readsPerVolume;
  } rows[] = {
      {"in the only volume", {Volume::Has}, true, {1}},
      {"only in a later volume", {Volume::Lacks, Volume::Has}, true, {1, 1}},
      {"in both: the first answers", {Volume::Has, Volume::Has}, true, {1, 0}},
      {"the first volume fails to read", {Volume::Fails, Volume::Has}, true, {1, 1}},
      {"no volume at all", {}, false, {}},
      {"no volume holds it", {Volume::Lacks, Volume::Lacks}, false, {1, 1}},
      {"the only volume fails to read", {Volume::Fails}, false, {1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new platform per row starts the read and allocation counts from zero.
    sim::Platform p;
    std::vector<sim::FirmwareVolume*> volumes;
    for (Volume v : r.volumes) {
      sim::FirmwareVolume& fv = p.AddFirmwareVolume();
      fv.AddRawFile(kGuidB, {9, 9});  // another file in every volume
      // A failing volume holds the file as well, so its miss is due to the injected error alone.
      if (v != Volume::Lacks) fv.AddRawFile(kGuidA, kContents);
      if (v == Volume::Fails) fv.FailReadSection(EFI_DEVICE_ERROR);
      // The pointers are used after more volumes have been added, so the platform must keep the
      // volumes at fixed addresses.
      volumes.push_back(&fv);
    }
    const auto read = ReadFromFirstVolumeThatHasIt(p, kGuidA);
    EXPECT_EQ(read.has_value(), r.found);
    if (read) {
      EXPECT_EQ(*read, kContents);
    }
    for (size_t i = 0; i < volumes.size(); ++i) EXPECT_EQ(volumes[i]->ReadSectionCalls(), r.readsPerVolume[i]) << i;
    EXPECT_EQ(p.LiveBootAllocations(), 0u);
    EXPECT_EQ(p.InvalidFrees(), 0u);
  }
}

TEST(FirmwareVolumes, ReadSectionPicksTypeAndInstanceAndFillsACallersBuffer) {
  sim::Platform p;
  sim::FirmwareVolume& fv = p.AddFirmwareVolume();
  constexpr EFI_SECTION_TYPE kUserInterface = 0x15;
  fv.AddSection(kGuidA, kUserInterface, {'U', 0, 'I', 0})
      .AddRawFile(kGuidA, {1, 1, 1})
      .AddRawFile(kGuidA, {2, 2});
  EFI_FIRMWARE_VOLUME2_PROTOCOL* proto = fv.Protocol();
  struct Row {
    const char* what;
    EFI_SECTION_TYPE type;
    UINTN instance;
    UINTN room;  // caller's buffer size; 0: let ReadSection allocate
    EFI_STATUS expected;
    std::vector<uint8_t> bytes;
    // The full size of the section even when the copy is cut short: with room for 2 of 3 bytes, 2
    // are copied and 3 is reported.
    UINTN sizeOut;
  } rows[] = {
      {"first raw section", EFI_SECTION_RAW, 0, 0, EFI_SUCCESS, {1, 1, 1}, 3},
      {"second raw section", EFI_SECTION_RAW, 1, 0, EFI_SUCCESS, {2, 2}, 2},
      {"no third raw section", EFI_SECTION_RAW, 2, 0, EFI_NOT_FOUND, {}, 0},
      {"any type, first", EFI_SECTION_ALL, 0, 0, EFI_SUCCESS, {'U', 0, 'I', 0}, 4},
      {"caller's buffer large enough", EFI_SECTION_RAW, 0, 8, EFI_SUCCESS, {1, 1, 1}, 3},
      {"caller's buffer too small: truncated", EFI_SECTION_RAW, 0, 2, EFI_WARN_BUFFER_TOO_SMALL, {1, 1}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> room(r.room, 0xEE);
    VOID* buffer = r.room != 0 ? room.data() : nullptr;
    UINTN size = r.room;
    UINT32 authentication = 0;
    ASSERT_EQ(proto->ReadSection(proto, &kGuidA, r.type, r.instance, &buffer, &size, &authentication), r.expected);
    // Nothing was handed out for a missing section, so there is no buffer to compare or free.
    if (r.expected == EFI_NOT_FOUND) continue;
    EXPECT_EQ(size, r.sizeOut);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Compares as many bytes as the row lists, not the reported size: in the truncated row that
    // size is 3, one past the end of the two-byte buffer.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + r.bytes.size()), r.bytes);
    if (r.room == 0) {
      EXPECT_EQ(p.LiveBootAllocations(), 1u) << "a pool buffer of the platform";
      EXPECT_EQ(p.SystemTable()->BootServices->FreePool(buffer), EFI_SUCCESS);
    } else {
      // A caller's buffer must be filled in place, not replaced by a pool buffer.
      EXPECT_EQ(buffer, room.data());
    }
  }
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // The volume exists but holds no file of this name, which gives the same status as a missing
  // section instance.
  EXPECT_EQ(proto->ReadSection(proto, &kGuidB, EFI_SECTION_RAW, 0, &buffer, &size, &authentication), EFI_NOT_FOUND);
  EXPECT_EQ(proto->ReadSection(proto, &kGuidA, EFI_SECTION_RAW, 0, nullptr, &size, &authentication),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.LiveBootAllocations(), 0u);
}

TEST(BootHandles, LocateHandleBufferAndHandleProtocol) {
  sim::Platform p;
  EFI_BOOT_SERVICES* bs = p.SystemTable()->BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles),
            EFI_NOT_FOUND);
  EXPECT_EQ(handles, nullptr);
  EXPECT_EQ(p.LiveBootAllocations(), 0u);

  sim::FirmwareVolume& first = p.AddFirmwareVolume();
  sim::FirmwareVolume& second = p.AddFirmwareVolume();
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // Handles come back in the order the volumes were added, which the search for the first volume
  // relies on.
  EXPECT_EQ(handles[0], first.Handle());
  EXPECT_EQ(handles[1], second.Handle());
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);

  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles), EFI_SUCCESS);
  EXPECT_GT(count, 2u) << "the platform's own protocols have handles too";
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);

  VOID* iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(second.Handle(), &gEfiFirmwareVolume2ProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, second.Protocol());
  // A real handle without the protocol gives EFI_UNSUPPORTED, while an address that is no handle,
  // as below, gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs->HandleProtocol(second.Handle(), &gEfiSmmBase2ProtocolGuid, &iface), EFI_UNSUPPORTED);
  int notAHandle = 0;
  EXPECT_EQ(bs->HandleProtocol(&notAHandle, &gEfiFirmwareVolume2ProtocolGuid, &iface), EFI_INVALID_PARAMETER);
  // A search by protocol needs a GUID; the AllHandles search above does without one.
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &handles), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.LiveBootAllocations(), 0u);
}

}  // namespace
