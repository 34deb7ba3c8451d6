// Real data: the variable stores the Debian ovmf package ships (OVMF with the Microsoft keys enrolled),
// handed to a fresh service as the variable store HOB of an earlier phase. Every record the store
// holds as added arrives with its attributes and data, except the time-based authenticated ones (the
// keys and their certificate database), which are stored without the signed header an authenticated
// write needs and are refused; records in any other state are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "harness/booted_platform.h"
#include "platform/pre_smm_variables.h"

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TimeBasedAuthenticated(const sim::EdkVariable& v) {
  return (v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
}

class OvmfImport : public testing::TestWithParam<const char*> {};

TEST_P(OvmfImport, AddedVariablesArriveKeysAreRefusedTheRestIsSkipped) {
  const std::filesystem::path path = GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing (Debian package ovmf)";
  const sim::EdkStoreFile store = sim::ReadEdkStoreFile(ReadFile(path));

  harness::BootOptions options;
  options.layout.storeSize = 0x40000;
  options.beforeBoot = [&](sim::Platform& p) { sim::AddVariableStoreHob(p.Hobs(), store.form, store.used); };
  harness::BootedPlatform booted(harness::FormattedFlash(options.layout), options);
  ASSERT_EQ(booted.Boot(), EFI_SUCCESS);

  size_t arrived = 0, refused = 0, skipped = 0;
  for (const sim::EdkVariable& v : store.variables) {
    UINT32 attributes = 0;
    std::optional<std::vector<uint8_t>> got = booted.Get(v.name, v.guid, &attributes);
    if (v.state != sim::kEdkAdded) {
      ++skipped;
      continue;
    }
    if (TimeBasedAuthenticated(v)) {
      ++refused;
      EXPECT_FALSE(got.has_value());
      // The same write made now is refused as the import's was: the data carries no authentication
      // descriptor (Unsupported while no crypto service is located).
      EXPECT_THAT(booted.Set(v.name, v.guid, v.attributes, v.data),
                  testing::AnyOf(EFI_SECURITY_VIOLATION, EFI_UNSUPPORTED));
      continue;
    }
    ++arrived;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v.data);
    EXPECT_EQ(attributes, v.attributes);
  }
  EXPECT_GT(arrived, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(skipped, 0u);
  for (const char16_t* key : {u"PK", u"KEK", u"db", u"dbx"}) {
    bool found = false;
    for (const sim::EdkVariable& v : store.variables) found = found || (v.name == key && v.state == sim::kEdkAdded);
    EXPECT_TRUE(found) << "the store holds no added key variable";
  }
}

INSTANTIATE_TEST_SUITE_P(OvmfImport, OvmfImport,
                         testing::Values("/usr/share/OVMF/OVMF_VARS_4M.ms.fd", "/usr/share/OVMF/OVMF_VARS.ms.fd"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Vars4MiB" : "Vars2MiB");
                         });

}  // namespace
