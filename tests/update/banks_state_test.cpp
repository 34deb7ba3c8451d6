// The bank-state rules: which of two banks a start takes, from their stored State bytes alone.
#include <gtest/gtest.h>

#include "update/banks.h"

namespace {

// Runs the bank choice on pairs of raw State bytes, with no flash part and no store behind it.
// Choose decodes both bytes with BankStateOfStored, hands the results to Prefer and folds its two
// answers into one Chosen value, which the table of BankCase rows checks. The BankState tests pin
// down the pieces beneath: the decoding, which states count as usable, the masks that move a bank
// between states, and the out-parameter of Prefer.
enum class Chosen { Main, Backup, None };

// What a load decides for main and backup banks holding these State bytes.
Chosen Choose(UINT8 storedMain, UINT8 storedBackup) {
  bool backupUsable = false;
  // Main goes in first, so it wins a tie. A false return alone does not mean backup: with both
  // banks erased Prefer returns false and reports the backup as unusable, which gives None.
  bool preferMain = Prefer(BankStateOfStored(storedMain), BankStateOfStored(storedBackup), &backupUsable);
  if (preferMain) return Chosen::Main;
  return backupUsable ? Chosen::Backup : Chosen::None;
}

struct BankCase {
  const char* what;
  UINT8 main;
  UINT8 backup;
  Chosen chosen;
};

class BankChoice : public testing::TestWithParam<BankCase> {};

TEST_P(BankChoice, PicksTheBankTheStatesName) {
  const BankCase& c = GetParam();
  EXPECT_EQ(Choose(c.main, c.backup), c.chosen) << c.what;
}

// Among usable states data-valid beats in-use and in-use beats deleted, while a bank under
// construction loses even to a deleted one.
INSTANTIATE_TEST_SUITE_P(
    Table, BankChoice,
    testing::Values(
        BankCase{"in use vs deleted", BANK_STORED_IN_USE, BANK_STORED_DELETED, Chosen::Main},
        BankCase{"deleted vs in use", BANK_STORED_DELETED, BANK_STORED_IN_USE, Chosen::Backup},
        BankCase{"interrupted reclaim: main under construction", BANK_STORED_UNDER_CONSTRUCTION, BANK_STORED_IN_USE,
                 Chosen::Backup},
        BankCase{"backup data-valid but unmarked beats marked main", BANK_STORED_IN_USE, BANK_STORED_DATA_VALID,
                 Chosen::Backup},
        BankCase{"main data-valid but unmarked beats marked backup", BANK_STORED_DATA_VALID, BANK_STORED_IN_USE,
                 Chosen::Main},
        BankCase{"two equal banks: main wins", BANK_STORED_IN_USE, BANK_STORED_IN_USE, Chosen::Main},
        BankCase{"two unmarked banks: main wins", BANK_STORED_DATA_VALID, BANK_STORED_DATA_VALID, Chosen::Main},
        BankCase{"two deleted banks: main wins", BANK_STORED_DELETED, BANK_STORED_DELETED, Chosen::Main},
        BankCase{"both erased", BANK_STORED_ERASED, BANK_STORED_ERASED, Chosen::None},
        BankCase{"main erased", BANK_STORED_ERASED, BANK_STORED_IN_USE, Chosen::Backup},
        BankCase{"backup erased", BANK_STORED_IN_USE, BANK_STORED_ERASED, Chosen::Main},
        BankCase{"under construction vs erased", BANK_STORED_UNDER_CONSTRUCTION, BANK_STORED_ERASED, Chosen::None},
        BankCase{"between the two state writes of a reclaim: old deleted bank still wins", BANK_STORED_DELETED,
                 BANK_STORED_UNDER_CONSTRUCTION, Chosen::Main},
        BankCase{"all bits programmed is invalid", 0x00, BANK_STORED_IN_USE, Chosen::Backup},
        BankCase{"header-invalid bit set", 0xD0, BANK_STORED_IN_USE, Chosen::Backup}));

TEST(BankState, InvertsTheStoredByteAndTreatsErasedAsInvalid) {
  EXPECT_EQ(BankStateOfStored(BANK_STORED_ERASED), BANK_STATE_INVALID);
  EXPECT_EQ(BankStateOfStored(BANK_STORED_UNDER_CONSTRUCTION), 0x03);
  EXPECT_EQ(BankStateOfStored(BANK_STORED_DATA_VALID), 0x07);
  EXPECT_EQ(BankStateOfStored(BANK_STORED_IN_USE), 0x0F);
  EXPECT_EQ(BankStateOfStored(BANK_STORED_DELETED), 0x1F);
  EXPECT_FALSE(BankStateUsable(BANK_STATE_INVALID));
  EXPECT_FALSE(BankStateUsable(0x03));
  // Bit 0x04 separates 0x03, not usable, from 0x07, usable. Deleted (0x1F) still has it, so a
  // deleted bank remains a fallback.
  EXPECT_TRUE(BankStateUsable(0x07));
  EXPECT_TRUE(BankStateUsable(0x1F));
}

TEST(BankState, StateMovesOnlyClearBits) {
  // Every move a bank makes is a flash program: the new stored byte must be a subset of the old one.
  auto clearsOnly = [](UINT8 from, UINT8 to) { return (from & to) == to; };
  EXPECT_TRUE(clearsOnly(BANK_STORED_ERASED, BANK_STORED_UNDER_CONSTRUCTION));
  EXPECT_TRUE(clearsOnly(BANK_STORED_ERASED, BANK_STORED_IN_USE));
  // One deleted mask serves two starting points, stored 0xFC and stored 0xF0, and must reach 0xE0
  // from both.
  EXPECT_EQ(BANK_STORED_UNDER_CONSTRUCTION & ~BANK_MARK_DELETED_BITS, BANK_STORED_DELETED);
  EXPECT_EQ(BANK_STORED_UNDER_CONSTRUCTION & ~BANK_MARK_NEW_IN_USE_BITS, BANK_STORED_IN_USE);
  EXPECT_EQ(BANK_STORED_DATA_VALID & ~BANK_MARK_IN_USE_BITS, BANK_STORED_IN_USE);
  EXPECT_EQ(BANK_STORED_IN_USE & ~BANK_MARK_DELETED_BITS, BANK_STORED_DELETED);
}

TEST(BankState, PreferReportsWhetherTheSecondBankIsUsable) {
  // Starts true so that the first call has to write false even though the first bank wins.
  bool usable = true;
  EXPECT_TRUE(Prefer(0x0F, BANK_STATE_INVALID, &usable));
  EXPECT_FALSE(usable);
  EXPECT_FALSE(Prefer(0x03, 0x0F, &usable));
  EXPECT_TRUE(usable);
}

}  // namespace
