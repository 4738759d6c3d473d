// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload's own rules, without a device: which addresses are devices,
// and how a run's endings become a result (never "ok" after a socket error).
#include "tools/kelvo-upload/DeviceList.h"
#include "tools/kelvo-upload/EndingWords.h"
#include "tools/kelvo-upload/PlanJson.h"
#include "upload/Fleet.h"

#include <gtest/gtest.h>

using namespace KelvoUpload;

namespace {

using namespace KelvoUploadTool;

TEST(UploadParts, AddressesAtTheEdgesOfTheRefusedRanges)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.0.0.0", false},         {"0.0.0.1", true},          {"127.0.0.1", true},
        {"223.255.255.255", true},  {"224.0.0.0", false},       {"239.255.255.255", false},
        {"240.0.0.0", false},       {"254.1.1.1", false},       {"255.255.255.254", false},
        {"255.255.255.255", false}, {"192.168.1.173", true},    {"192.168.1.0173", false},
        {"192.168.1", false},       {" 192.168.1.1", false},    {"", false},
        // The loopback network's broadcast; its other addresses are devices.
        {"127.255.255.255", false}, {"127.255.255.254", true},  {"127.0.0.0", true},
    };
    // RefusedAddress returns the reason for a refusal, so an empty text means the address is a
    // device. The quotes in the failure message make a leading blank visible.
    for (const auto& [text, device] : cases)
        EXPECT_EQ(RefusedAddress(text).empty(), device) << "'" << text << "': " << RefusedAddress(text);
}

// The lines are compared as whole text, not parsed, so a change in key order, spacing or number
// format fails here even where the JSON would mean the same.
TEST(UploadParts, DryRunLinesAsAgreed)
{
    using KelvoRollout::TAction;
    using KelvoRollout::TStage;
    const std::vector<KelvoRollout::TPlanEntry> plan = {{"127.0.0.2", TAction::Upload, TStage::Canary},
                                                        {"127.0.0.3", TAction::Skip, TStage::Rest},
                                                        {"127.0.0.4", TAction::Upload, TStage::Rest}};
    EXPECT_EQ(PlanJson(plan[0]), R"({"event":"plan","device":"127.0.0.2","action":"upload","stage":"canary"})");
    EXPECT_EQ(PlanJson(plan[1]), R"({"event":"plan","device":"127.0.0.3","action":"skip","stage":"rest"})");
    EXPECT_EQ(PlanJson({"a\"b\\c\x01", TAction::Upload, TStage::Rest}),
              R"({"event":"plan","device":"a\"b\\c\u0001","action":"upload","stage":"rest"})");
    TVerdict signedBy;
    signedBy.KeyId = "0123456789ABCDEF";
    // The counts come from the plan above: three entries, two to upload and one to skip. The pair
    // {2, 10000} turns into retries and retry_delay_ms, and the 0 into exit.
    EXPECT_EQ(DryRunSummaryJson(KelvoRollout::CountPlan(plan), {2, 10000}, 0, signedBy),
              R"({"event":"summary","dry_run":true,"devices":3,"upload":2,"skip":1,"retries":2,)"
              R"("retry_delay_ms":10000,"exit":0,"verified":true,"signed_by":"0123456789ABCDEF"})");
}

TEST(UploadParts, RunEndingsBecomeResults)
{
    // Ending and SocketErrors go into the run; the other three are expected of its outcome. Errno
    // is the first socket error, as {111, 104} giving 111 shows, and nullopt when there was none.
    struct TCase {
        TRunEnding Ending;
        std::vector<int> SocketErrors;
        TRunEnding Result;
        std::optional<int> Errno;
        std::string Message;
    };
    const std::vector<TCase> cases = {
        {TRunEnding::Ok, {}, TRunEnding::Ok, std::nullopt, ""},
        {TRunEnding::InvalidAck, {}, TRunEnding::InvalidAck, std::nullopt, "Invalid ACK"},
        {TRunEnding::TimeOut, {90, 90}, TRunEnding::TimeOut, 90, "Time Out"},
        {TRunEnding::TimeOut, {111, 104}, TRunEnding::TimeOut, 111, "Time Out"},
        {TRunEnding::ReadFailed, {}, TRunEnding::ReadFailed, std::nullopt, "Could Not Read File"},
        {TRunEnding::OpenFailed, {}, TRunEnding::OpenFailed, std::nullopt, "Could Not Open File"},
        // Every block answered, but the password or the end datagram may not
        // have gone out: not a success.
        {TRunEnding::SocketError, {105}, TRunEnding::SocketError, 105, "Error = 105"},
        {TRunEnding::Interrupted, {105}, TRunEnding::Interrupted, 105, "interrupted"},
        {TRunEnding::Interrupted, {}, TRunEnding::Interrupted, std::nullopt, "interrupted"},
        {TRunEnding::AddressRefused, {}, TRunEnding::AddressRefused, std::nullopt,
         "the run could not read the device's address"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Message);
        TRunResult run;
        run.Ending = c.Ending;
        run.SocketErrors = c.SocketErrors;
        // The same count for each row, so the last check shows that answered blocks are carried
        // over whatever the ending, failures included.
        run.BlocksAnswered = 7;
        const TOutcome outcome = OutcomeOf(run);
        EXPECT_EQ(outcome.Ending, c.Result);
        // An interrupted run is neither a success nor a failure; the other endings in the table,
        // except Ok, count as failures.
        EXPECT_EQ(IsFailure(outcome.Ending), c.Result != TRunEnding::Ok && c.Result != TRunEnding::Interrupted);
        EXPECT_EQ(outcome.Errno, c.Errno);
        EXPECT_EQ(KelvoUploadTool::EndingWords(outcome), c.Message) << "kelvo-upload's words";
        EXPECT_TRUE(outcome.Message.empty()) << "the engine gives no words";
        EXPECT_EQ(outcome.Blocks, 7);
    }
}

}  // namespace
