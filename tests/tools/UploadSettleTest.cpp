// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-upload against links whose reply to one block trails a copy of
// itself, the next block lost: checked at the fake devices on 127.0.45.x.
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace {

using namespace UploadToolTest;
using namespace UploadTest;
using namespace std::chrono_literals;

constexpr const char* Password = "secret";
constexpr int ImageBlocks = 8;

// Every case at once, each device its own link, with the default settle
// time: a copy within it never ends "ok" while the device lacks a block.
TEST(UploadSettle, ACopyWithinTheSettleTimeNeverStandsForALostBlocksReply)
{
    TScratchDir scratch;
    const Bytes image = Pattern(ImageBlocks * 128 - 3);
    const std::string package = scratch.Write("fw.upg", image);
    const std::vector<TTrailingCopy>& cases = TrailingCopies();
    std::vector<std::unique_ptr<TFakeDevice>> devices;
    std::vector<std::string> args = {"--json", "--wait", "50", package};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string address = "127.0.45." + std::to_string(i + 1);
        devices.push_back(std::make_unique<TFakeDevice>(TrailingCopyDevice(address, cases[i])));
        devices.back()->Start();
        args.push_back(address);
    }

    const TRun run = RunUpload(scratch, args, {{"KELVO_PASSWORD", Password}});
    EXPECT_EQ(run.Status, 1) << run.Err;
    std::map<std::string, TJsonObject> results;
    for (const TJsonObject& line : Events(JsonLines(run.Out), "result"))
        results[line.at("device").Text] = line;

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TTrailingCopy& c = cases[i];
        const std::string address = "127.0.45." + std::to_string(i + 1);
        SCOPED_TRACE(std::string(c.Name) + " at " + address);
        ASSERT_TRUE(devices[i]->Drain());
        const std::vector<TDeviceDatagram> got = devices[i]->Datagrams();
        const TTrailingSeen seen = SeenAtDevice(got);
        ASSERT_NE(seen.Twice, nullptr);
        EXPECT_GE(seen.Twice->DuplicatedAt - seen.Twice->AnsweredAt, c.Delay) << "the copy came on its own";
        ASSERT_TRUE(results.count(address));
        const TJsonObject& result = results[address];
        if (!c.LoseNext) {
            // The copy alone: dropped, and every block arrives.
            EXPECT_EQ(result.at("result"), Str("ok"));
            EXPECT_EQ(result.at("stray_replies"), Num(1));
            EXPECT_EQ(Wire(got), ExpectedWire(Password, image));
            continue;
        }
        ASSERT_NE(seen.Lost, nullptr);
        EXPECT_EQ(seen.Lost->Block, TrailingBlock + 1);
        if (c.WithinSettle && !CopyCameWithinSettle(seen))
            std::cout << c.Name << ": the device was late, its copy left "
                      << std::chrono::duration_cast<std::chrono::microseconds>(seen.Twice->DuplicatedAt -
                                                                               seen.Twice->AnsweredAt)
                             .count()
                      << " us after the answer: the case met the limit\n";
        if (CopyCameWithinSettle(seen)) {
            EXPECT_EQ(result.at("result"), Str("time-out"));
            EXPECT_EQ(result.at("blocks"), Num(TrailingBlock));
            EXPECT_EQ(result.at("stray_replies"), Num(1));
            EXPECT_EQ(&got.back(), seen.Lost) << "nothing went out after the lost block";
            EXPECT_TRUE(devices[i]->Images().empty());
        } else if (!c.WithinSettle) {
            // The limit: a copy that comes after the next block left is
            // taken for its reply. The run ends "ok" with a block missing.
            EXPECT_GT(seen.Twice->DuplicatedAt, seen.Lost->Arrived);
            EXPECT_EQ(result.at("result"), Str("ok"));
            EXPECT_EQ(result.at("stray_replies"), Num(0));
            ASSERT_EQ(devices[i]->Images().size(), 1u);
            EXPECT_EQ(devices[i]->Images()[0].Blocks, ImageBlocks - 1);
        } else if (result.at("result") == Str("ok")) {
            // A copy late by about the settle time: either ending, but an
            // "ok" is the limit's, a block missing.
            ASSERT_EQ(devices[i]->Images().size(), 1u);
            EXPECT_EQ(devices[i]->Images()[0].Blocks, ImageBlocks - 1);
        } else {
            EXPECT_EQ(result.at("result"), Str("time-out"));
        }
    }
}

// Each block leaves at least the settle time after the answer before it,
// measured at the device; --settle 0 sends at once and lets a copy 20 ms
// late stand for the lost block's reply, which --settle 50 drops.
TEST(UploadSettle, TheSettleTimeIsKeptAndCanBeSetOrTurnedOff)
{
    TScratchDir scratch;
    const Bytes image = Pattern(ImageBlocks * 128);
    const std::string package = scratch.Write("fw.upg", image);
    const TTrailingCopy late{"After20ms", 20ms, true, false};
    struct TCase {
        const char* Settle;
        const char* Address;
        std::chrono::microseconds Kept;
        const char* Result;
    };
    for (const TCase& c : {TCase{nullptr, "127.0.45.20", 1ms, "ok"}, TCase{"0", "127.0.45.21", 0ms, "ok"},
                           TCase{"50", "127.0.45.22", 50ms, "time-out"}}) {
        SCOPED_TRACE(c.Address);
        TFakeDevice device(c.Settle == nullptr ? DeviceAt(c.Address) : TrailingCopyDevice(c.Address, late));
        device.Start();
        std::vector<std::string> args = {"--json", "--wait", "50", package, c.Address};
        if (c.Settle != nullptr)
            args.insert(args.begin(), {"--settle", c.Settle});
        const TRun run = RunUpload(scratch, args, {{"KELVO_PASSWORD", Password}});
        const std::vector<TJsonObject> results = Events(JsonLines(run.Out), "result");
        ASSERT_EQ(results.size(), 1u) << run.Err;
        EXPECT_EQ(results[0].at("result"), Str(c.Result));
        ASSERT_TRUE(device.Drain());
        const std::vector<TDeviceDatagram> got = device.Datagrams();
        for (std::size_t j = 2; j < got.size(); ++j) {
            if (got[j - 1].Answered) {
                EXPECT_GE(got[j].Arrived - got[j - 1].AnsweredAt, c.Kept) << "datagram " << j;
            }
        }
        if (c.Settle != nullptr && std::string(c.Settle) == "0") {
            ASSERT_EQ(device.Images().size(), 1u) << "the copy stood for the lost block's reply";
            EXPECT_EQ(device.Images()[0].Blocks, ImageBlocks - 1);
        }
    }
}

}  // namespace
