// The OS-facing side of the non-SMM half of the variable driver (the peer) as it talks to the SMM
// service: each request is built as the peer builds it (an EFI_SMM_COMMUNICATE_HEADER for
// gVariableCommGuid, then the handler's layout), placed in boot-services memory outside SMRAM, sent
// through the platform's SMM communication (the SMI dispatch), and the reply decoded from the same
// memory. Every UEFI variable call of the OS, and every tool that acts as the OS, goes this way.
//
// The request builders are free functions so that a test can build a well-formed request and then
// spoil it; Send places any bytes as the handler's buffer, also inside SMRAM, across an SMRAM edge or
// off the 8-byte alignment, and says whether anything around the buffer changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"
#include "smm/access_state.h"

namespace sim {

class Platform;

// Where Send puts the handler's buffer.
enum class CommPlacement {
  Normal,     // boot-services memory, 8-byte aligned (as the peer places it)
  InSmram,    // at the start of the first extra SMRAM region
  Straddle,   // 8 bytes below the first extra SMRAM region: the rest lies inside it
  Unaligned,  // boot-services memory, 4 bytes past an 8-byte boundary
};

struct CommReply {
  EFI_STATUS transport = EFI_SUCCESS;  // what the communication answered (EFI_NOT_FOUND: no handler took it)
  std::vector<uint8_t> buffer;         // the handler's buffer afterwards: as many bytes as were sent
  std::optional<EFI_STATUS> status;    // the word at the buffer's first 8-aligned byte, when 8 bytes lie there
  bool outsideUntouched = true;        // no byte within 64 of the buffer changed (the header aside)
};

// The request layouts. Names are given without their NUL; the builders add it.
std::vector<uint8_t> GetVariableRequest(const std::u16string& name, const EFI_GUID& guid, uint64_t dataSize);
std::vector<uint8_t> SetVariableRequest(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                        std::span<const uint8_t> data);
// areaSize: the bytes of the name area; the previous name (and its NUL) is cut to what fits.
std::vector<uint8_t> GetNextVariableNameRequest(uint64_t areaSize, const std::u16string& name, const EFI_GUID& guid);
std::vector<uint8_t> QueryVariableInfoRequest(uint32_t attributes);
std::vector<uint8_t> RequestToLockRequest(const std::u16string& name, const EFI_GUID& guid);
// A request of the function code alone (enter runtime, enforce the setup lock).
std::vector<uint8_t> FunctionRequest(uint64_t function);
std::vector<uint8_t> PropertySetRequest(const std::u16string& name, const EFI_GUID& guid,
                                        const VAR_CHECK_VARIABLE_PROPERTY& property);
std::vector<uint8_t> PropertyGetRequest(const std::u16string& name, const EFI_GUID& guid);

class PeerClient {
 public:
  // The client's memory comes from the platform's boot-services pool and is released after each call.
  explicit PeerClient(Platform& platform);

  // Sends bytes as the buffer of the handlers of handlerType. InSmram and Straddle need an extra SMRAM
  // region large enough (std::logic_error otherwise).
  CommReply Send(std::span<const uint8_t> payload, CommPlacement placement = CommPlacement::Normal);
  CommReply SendTo(const EFI_GUID& handlerType, std::span<const uint8_t> payload,
                   CommPlacement placement = CommPlacement::Normal);

  // The variable calls. Each answers the status of the reply (the raw word: a request the handler left
  // untouched answers its own function code), or the communication's error when no handler took it.
  // dataSize: in the room offered, out what the reply says; data: the bytes returned on success.
  EFI_STATUS GetVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t* attributes, uint64_t* dataSize,
                         std::vector<uint8_t>* data);
  // nameSize: in the name area's size, out the reply's; name and guid: in the previous, out the next
  // variable on success.
  EFI_STATUS GetNextVariableName(uint64_t* nameSize, std::u16string* name, EFI_GUID* guid);
  EFI_STATUS SetVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                         std::span<const uint8_t> data);
  EFI_STATUS QueryVariableInfo(uint32_t attributes, uint64_t* maximumStorage, uint64_t* remainingStorage,
                               uint64_t* maximumVariable);
  EFI_STATUS RequestToLock(const std::u16string& name, const EFI_GUID& guid);
  EFI_STATUS EnterRuntime();
  EFI_STATUS EnforceSetupLock();
  EFI_STATUS VariablePropertySet(const std::u16string& name, const EFI_GUID& guid,
                                 const VAR_CHECK_VARIABLE_PROPERTY& property);
  EFI_STATUS VariablePropertyGet(const std::u16string& name, const EFI_GUID& guid,
                                 VAR_CHECK_VARIABLE_PROPERTY* property);

  // A whole variable as an OS reads it (the size first, then the data): EFI_SUCCESS with the
  // attributes and data, or the status that stopped it.
  EFI_STATUS ReadVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t* attributes,
                          std::vector<uint8_t>* data);
  // Every variable GetNextVariableName lists, in its order, growing the name area as asked: EFI_SUCCESS
  // when the walk reached its end (EFI_NOT_FOUND), else the status that stopped it (out then holds
  // what came before).
  EFI_STATUS ListVariables(std::vector<std::pair<std::u16string, EFI_GUID>>* out);

  // Convenience for tools: the variable's data and attributes, or nothing when GetVariable fails.
  std::optional<std::vector<uint8_t>> Get(const std::u16string& name, const EFI_GUID& guid,
                                          uint32_t* attributes = nullptr);
  // Every variable GetNextVariableName lists, in its order.
  std::vector<std::pair<std::u16string, EFI_GUID>> List();

 private:
  EFI_STATUS Outcome(const CommReply& reply) const;
  Platform& platform_;
};

}  // namespace sim
