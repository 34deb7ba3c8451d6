#include <gtest/gtest.h>

#include "driver_state.h"
#include "base/status_code.h"
#include "harness/sim_driver.h"

namespace {

using simtest::SimDriver;

TEST(StatusCode, SmmInstanceReportsThroughTheSmmProtocol) {
  SimDriver sim;
  // Set-up has to come before the first report, as it is the step that finds the protocol in SMM.
  SmmLibrarySetUp(sim.d());
  ASSERT_EQ(ReportStatusCode(sim.d(), EFI_ERROR_CODE, 0x00051008), EFI_SUCCESS);
  ASSERT_EQ(sim.platform().StatusCodes().size(), 1u);
  const sim::StatusCodeRecord& r = sim.platform().StatusCodes()[0];
  EXPECT_EQ(r.type, EFI_ERROR_CODE);
  EXPECT_EQ(r.value, 0x00051008u);
  EXPECT_EQ(r.instance, 0u);
  EXPECT_TRUE(r.fromSmm);
}

// Status-code services that take every report (firmware boundaries: the UEFI calling convention).
EFI_STATUS EFIAPI AcceptSmmStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL*, EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE,
                                      UINT32, const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AcceptStatusCode(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID*,
                                   const EFI_STATUS_CODE_DATA*) {
  return EFI_SUCCESS;
}

TEST(StatusCode, SmmInstanceNeverSearchesAfterTheSetUpWindow) {
  sim::PlatformOptions options;
  options.smmStatusCode = false;
  SimDriver sim(options);
  SmmLibrarySetUp(sim.d());
  EXPECT_EQ(ReportStatusCode(sim.d(), EFI_PROGRESS_CODE, 0x03108001), EFI_NOT_FOUND);
  // A protocol that appears later is not picked up.
  static EFI_SMM_STATUS_CODE_PROTOCOL late = {AcceptSmmStatusCode};
  sim.platform().InstallSmmProtocol(gEfiSmmStatusCodeProtocolGuid, &late);
  EXPECT_EQ(LocateStatusCode(sim.d()), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatusCode(sim.d(), EFI_PROGRESS_CODE, 0x03108001), EFI_NOT_FOUND);
  EXPECT_TRUE(sim.platform().StatusCodes().empty());
}

TEST(StatusCode, InstanceOutsideSmmUsesTheBootTimeProtocol) {
  sim::PlatformOptions options;
  options.inSmm = false;
  SimDriver sim(options);
  // No library set-up is needed here; the report does its own lookup.
  ASSERT_EQ(ReportStatusCode(sim.d(), EFI_PROGRESS_CODE, 0x03108002), EFI_SUCCESS);
  ASSERT_EQ(sim.platform().StatusCodes().size(), 1u);
  EXPECT_FALSE(sim.platform().StatusCodes()[0].fromSmm);
  EXPECT_EQ(sim.platform().StatusCodes()[0].value, 0x03108002u);
}

TEST(StatusCode, InstanceOutsideSmmWithoutProtocolAnswersTheLookupError) {
  sim::PlatformOptions options;
  options.inSmm = false;
  options.bootStatusCode = false;
  SimDriver sim(options);
  EXPECT_EQ(ReportStatusCode(sim.d(), EFI_ERROR_CODE, 1), EFI_UNSUPPORTED);
  // Outside SMM the lookup is tried again on every report.
  static EFI_STATUS_CODE_PROTOCOL late = {AcceptStatusCode};
  sim.platform().InstallBootProtocol(gEfiStatusCodeRuntimeProtocolGuid, &late);
  EXPECT_EQ(ReportStatusCode(sim.d(), EFI_ERROR_CODE, 1), EFI_SUCCESS);
}

}  // namespace
