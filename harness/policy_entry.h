// Variable-policy entries as bytes, the way a policy client builds them, and the "VCPC" request
// buffers that carry them to the policy SMI handler; a decoder for the entries of a dump.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/guid.h"
#include "smm/variable_policy.h"

namespace harness {

struct PolicyFields {
  EFI_GUID nameSpace{};
  std::optional<std::u16string> name;  // none: the whole namespace
  uint32_t minSize = 0;
  uint32_t maxSize = kPolicyNoMaxSize;
  uint32_t mustHave = 0;
  uint32_t cantHave = 0;
  uint8_t lockType = VARIABLE_POLICY_TYPE_NO_LOCK;
  // Lock on a variable's state (lockType 3).
  EFI_GUID stateNameSpace{};
  uint8_t stateValue = 0;
  std::u16string stateName;
};

namespace policy_bytes {
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// Writes the name and its 0 unit at `at`; the offset after them.
inline size_t PutName(std::vector<uint8_t>& b, size_t at, const std::u16string& name) {
  for (char16_t c : name) {
    Put16(b, at, c);
    at += 2;
  }
  Put16(b, at, 0);
  return at + 2;
}
inline std::u16string GetName(const uint8_t* p, size_t bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t c = Get16(p + i);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}
}  // namespace policy_bytes

// The entry exactly as the engine stores it (Size and OffsetToName computed).
inline std::vector<uint8_t> PolicyEntryBytes(const PolicyFields& fields) {
  using namespace policy_bytes;
  const bool onState = fields.lockType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE;
  const size_t offsetToName =
      kPolicyHeadSize + (onState ? kLockStateNameOffset + 2 * (fields.stateName.size() + 1) : 0);
  const size_t size = offsetToName + (fields.name ? 2 * (fields.name->size() + 1) : 0);
  std::vector<uint8_t> b(size, 0);
  Put32(b, kPolicyVersionOffset, VARIABLE_POLICY_ENTRY_REVISION);
  Put16(b, kPolicySizeOffset, static_cast<uint16_t>(size));
  Put16(b, kPolicyOffsetToNameOffset, static_cast<uint16_t>(offsetToName));
  std::memcpy(b.data() + kPolicyNamespaceOffset, &fields.nameSpace, sizeof(EFI_GUID));
  Put32(b, kPolicyMinSizeOffset, fields.minSize);
  Put32(b, kPolicyMaxSizeOffset, fields.maxSize);
  Put32(b, kPolicyMustHaveOffset, fields.mustHave);
  Put32(b, kPolicyCantHaveOffset, fields.cantHave);
  b[kPolicyLockTypeOffset] = fields.lockType;
  if (onState) {
    std::memcpy(b.data() + kPolicyHeadSize, &fields.stateNameSpace, sizeof(EFI_GUID));
    b[kPolicyHeadSize + kLockStateValueOffset] = fields.stateValue;
    PutName(b, kPolicyHeadSize + kLockStateNameOffset, fields.stateName);
  }
  if (fields.name) PutName(b, offsetToName, *fields.name);
  return b;
}

// The entries of a dump, in order; none when an entry's sizes do not fit the bytes.
inline std::optional<std::vector<PolicyFields>> DecodePolicyEntries(const std::vector<uint8_t>& dump) {
  using namespace policy_bytes;
  std::vector<PolicyFields> out;
  for (size_t at = 0; at < dump.size();) {
    if (dump.size() - at < kPolicyHeadSize) return std::nullopt;
    const uint8_t* e = dump.data() + at;
    const uint16_t size = Get16(e + kPolicySizeOffset);
    const uint16_t offsetToName = Get16(e + kPolicyOffsetToNameOffset);
    if (size < kPolicyHeadSize || size > dump.size() - at || offsetToName > size) return std::nullopt;
    PolicyFields s;
    std::memcpy(&s.nameSpace, e + kPolicyNamespaceOffset, sizeof(EFI_GUID));
    s.minSize = Get32(e + kPolicyMinSizeOffset);
    s.maxSize = Get32(e + kPolicyMaxSizeOffset);
    s.mustHave = Get32(e + kPolicyMustHaveOffset);
    s.cantHave = Get32(e + kPolicyCantHaveOffset);
    s.lockType = e[kPolicyLockTypeOffset];
    if (s.lockType == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
      if (offsetToName < kPolicyHeadSize + kLockStateNameOffset) return std::nullopt;
      std::memcpy(&s.stateNameSpace, e + kPolicyHeadSize, sizeof(EFI_GUID));
      s.stateValue = e[kPolicyHeadSize + kLockStateValueOffset];
      s.stateName = GetName(e + kPolicyHeadSize + kLockStateNameOffset,
                            offsetToName - kPolicyHeadSize - kLockStateNameOffset);
    }
    if (offsetToName != size) s.name = GetName(e + offsetToName, size - offsetToName);
    out.push_back(s);
    at += size;
  }
  return out;
}

// A "VCPC" request: the head with the command, then the parameters; padded with zeros to bufferSize.
inline std::vector<uint8_t> PolicyRequest(uint32_t command, const std::vector<uint8_t>& parameters = {},
                                          size_t bufferSize = 0) {
  using namespace policy_bytes;
  std::vector<uint8_t> b(std::max(kPolicyCommHeadSize + parameters.size(), bufferSize), 0);
  Put32(b, 0, VAR_CHECK_POLICY_COMM_SIG);
  Put32(b, 4, VAR_CHECK_POLICY_COMM_REVISION);
  Put32(b, kPolicyCommCommandOffset, command);
  if (!parameters.empty()) std::memcpy(b.data() + kPolicyCommHeadSize, parameters.data(), parameters.size());
  return b;
}

// The Result field of a "VCPC" buffer.
inline EFI_STATUS PolicyResult(const uint8_t* buffer) {
  using namespace policy_bytes;
  return static_cast<EFI_STATUS>(Get32(buffer + kPolicyCommResultOffset)) |
         static_cast<EFI_STATUS>(Get32(buffer + kPolicyCommResultOffset + 4)) << 32;
}

}  // namespace harness
