// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-history/HistoryViews.h"

#include "crypto/Sha256.h"
#include "rollout/Rollout.h"
#include "upload/PackageFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <tuple>

using KelvoUpload::ReadPackage;
using KelvoUpload::SizeDiffersReason;
using KelvoUpload::TPackageContent;
using KelvoUpload::TPackagePart;

namespace KelvoHistoryTool {

namespace {

// Addresses in numeric order (10.0.0.9 before 10.0.0.10).
std::tuple<bool, std::uint32_t, std::string> AddressKey(const std::string& Device)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    char rest = 0;
    if (std::sscanf(Device.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4 && a < 256 && b < 256 &&
        c < 256 && d < 256)
        return {false, a << 24 | b << 16 | c << 8 | d, Device};
    // true sorts after false, so text that is no address comes after the addresses, ordered by the
    // text itself.
    return {true, 0, Device};
}

bool Wanted(const KelvoHistory::TRunRecord& Run, const THistoryOptions& Options)
{
    // A run that started exactly at Since is kept.
    if (Options.Since && Run.Started < *Options.Since)
        return false;
    return !Options.Result || Run.ResultName == *Options.Result;
}

}  // namespace

bool AddressBefore(const std::string& A, const std::string& B) { return AddressKey(A) < AddressKey(B); }

std::vector<TLine> ViewLines(KelvoHistory::THistory& History, const THistoryOptions& Options,
                             const std::string& ImageSha256)
{
    std::vector<KelvoHistory::TRunRecord> runs;
    if (Options.View == TView::Device) {
        // The runs of one device keep the order RunsOf gives them; only the list of devices is
        // sorted here.
        runs = History.RunsOf(Options.Device);
    } else {
        runs = History.LatestOfEveryDevice();
        std::sort(runs.begin(), runs.end(), [](const auto& A, const auto& B) {
            return AddressBefore(A.Device, B.Device);
        });
    }
    std::vector<TLine> lines;
    for (KelvoHistory::TRunRecord& run : runs) {
        if (!Wanted(run, Options))
            continue;
        // The run is moved out here, so from now on it must be read through line.Run. HasImage
        // stays empty outside the package view, which keeps "not asked" apart from "no".
        TLine line{std::move(run), std::nullopt};
        if (Options.View == TView::Package)
            line.HasImage = KelvoRollout::HasImage(line.Run, ImageSha256);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string PackageImageSha256(const std::string& Package)
{
    // 64 hexadecimal digits are taken as the value itself, even if a file has that name; "./"
    // before the name makes it a path.
    if (KelvoCrypto::IsSha256Hex(Package)) {
        std::string lower = Package;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }
    // The bytes an upload sends: the first 32768 of the file at most. The
    // package is only looked at, so a loader may be sending it meanwhile.
    const TPackageContent package = ReadPackage(Package, TPackagePart::ImageAndDescription, TFileHandle::TLock::None);
    if (package.Error == EISDIR || package.Error == EINVAL)
        throw EUsage("'" + Package + "' is not a regular file");
    if (!package)
        throw EUsage("cannot read the package '" + Package + "': " +
                     (package.SizeDiffers ? SizeDiffersReason(package) : std::strerror(package.Error)) +
                     " (--package takes a package file or a SHA-256 of 64 hexadecimal digits)");
    // The span does not own the bytes, so package must outlive the hashing.
    const std::span<const unsigned char> image = package.Image();
    return KelvoCrypto::Sha256Hex(image.data(), image.size());
}

}  // namespace KelvoHistoryTool
