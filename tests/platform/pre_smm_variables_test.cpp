// The platform's encoder of earlier boot phases' variables, checked against the layouts of the public
// EDK II format as real firmware writes them: the Debian OVMF variable files (package ovmf), read and
// encoded again byte for byte, and hand-written bytes of one record of each header form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/pre_smm_variables.h"

namespace {

using sim::EdkHeaderForm;

constexpr EFI_GUID kVendor = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  // The stream-buffer iterators pass the bytes through unformatted, so no whitespace is skipped. A
  // file that can't be opened gives an empty vector.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PreSmmVariables, OneRecordOfEachFormAsTheFormatLaysItOut) {
  sim::EdkVariable v;
  v.name = u"Ab";
  v.guid = kVendor;
  v.attributes = 0x07;
  v.data = {0xD0, 0xD1, 0xD2};
  v.monotonicCount = 0x0102030405060708ull;
  v.publicKeyIndex = 0x11;
  v.timeStamp.year = 2024;
  v.timeStamp.month = 5;
  // The GUID's first three fields are stored little-endian, so 0x01020304 becomes 04 03 02 01, and
  // its last eight bytes keep their order.
  const std::vector<uint8_t> guid = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                                     0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  // The name is 6 bytes with its NUL and the data 3. Three bytes of 0xFF bring the 9 up to 12, so
  // that the record ends on a 4-byte boundary, yet the size fields in the header still say 6 and
  // 3.
  const std::vector<uint8_t> nameAndData = {'A', 0, 'b', 0, 0, 0, 0xD0, 0xD1, 0xD2, 0xFF, 0xFF, 0xFF};

  sim::EdkVariableStore plain;
  plain.form = EdkHeaderForm::Plain;
  plain.variables = {v};
  // The size field counts the whole store with its padding: 28 bytes of store header, 32 of record
  // header and 12 of name, data and padding make 72, or 0x48.
  std::vector<uint8_t> expected = {0x16, 0x36, 0xCF, 0xDD, 0x75, 0x32, 0x64, 0x41, 0x98, 0xB6, 0xFE, 0x85,
                                   0x70, 0x7F, 0xFE, 0x7D, 0x48, 0, 0, 0, 0x5A, 0xFE, 0, 0, 0, 0, 0, 0,
                                   0xAA, 0x55, 0x3F, 0x00, 0x07, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0};
  expected.insert(expected.end(), guid.begin(), guid.end());
  expected.insert(expected.end(), nameAndData.begin(), nameAndData.end());
  EXPECT_EQ(plain.Encode(), expected);

  // No form is set here, so this also pins Authenticated as the default. Its record header adds
  // the monotonic count (8), time stamp (16) and key index (4) to the 32 bytes, and 28 + 60 + 12
  // gives 0x64.
  sim::EdkVariableStore authenticated;
  authenticated.variables = {v};
  expected = {0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43, 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92,
              0x64, 0, 0, 0, 0x5A, 0xFE, 0, 0, 0, 0, 0, 0,
              0xAA, 0x55, 0x3F, 0x00, 0x07, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1,
              0xE8, 0x07, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0};
  expected.insert(expected.end(), guid.begin(), guid.end());
  expected.insert(expected.end(), nameAndData.begin(), nameAndData.end());
  EXPECT_EQ(authenticated.Encode(), expected);
}

TEST(PreSmmVariables, AVariableEntryIsItsLengthGuidNameAndTrailer) {
  sim::PeiVariableEntry e;
  e.guid = kVendor;
  e.name = u"X";
  e.trailer = {0xEE};
  // The length 5 covers the name with its NUL (4 bytes) and the trailer (1), but not the GUID or
  // the length field itself.
  std::vector<uint8_t> expected = {5, 0, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x09, 0x0A,
                                   0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 'X', 0, 0, 0, 0xEE};
  EXPECT_EQ(sim::EncodePeiVariableEntry(e), expected);
}

class OvmfVariableFile : public testing::TestWithParam<const char*> {};

TEST_P(OvmfVariableFile, ReadsAndEncodesAgainByteForByte) {
  const std::filesystem::path path = GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing (Debian package ovmf)";
  const std::vector<uint8_t> file = ReadFile(path);
  const sim::EdkStoreFile store = sim::ReadEdkStoreFile(file);
  EXPECT_EQ(store.form, EdkHeaderForm::Authenticated);
  EXPECT_EQ(store.offset, 0x48u);  // behind the firmware volume's header
  ASSERT_FALSE(store.variables.empty());
  sim::EdkVariableStore again;
  // Without this, Encode would write the number of bytes it produced as the store size, while the
  // file's field also counts the erased space behind the records.
  again.sizeField = store.sizeField;
  again.variables = store.variables;
  EXPECT_EQ(again.Encode(), store.used);
  // Behind the used part the store is erased.
  for (size_t i = store.offset + store.used.size(); i < store.offset + store.sizeField; ++i) {
    ASSERT_EQ(file[i], 0xFF) << "offset " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(PreSmmVariables, OvmfVariableFile,
                         testing::Values("/usr/share/OVMF/OVMF_VARS_4M.ms.fd", "/usr/share/OVMF/OVMF_VARS.ms.fd"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // GoogleTest allows just letters, digits and underscores in such names,
                           // so the paths themselves can't serve.
                           return std::string(info.index == 0 ? "Vars4MiB" : "Vars2MiB");
                         });

TEST(PreSmmVariables, FilesWithoutAUsableStoreAreRefusedInWords) {
  EXPECT_THROW(sim::ReadEdkStoreFile(std::vector<uint8_t>(10, 0)), std::invalid_argument);
  EXPECT_THROW(sim::ReadEdkStoreFile(std::vector<uint8_t>(64, 0)), std::invalid_argument);  // no signature
  sim::EdkVariableStore store;
  store.sizeField = 0x1000;  // more than the file holds
  EXPECT_THROW(sim::ReadEdkStoreFile(store.Encode()), std::invalid_argument);
  sim::EdkVariable cut;
  cut.name = u"Cut";
  cut.data = {1};
  // The record claims 256 data bytes, but its store ends after 100 bytes in all, so the data would
  // run past the end.
  cut.dataSizeField = 0x100;
  // With 0x1000 still in place the read would fail for the store's size, and the record's own
  // bounds would go untested.
  store.sizeField.reset();
  store.variables = {cut};
  EXPECT_THROW(sim::ReadEdkStoreFile(store.Encode()), std::invalid_argument);
}

}  // namespace
