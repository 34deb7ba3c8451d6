/*
 * Turns variable calls into request buffers, sends them through the platform's SMM communication
 * and reads the answer back out of the same bytes. A variable call runs a builder, then Send, then
 * Outcome, and takes its results from the offsets at which the request had its fields. The
 * builders touch no platform state. PeerClient keeps nothing between calls but the platform
 * reference, so a walk over the names goes on only because the caller passes the previous name and
 * GUID back in.
 */
#include "platform/peer_client.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/pi_tables.h"
#include "platform/platform.h"
#include "smm/variable_comm_handler.h"

namespace sim {

namespace {

// Bytes around the buffer that Send watches for stray writes.
constexpr size_t kMargin = 64;
constexpr size_t kHeader = sizeof(EFI_SMM_COMMUNICATE_HEADER);
// The extra SMRAM region the hostile placements use.
constexpr size_t kTestRegion = 1;
constexpr size_t kStraddleBelow = 8;

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A field that does not lie wholly in the buffer reads as a zeroed value, so a short reply gives
// zeros and no read past the end. In 20 bytes, an 8-byte field at offset 12 is read and one at 16
// is not.
template <typename T>
T Take(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::u16string WithNul(const std::u16string& name) {
  std::u16string n = name;
  n.push_back(u'\0');
  return n;
}

// Counts bytes with the NUL: "Boot" gives (4 + 1) * 2 = 10.
size_t NameBytes(const std::u16string& name) { return (name.size() + 1) * sizeof(char16_t); }

// Copies at most room bytes and adds no NUL after a cut: "Boot" in a room of 6 leaves "Boo"
// without a terminator.
void PutName(std::vector<uint8_t>& bytes, size_t offset, const std::u16string& name, size_t room) {
  const std::u16string n = WithNul(name);
  std::memcpy(bytes.data() + offset, n.data(), std::min(room, n.size() * sizeof(char16_t)));
}

// The name in bytes [offset, offset + size): up to its first NUL unit.
std::u16string NameAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
  std::u16string name;
  // Both bytes of a unit must lie inside the size and the buffer, so an odd last byte is dropped:
  // size 5 yields at most 2 units.
  for (size_t i = 0; offset + 2 * i + 1 < bytes.size() && 2 * i + 1 < size; ++i) {
    char16_t unit = 0;
    std::memcpy(&unit, bytes.data() + offset + 2 * i, sizeof unit);
    if (unit == 0) break;
    name.push_back(unit);
  }
  return name;
}

// Lays out head, name and data with no padding between them: "Boot" with 4 data bytes gives the
// head plus 14 bytes, the data starting 10 past the head. The data area stays zero here; a read
// offers it as room for the answer, and SetVariableRequest fills it afterwards.
std::vector<uint8_t> AccessRequest(uint64_t function, const std::u16string& name, const EFI_GUID& guid,
                                   uint32_t attributes, uint64_t dataSize) {
  const size_t nameSize = NameBytes(name);
  std::vector<uint8_t> bytes(sizeof(VAR_COMM_ACCESS_VARIABLE) + nameSize + dataSize, 0);
  VAR_COMM_ACCESS_VARIABLE head = {function, guid, attributes, 0, nameSize, dataSize};
  Put(bytes, 0, head);
  PutName(bytes, sizeof head, name, nameSize);
  return bytes;
}

// The area size is separate from the name's length because in a walk the same area must also take
// the next name, which may be longer than the previous one.
std::vector<uint8_t> NameRequest(uint64_t function, uint64_t areaSize, const std::u16string& name,
                                 const EFI_GUID& guid) {
  std::vector<uint8_t> bytes(sizeof(VAR_COMM_VARIABLE_NAME) + areaSize, 0);
  VAR_COMM_VARIABLE_NAME head = {function, areaSize, guid};
  Put(bytes, 0, head);
  PutName(bytes, sizeof head, name, areaSize);
  return bytes;
}

std::vector<uint8_t> PropertyRequest(uint64_t function, const std::u16string& name, const EFI_GUID& guid,
                                     const VAR_CHECK_VARIABLE_PROPERTY& property) {
  const size_t nameSize = NameBytes(name);
  std::vector<uint8_t> bytes(sizeof(VAR_COMM_PROPERTY) + nameSize, 0);
  VAR_COMM_PROPERTY head = {function, guid, nameSize, property};
  Put(bytes, 0, head);
  PutName(bytes, sizeof head, name, nameSize);
  return bytes;
}

}  // namespace

std::vector<uint8_t> GetVariableRequest(const std::u16string& name, const EFI_GUID& guid, uint64_t dataSize) {
  return AccessRequest(VAR_COMM_GET_VARIABLE, name, guid, 0, dataSize);
}

std::vector<uint8_t> SetVariableRequest(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                        std::span<const uint8_t> data) {
  std::vector<uint8_t> bytes = AccessRequest(VAR_COMM_SET_VARIABLE, name, guid, attributes, data.size());
  // AccessRequest puts the data area last, so its start is found by counting back from the end. An
  // empty span is skipped because its pointer may be null.
  if (!data.empty()) std::memcpy(bytes.data() + bytes.size() - data.size(), data.data(), data.size());
  return bytes;
}

std::vector<uint8_t> GetNextVariableNameRequest(uint64_t areaSize, const std::u16string& name, const EFI_GUID& guid) {
  return NameRequest(VAR_COMM_GET_NEXT_VARIABLE_NAME, areaSize, name, guid);
}

std::vector<uint8_t> QueryVariableInfoRequest(uint32_t attributes) {
  std::vector<uint8_t> bytes(sizeof(VAR_COMM_QUERY_INFO), 0);
  Put(bytes, 0, VAR_COMM_QUERY_VARIABLE_INFO);
  Put(bytes, offsetof(VAR_COMM_QUERY_INFO, Attributes), attributes);
  return bytes;
}

std::vector<uint8_t> RequestToLockRequest(const std::u16string& name, const EFI_GUID& guid) {
  return NameRequest(VAR_COMM_REQUEST_TO_LOCK, NameBytes(name), name, guid);
}

std::vector<uint8_t> FunctionRequest(uint64_t function) {
  std::vector<uint8_t> bytes(VAR_COMM_STATUS_SIZE);
  Put(bytes, 0, function);
  return bytes;
}

std::vector<uint8_t> PropertySetRequest(const std::u16string& name, const EFI_GUID& guid,
                                        const VAR_CHECK_VARIABLE_PROPERTY& property) {
  return PropertyRequest(VAR_COMM_VARIABLE_PROPERTY_SET, name, guid, property);
}

std::vector<uint8_t> PropertyGetRequest(const std::u16string& name, const EFI_GUID& guid) {
  // The property goes out value-initialised; its place in the request is where VariablePropertyGet
  // finds the answer.
  return PropertyRequest(VAR_COMM_VARIABLE_PROPERTY_GET, name, guid, {});
}

PeerClient::PeerClient(Platform& platform) : platform_(platform) {}

CommReply PeerClient::Send(std::span<const uint8_t> payload, CommPlacement placement) {
  return SendTo(gVariableCommGuid, payload, placement);
}

CommReply PeerClient::SendTo(const EFI_GUID& handlerType, std::span<const uint8_t> payload, CommPlacement placement) {
  const size_t length = payload.size();
  EFI_BOOT_SERVICES* bs = platform_.SystemTable()->BootServices;
  VOID* block = nullptr;
  uint8_t* data = nullptr;
  if (placement == CommPlacement::Normal || placement == CommPlacement::Unaligned) {
    // Pool blocks are 16-aligned and margin + header is a multiple of 8.
    const size_t shift = placement == CommPlacement::Unaligned ? 4 : 0;
    // The block ends exactly where the trailing margin ends: with shift 4 the watched window
    // begins 4 bytes into the block and still fits.
    if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, kMargin + kHeader + shift + length + kMargin, &block))) {
      throw std::bad_alloc();
    }
    data = static_cast<uint8_t*>(block) + kMargin + kHeader + shift;
  } else {
    if (platform_.SmramRegionCount() <= kTestRegion) {
      throw std::logic_error("a buffer in SMRAM needs an extra SMRAM region (PlatformOptions::extraSmramRegions)");
    }
    uint8_t* base = platform_.SmramRegionBase(kTestRegion);
    const size_t below = placement == CommPlacement::Straddle ? kStraddleBelow : 0;
    // Payload and trailing margin may run past the region into its guard space; Straddle has 8
    // bytes more because it begins that much lower.
    if (length + kMargin > platform_.SmramRegionSize(kTestRegion) + platform_.SmramGuardSize() + below) {
      throw std::logic_error("the buffer is larger than the SMRAM region for test buffers");
    }
    data = base - below;
  }
  uint8_t* header = data - kHeader;
  uint8_t* windowStart = header - kMargin;
  const size_t windowSize = kMargin + kHeader + length + kMargin;
  EFI_SMM_COMMUNICATE_HEADER head = {handlerType, length};
  std::memcpy(header, &head, sizeof head);
  if (length != 0) std::memcpy(data, payload.data(), length);
  // Taken after the header and payload are written, so that the comparison below shows changes
  // made by the call and not by this setup.
  const std::vector<uint8_t> before(windowStart, windowStart + windowSize);

  CommReply reply;
  size_t commSize = kHeader + length;
  reply.transport = platform_.Communicate(header, &commSize);
  reply.buffer.assign(data, data + length);
  const size_t touchedFrom = kMargin, touchedTo = kMargin + kHeader + length;
  for (size_t i = 0; i < windowSize; ++i) {
    if ((i < touchedFrom || i >= touchedTo) && windowStart[i] != before[i]) reply.outsideUntouched = false;
  }
  // Distance from data to the next aligned address: 0 for an aligned buffer, 4 for one that starts
  // 4 past an 8-byte boundary. If a whole status word does not fit from there, status stays empty.
  const size_t skip = (0 - reinterpret_cast<uintptr_t>(data)) & (VAR_COMM_ALIGNMENT - 1);
  if (length >= skip + VAR_COMM_STATUS_SIZE) reply.status = Take<EFI_STATUS>(reply.buffer, skip);
  if (block != nullptr) bs->FreePool(block);
  return reply;
}

EFI_STATUS PeerClient::Outcome(const CommReply& reply) const {
  // A reply too short for a status word falls back to the transport's answer, which may be
  // success.
  if (EFI_ERROR(reply.transport) || !reply.status) return reply.transport;
  return *reply.status;
}

EFI_STATUS PeerClient::GetVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t* attributes,
                                   uint64_t* dataSize, std::vector<uint8_t>* data) {
  const uint64_t room = dataSize != nullptr ? *dataSize : 0;
  const CommReply reply = Send(GetVariableRequest(name, guid, room));
  const EFI_STATUS status = Outcome(reply);
  const uint64_t replied = Take<uint64_t>(reply.buffer, offsetof(VAR_COMM_ACCESS_VARIABLE, DataSize));
  if (attributes != nullptr) *attributes = Take<uint32_t>(reply.buffer, offsetof(VAR_COMM_ACCESS_VARIABLE, Attributes));
  if (dataSize != nullptr) *dataSize = replied;
  if (data != nullptr && status == EFI_SUCCESS) {
    const size_t offset = sizeof(VAR_COMM_ACCESS_VARIABLE) + NameBytes(name);
    // The reply may name a larger size than was offered; the smaller of the two keeps the copy
    // inside the buffer, which was built with exactly room data bytes. With replied 100 and room
    // 40, 40 are copied.
    const size_t n = static_cast<size_t>(std::min(replied, room));
    data->assign(reply.buffer.begin() + offset, reply.buffer.begin() + offset + n);
  }
  return status;
}

// name and guid change only on success, while nameSize changes on every call. ListVariables relies
// on this to repeat a step with a larger area after EFI_BUFFER_TOO_SMALL.
EFI_STATUS PeerClient::GetNextVariableName(uint64_t* nameSize, std::u16string* name, EFI_GUID* guid) {
  const uint64_t area = *nameSize;
  const CommReply reply = Send(GetNextVariableNameRequest(area, *name, *guid));
  const EFI_STATUS status = Outcome(reply);
  *nameSize = Take<uint64_t>(reply.buffer, offsetof(VAR_COMM_VARIABLE_NAME, NameSize));
  if (status == EFI_SUCCESS) {
    *guid = Take<EFI_GUID>(reply.buffer, offsetof(VAR_COMM_VARIABLE_NAME, VendorGuid));
    *name = NameAt(reply.buffer, sizeof(VAR_COMM_VARIABLE_NAME), static_cast<size_t>(std::min(*nameSize, area)));
  }
  return status;
}

EFI_STATUS PeerClient::SetVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                   std::span<const uint8_t> data) {
  return Outcome(Send(SetVariableRequest(name, guid, attributes, data)));
}

EFI_STATUS PeerClient::QueryVariableInfo(uint32_t attributes, uint64_t* maximumStorage, uint64_t* remainingStorage,
                                         uint64_t* maximumVariable) {
  const CommReply reply = Send(QueryVariableInfoRequest(attributes));
  const EFI_STATUS status = Outcome(reply);
  if (status == EFI_SUCCESS) {
    *maximumStorage = Take<uint64_t>(reply.buffer, offsetof(VAR_COMM_QUERY_INFO, MaximumVariableStorageSize));
    *remainingStorage = Take<uint64_t>(reply.buffer, offsetof(VAR_COMM_QUERY_INFO, RemainingVariableStorageSize));
    *maximumVariable = Take<uint64_t>(reply.buffer, offsetof(VAR_COMM_QUERY_INFO, MaximumVariableSize));
  }
  return status;
}

EFI_STATUS PeerClient::RequestToLock(const std::u16string& name, const EFI_GUID& guid) {
  return Outcome(Send(RequestToLockRequest(name, guid)));
}

EFI_STATUS PeerClient::EnterRuntime() { return Outcome(Send(FunctionRequest(VAR_COMM_ENTER_RUNTIME))); }

EFI_STATUS PeerClient::EnforceSetupLock() { return Outcome(Send(FunctionRequest(VAR_COMM_ENFORCE_SETUP_LOCK))); }

EFI_STATUS PeerClient::VariablePropertySet(const std::u16string& name, const EFI_GUID& guid,
                                           const VAR_CHECK_VARIABLE_PROPERTY& property) {
  return Outcome(Send(PropertySetRequest(name, guid, property)));
}

EFI_STATUS PeerClient::VariablePropertyGet(const std::u16string& name, const EFI_GUID& guid,
                                           VAR_CHECK_VARIABLE_PROPERTY* property) {
  const CommReply reply = Send(PropertyGetRequest(name, guid));
  const EFI_STATUS status = Outcome(reply);
  if (status == EFI_SUCCESS && property != nullptr) {
    *property = Take<VAR_CHECK_VARIABLE_PROPERTY>(reply.buffer, offsetof(VAR_COMM_PROPERTY, Property));
  }
  return status;
}

EFI_STATUS PeerClient::ReadVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t* attributes,
                                    std::vector<uint8_t>* data) {
  uint64_t size = 0;
  // Offers no room, so that a variable with data answers EFI_BUFFER_TOO_SMALL and its size, which
  // is then the room for the second call. Success at this point ends the read with data empty.
  EFI_STATUS status = GetVariable(name, guid, attributes, &size, nullptr);
  data->clear();
  if (status == EFI_BUFFER_TOO_SMALL) status = GetVariable(name, guid, attributes, &size, data);
  return status;
}

std::optional<std::vector<uint8_t>> PeerClient::Get(const std::u16string& name, const EFI_GUID& guid,
                                                    uint32_t* attributes) {
  std::vector<uint8_t> data;
  if (ReadVariable(name, guid, attributes, &data) != EFI_SUCCESS) return std::nullopt;
  return data;
}

EFI_STATUS PeerClient::ListVariables(std::vector<std::pair<std::u16string, EFI_GUID>>* out) {
  out->clear();
  std::u16string name;
  EFI_GUID guid{};
  uint64_t area = 512;
  // Each step moves on; the bound only keeps a broken service from holding the caller for ever.
  for (size_t step = 0; step < (1u << 20); ++step) {
    uint64_t size = area;
    const EFI_STATUS status = GetNextVariableName(&size, &name, &guid);
    // Requiring size > area makes the area grow with every retry; a too-small answer that asks for
    // no more is returned as an error below. A reply of 600 to an area of 512 repeats the step
    // with 600 and the same previous name.
    if (status == EFI_BUFFER_TOO_SMALL && size > area) {
      area = size;
      continue;
    }
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return status;
    out->emplace_back(name, guid);
  }
  // Reached after 1048576 steps, retries included; out still holds the names found.
  return EFI_ABORTED;
}

std::vector<std::pair<std::u16string, EFI_GUID>> PeerClient::List() {
  std::vector<std::pair<std::u16string, EFI_GUID>> out;
  // The status is dropped, so a walk that stops early returns the entries found until then, and an
  // empty list may also mean a failure.
  ListVariables(&out);
  return out;
}

}  // namespace sim
