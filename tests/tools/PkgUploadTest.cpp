// SPDX-License-Identifier: GPL-3.0-or-later
// A package made by kelvo-pkg, listed by the loader's package listing and
// uploaded by the loader's engine to a fake device on loopback: the device
// gets exactly what info said it would and what extract gives back.
#include "fakedevice/FakeDevice.h"
#include "tests/tools/PkgTestSupport.h"
#include "tests/upload/UploadTestSupport.h"
#include "tools/kelvo-pkg/PkgCommands.h"
#include "upload/PackageFile.h"
#include "upload/UdpLink.h"
#include "upload/UploadSequence.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace KelvoUpload;
using namespace KelvoPkg;
using PkgTest::Pattern;
using PkgTest::Pkg;
using PkgTest::TScratchDir;

namespace {

// The loader without a window: the errors its link reported are kept.
struct TLoader {
    struct THost : TUploadHost {
        std::vector<int> Errors;
        void SocketError(int Code) override { Errors.push_back(Code); }
    };
    explicit TLoader(const std::string& Address)
        : Address(Address), Sequence(Host, Link, std::chrono::milliseconds(20), std::chrono::milliseconds(3000))
    {
    }
    void Upload(const std::string& Package)
    {
        TUploadRequest request;
        request.FileName = Package;
        request.Address = Sockets::ParseAddress(Address);
        request.Password = "kelvo";
        Sequence.Upload(request);
    }
    std::string Address;
    THost Host;
    TUdpLink Link;
    TUploadSequence Sequence;
};

// The bytes info --json shows for Key in one object.
std::string JsonField(const std::string& Json, const std::string& Key)
{
    const std::string start = "\"" + Key + "\":";
    const std::size_t at = Json.find(start);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + start.size();
    return Json.substr(from, Json.find_first_of(",}", from) - from);
}

struct TUploadCase {
    std::string Address;   // each case its own fake device
    std::size_t ImageSize;
    bool Created;          // made by create; otherwise a bare image used as a package
};

void PrintTo(const TUploadCase& Case, std::ostream* Out)
{
    *Out << Case.ImageSize << " bytes, " << (Case.Created ? "created" : "bare") << ", at " << Case.Address;
}

class PkgUpload : public testing::TestWithParam<TUploadCase> {};

TEST_P(PkgUpload, TheDeviceGetsWhatInfoAndExtractTell)
{
    const TUploadCase c = GetParam();
    TScratchDir dir;
    const std::string image = Pattern(c.ImageSize, static_cast<unsigned>(c.ImageSize));
    const std::string package = dir.File("fw 3.upg");  // a blank in the name uploads too
    if (c.Created) {
        const PkgTest::TRun created = Pkg({"create", "--image", dir.Write("image.bin", image), "--description",
                                           "Kelvo v3 f\xC3\xBCr Tests", "-o", package});
        ASSERT_EQ(created.Status, ExitOk) << created.Err;
        // The loader's listing shows it with its description.
        const std::vector<TPackageEntry> listed = ListPackages(dir.Path());
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].FileName, "fw 3.upg");
        EXPECT_EQ(listed[0].Description, "Kelvo v3 f\xFCr Tests");
    } else {
        dir.Write("fw 3.upg", image);
    }

    const PkgTest::TRun info = Pkg({"info", "--json", package});
    ASSERT_EQ(info.Status, ExitOk) << info.Err;
    const PkgTest::TRun extract = Pkg({"extract", package, "-o", dir.File("extracted.bin")});
    ASSERT_EQ(extract.Status, ExitOk) << extract.Err;
    const std::string extracted = dir.Read("extracted.bin").value_or("?");
    // What an upload sends: the image given, at most 32768 bytes of it; a
    // created package follows a short image with zeros up to 32768.
    const std::string sent = image.substr(0, 32768);
    const std::string expected = c.Created ? sent + std::string(32768 - sent.size(), '\0') : sent;
    EXPECT_EQ(extracted.size(), expected.size());
    EXPECT_TRUE(extracted == expected);

    const auto device = UploadTest::Device(c.Address);
    TLoader loader(c.Address);
    loader.Upload(package);
    ASSERT_TRUE(device->Drain());
    EXPECT_EQ(loader.Sequence.Result().Ending, TRunEnding::Ok);
    EXPECT_EQ(loader.Host.Errors, std::vector<int>{});

    const std::vector<TDeviceImage> received = device->Images();
    ASSERT_EQ(received.size(), 1u);
    const TDeviceImage& got = received[0];
    EXPECT_EQ(std::to_string(got.Blocks), JsonField(info.Out, "block_datagrams"));
    EXPECT_EQ(got.EndDatagram ? "true" : "false", JsonField(info.Out, "end_datagram"));
    EXPECT_EQ(std::to_string(extracted.size()), JsonField(info.Out, "image_bytes"));
    // The blocks carry the extracted bytes, then the 0x1A fill of a short
    // last block.
    ASSERT_EQ(got.Bytes.size(), static_cast<std::size_t>(got.Blocks) * 128);
    ASSERT_GE(got.Bytes.size(), extracted.size());
    EXPECT_TRUE(std::equal(extracted.begin(), extracted.end(), got.Bytes.begin(),
                           [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));
    EXPECT_TRUE(std::all_of(got.Bytes.begin() + static_cast<long>(extracted.size()), got.Bytes.end(),
                            [](unsigned char b) { return b == 0x1A; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PkgUpload,
                         testing::Values(TUploadCase{"127.0.6.1", 1000, true},
                                         TUploadCase{"127.0.6.2", 32768, true},
                                         TUploadCase{"127.0.6.3", 0, true},
                                         TUploadCase{"127.0.6.4", 300, false},
                                         TUploadCase{"127.0.6.5", 32640, false},
                                         TUploadCase{"127.0.6.6", 32700, false},
                                         TUploadCase{"127.0.6.7", 40000, false}));

}  // namespace
