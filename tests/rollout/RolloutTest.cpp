// SPDX-License-Identifier: GPL-3.0-or-later
// The rollout rules as tables: which devices are skipped and which are
// canaries, and what may start as devices finish.
#include "rollout/Rollout.h"
#include "tests/history/HistoryTestSupport.h"

#include <gtest/gtest.h>

using namespace KelvoRollout;
using namespace HistoryTest;
using KelvoHistory::TRunRecord;

namespace {

// Builds the newest run of a device for the tests below. Image is a short label that ShaOf turns
// into the hash, so two records with the same label have the same image. With Ended false the end
// time keeps its default, which stands for a run that never finished.
std::optional<TRunRecord> LatestRun(const std::string& Image, const char* Result, bool Ended = true)
{
    TRunRecord record;
    // The cast assigns only the TRunStart base of the record; the result and the end time are not
    // part of it and are set separately.
    static_cast<KelvoHistory::TRunStart&>(record) = Start("127.0.0.2", ShaOf(Image));
    record.ResultName = Result;
    if (Ended)
        record.Ended = "2026-12-15T10:00:07.500Z";
    return record;
}

// The plan as letters, one a device: U upload in the rest, C canary, S skip.
std::string Letters(const std::vector<TPlanEntry>& Plan)
{
    std::string letters;
    // Skip is tested before the stage, so a skipped entry gives S even when its stage is Canary.
    for (const TPlanEntry& entry : Plan)
        letters += entry.Action == TAction::Skip ? 'S' : entry.Stage == TStage::Canary ? 'C' : 'U';
    return letters;
}

// Asks FirstRun about every index below Devices, one letter each. S means start here, while in
// Letters it means skip.
std::string Gates(const TRolloutGate& Gate, std::size_t Devices)
{
    std::string letters;
    for (std::size_t i = 0; i < Devices; ++i) {
        const TGate gate = Gate.FirstRun(i);
        letters += gate == TGate::Start ? 'S' : gate == TGate::Wait ? 'W' : 'N';
    }
    return letters;
}

}  // namespace

TEST(Rollout, HasImageOnlyAfterAnOkRunOfThatImage)
{
    const std::string image = ShaOf("new");
    // The same hash in upper case must still match, so the comparison may not depend on letter
    // case.
    std::string upper = image;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(HasImage(LatestRun("new", "ok"), image));
    EXPECT_TRUE(HasImage(LatestRun("new", "ok"), upper));
    EXPECT_FALSE(HasImage(std::nullopt, image));
    EXPECT_FALSE(HasImage(LatestRun("old", "ok"), image));
    // The right image is not enough: a run that ended with another result than ok does not count.
    EXPECT_FALSE(HasImage(LatestRun("new", "invalid-ack"), image));
    EXPECT_FALSE(HasImage(LatestRun("new", "interrupted"), image));
    // Begun and never ended: the program stopped (kill -9, power loss).
    EXPECT_FALSE(HasImage(LatestRun("new", "ok", false), image));
    EXPECT_FALSE(HasImage(LatestRun("new", "unknown", false), image));
    // An empty wanted hash matches no record, not even one that ended ok.
    EXPECT_FALSE(HasImage(LatestRun("new", "ok"), ""));
}

TEST(Rollout, PlanSkipsDevicesWithTheImageAndPicksCanariesAmongUploads)
{
    const std::vector<std::string> devices = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
    // Devices 1 and 3 have the new image; 2 ran it but failed; 4 has the
    // old one; 5 was never seen.
    const std::vector<std::optional<TRunRecord>> latest = {LatestRun("new", "ok"), LatestRun("new", "time-out"),
                                                           LatestRun("new", "ok"), LatestRun("old", "ok"), std::nullopt};
    // Canaries are taken in device order from the entries left to upload, so skipping moves them.
    // With skipping on, devices 1 and 3 drop out and two canaries fall on 2 and 4, giving SCSCU.
    // Asking for 9 makes all three uploads canaries and leaves none for the rest.
    struct TCase {
        bool SkipCurrent;
        int Canaries;
        const char* Plan;
    } cases[] = {
        {false, 0, "UUUUU"}, {true, 0, "SUSUU"}, {false, 2, "CCUUU"},
        {true, 2, "SCSCU"},  {true, 9, "SCSCC"}, {false, 5, "CCCCC"},
    };
    for (const TCase& c : cases) {
        const std::vector<TPlanEntry> plan = MakePlan(devices, latest, ShaOf("new"), c.SkipCurrent, c.Canaries);
        EXPECT_EQ(Letters(plan), c.Plan) << "skip " << c.SkipCurrent << ", canaries " << c.Canaries;
        // Has to stop the test on a mismatch, because the loop below indexes devices by positions
        // in the plan.
        ASSERT_EQ(plan.size(), devices.size());
        for (std::size_t i = 0; i < plan.size(); ++i)
            EXPECT_EQ(plan[i].Device, devices[i]);
    }
    EXPECT_STREQ(ActionName(TAction::Upload), "upload");
    EXPECT_STREQ(ActionName(TAction::Skip), "skip");
    EXPECT_STREQ(StageName(TStage::Canary), "canary");
    EXPECT_STREQ(StageName(TStage::Rest), "rest");
}

// Each case: a plan, a failure budget, and steps; after each step, what
// FirstRun says for every device (S start, W wait, N never) and MayRetry.
TEST(Rollout, GateOpensAfterOkCanariesAndClosesOnFailures)
{
    // Steps build on each other: all steps of a case go to the same gate, so Gates shows the state
    // after every finish so far.
    struct TStep {
        int Device;  // -1: only look
        bool Ok;
        const char* Gates;
        bool MayRetry;
    };
    struct TCase {
        const char* Name;
        const char* Plan;  // as Letters writes it
        // Without a value failures never end the retries. With one, reaching that number turns
        // every gate to N and MayRetry to false: in "budget of two" the failures of devices 0 and
        // 2 also close 3 and 4, which never ran.
        std::optional<int> MaxFailures;
        std::vector<TStep> Steps;
    } cases[] = {
        {"no canary, no budget", "UUUU", std::nullopt, {{-1, true, "SSSS", true}, {0, false, "NSSS", true},
                                                        {1, false, "NNSS", true}, {2, false, "NNNS", true}}},
        {"canaries ok", "CCUUU", std::nullopt,
         {{-1, true, "SSWWW", true}, {0, true, "NSWWW", true}, {1, true, "NNSSS", true}}},
        {"a canary fails first", "CCUUU", std::nullopt,
         {{-1, true, "SSWWW", true}, {1, false, "SNNNN", true}, {0, true, "NNNNN", true}}},
        {"the last canary fails", "CCUU", std::nullopt, {{0, true, "NSWW", true}, {1, false, "NNNN", true}}},
        {"skips are never started", "SCSU", std::nullopt, {{-1, true, "NSNW", true}, {1, true, "NNNS", true}}},
        {"budget of two", "UUUUU", 2,
         {{0, false, "NSSSS", true}, {1, true, "NNSSS", true}, {2, false, "NNNNN", false}}},
        {"budget of one with canaries", "CCUU", 1, {{0, false, "NNNN", false}}},
        {"budget and canaries ok", "CCUUU", 1, {{0, true, "NSWWW", true}, {1, true, "NNSSS", true},
                                                {3, false, "NNNNN", false}}},
    };
    // A failed canary closes the rest for good but not the other canaries: in "a canary fails
    // first" device 0 may still start after device 1 failed, and its later success does not reopen
    // devices 2 to 4.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // All entries get the same address, since the gate is asked and told about devices by
        // their index in the plan.
        std::vector<TPlanEntry> plan;
        for (const char letter : std::string(c.Plan))
            plan.push_back({"10.0.0.1", letter == 'S' ? TAction::Skip : TAction::Upload,
                            letter == 'C' ? TStage::Canary : TStage::Rest});
        TRolloutGate gate(plan, c.MaxFailures);
        for (const TStep& step : c.Steps) {
            // A step of -1 reports nothing, so the gates are seen as they stand before any device
            // finishes.
            if (step.Device >= 0)
                gate.Finished(static_cast<std::size_t>(step.Device), step.Ok);
            EXPECT_EQ(Gates(gate, plan.size()), step.Gates) << "after device " << step.Device;
            EXPECT_EQ(gate.MayRetry(), step.MayRetry) << "after device " << step.Device;
        }
    }
}

// The second report for device 0 adds nothing, and index 7 lies outside the plan of three and is
// ignored. One failure out of a budget of two is left, so device 1 may still start.
TEST(Rollout, FinishedCountsEachDeviceOnce)
{
    const std::vector<TPlanEntry> plan(3, TPlanEntry{"10.0.0.1", TAction::Upload, TStage::Rest});
    TRolloutGate gate(plan, 2);
    gate.Finished(0, false);
    gate.Finished(0, false);
    gate.Finished(7, false);
    EXPECT_EQ(gate.Failed(), 1);
    EXPECT_FALSE(gate.BudgetSpent());
    EXPECT_EQ(gate.FirstRun(1), TGate::Start);
}

// The last entry is both Skip and Canary, to show that only uploads count as canaries.
TEST(Rollout, CountsWhatThePlanDoes)
{
    const std::vector<TPlanEntry> plan = {{"127.0.0.2", TAction::Upload, TStage::Canary},
                                          {"127.0.0.3", TAction::Skip, TStage::Rest},
                                          {"127.0.0.4", TAction::Upload, TStage::Rest},
                                          {"127.0.0.5", TAction::Skip, TStage::Canary}};
    const TPlanCounts counts = CountPlan(plan);
    EXPECT_EQ(counts.Devices, 4u);
    EXPECT_EQ(counts.Upload, 2u);
    EXPECT_EQ(counts.Skip, 2u);
    EXPECT_EQ(counts.Canaries, 1u) << "a skipped device is no canary";
    // An empty plan is valid input and counts zero devices.
    EXPECT_EQ(CountPlan({}).Devices, 0u);
}
