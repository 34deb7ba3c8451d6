// A service booted as firmware boots it, with the two kinds of writer the access rules tell apart: the
// OS (through the SetVariable of the communication handler and the runtime-services table, untrusted
// once SMM is locked) and another SMM driver (through the SMM variable protocol, always trusted).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"
#include "driver_state.h"
#include "entry/driver_entry.h"
#include "harness/booted_platform.h"

namespace smmtest {

enum class Writer { Os, SmmDriver };
inline const char* WriterName(Writer w) { return w == Writer::Os ? "Os" : "SmmDriver"; }

inline constexpr EFI_GUID kVendor = {0x5A7C0E11, 0x4D2B, 0x4E6F, {0x8A, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
inline constexpr EFI_GUID kOtherVendor = {0x5A7C0E12, 0x4D2B, 0x4E6F, {0x8A, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
inline constexpr EFI_GUID kExitBootServicesProtocol = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};

class BootedService {
 public:
  explicit BootedService(std::vector<uint8_t> flash = harness::FormattedFlash({}),
                         harness::BootOptions options = {})
      : p_(std::make_unique<harness::BootedPlatform>(std::move(flash), options)), options_(options) {}

  EFI_STATUS Boot() { return p_->Boot(); }
  // A new start from what the flash holds now.
  EFI_STATUS Reboot() {
    std::vector<uint8_t> flash = p_->part().Save();
    p_ = std::make_unique<harness::BootedPlatform>(std::move(flash), options_);
    return p_->Boot();
  }
  VarDriver* d() { return p_->d(); }
  sim::Platform& platform() { return p_->platform(); }

  EFI_STATUS Set(Writer w, const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const std::vector<uint8_t>& data) {
    std::u16string n = name;
    EFI_GUID g = guid;
    std::vector<uint8_t> copy = data;
    VOID* bytes = copy.empty() ? nullptr : copy.data();
    return w == Writer::Os ? FilteredSetVariable(d(), n.data(), &g, attributes, copy.size(), bytes)
                           : SmmProtocolSetVariable(d(), n.data(), &g, attributes, copy.size(), bytes);
  }
  std::optional<std::vector<uint8_t>> Get(const std::u16string& name, const EFI_GUID& guid,
                                          UINT32* attributes = nullptr) {
    return p_->Get(name, guid, attributes);
  }
  void ReadyToLock() { ASSERT_EQ(platform().SignalSmmReadyToLock(), EFI_SUCCESS); }
  void ExitBootServices() {
    static int token;
    ASSERT_EQ(platform().InstallSmmProtocol(kExitBootServicesProtocol, &token), EFI_SUCCESS);
  }

 private:
  std::unique_ptr<harness::BootedPlatform> p_;
  harness::BootOptions options_;
};

// A test on a freshly booted service.
class BootedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(service_.Boot(), EFI_SUCCESS); }
  VarDriver* d() { return service_.d(); }
  BootedService service_;
};

// A test run once per writer.
class PerWriterTest : public ::testing::TestWithParam<Writer> {
 protected:
  void SetUp() override { ASSERT_EQ(service_.Boot(), EFI_SUCCESS); }
  Writer writer() const { return GetParam(); }
  VarDriver* d() { return service_.d(); }
  BootedService service_;
};

inline std::vector<uint8_t> Bytes(size_t n, uint8_t value = 0x5A) { return std::vector<uint8_t>(n, value); }

}  // namespace smmtest
