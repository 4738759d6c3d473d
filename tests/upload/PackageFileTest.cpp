// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/upload/UploadTestSupport.h"
#include "upload/PackageFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KelvoUpload;
using namespace UploadTest;

namespace {

// A package as the loader finds them: an image, then the description at
// 262144, with whatever the file holds after it.
Bytes Package(const std::string& Description, std::size_t Tail = 0)
{
    Bytes bytes = Pattern(1000);
    bytes.resize(262144, 0);
    bytes.insert(bytes.end(), Description.begin(), Description.end());
    bytes.insert(bytes.end(), Tail, 'z');
    return bytes;
}

TEST(PackageName, EndsInUpgInAnyCase)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"fw.upg", true},  {"FW.UPG", true},    {"a.UpG", true},    {"a b.upg", true},
        {"a.upg.upg", true}, {"a.upgx", false}, {"a.upg ", false},  {"aupg", false},
        {"upg", false},    {"", false},         {"a.pg", false},    {"a.\xd5pg", false}};
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(IsPackageName(name), expected) << name;
}

TEST(PackageDescription, IsCutAtTheFirstNulAndAt256Bytes)
{
    TScratchDir dir;
    const std::string all256(256, 'd');
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Package("Release 4.2"), "Release 4.2"},                             // file ends after it
        {Package(std::string("Release\0junk", 12), 100), "Release"},        // cut at the first NUL
        {Package(std::string("\0after", 6), 300), ""},                      // NUL first
        {Package(all256, 50), all256},                                       // no NUL in 256 bytes
        {Package(all256 + "more text past the field"), all256},
        {Package("caf\xe9 \x01\x7f"), "caf\xe9 \x01\x7f"},                   // bytes as they are
        {Pattern(100), ""},                                                  // shorter than 262144
        {Package(""), ""},                                                   // exactly 262144 bytes
        {Bytes(), ""},
    };
    int i = 0;
    for (const auto& [content, description] : cases) {
        const std::string path = dir.Write("p" + std::to_string(i++) + ".upg", content);
        // The same, reading the parts or every byte.
        for (const TPackagePart part : {TPackagePart::ImageAndDescription, TPackagePart::Whole}) {
            const TPackageContent package = ReadPackage(path, part);
            EXPECT_EQ(package.Error, 0) << path;
            EXPECT_EQ(package.Description, description) << path;
        }
    }
    for (const std::string& unread : {dir.Path() + "/missing.upg", dir.Path()}) {
        const TPackageContent package = ReadPackage(unread, TPackagePart::ImageAndDescription);
        EXPECT_NE(package.Error, 0) << unread;
        EXPECT_EQ(package.Description, "") << unread;
    }
}

TEST(PackageDescription, OfAFileHeldByAnotherOpenerIsEmpty)
{
    TScratchDir dir;
    const std::string path = dir.Write("held.upg", Package("Held"));
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    const TPackageContent held = ReadPackage(path, TPackagePart::ImageAndDescription);
    EXPECT_EQ(held.Error, EWOULDBLOCK);
    EXPECT_EQ(held.Description, "");
    close(other);
    EXPECT_EQ(ReadPackage(path, TPackagePart::ImageAndDescription).Description, "Held");
}

// The image an upload sends is the file's first 32768 bytes however the
// package is read; a whole read keeps every byte for the signature.
TEST(PackageRead, TheImageIsTheFirst32768BytesOfEveryByte)
{
    TScratchDir dir;
    const Bytes content = Package(std::string("Release 5\0", 10), 20);
    const std::string path = dir.Write("fw.upg", content);
    const Bytes image(content.begin(), content.begin() + 32768);
    const TPackageContent parts = ReadPackage(path, TPackagePart::ImageAndDescription);
    const TPackageContent whole = ReadPackage(path, TPackagePart::Whole);
    ASSERT_EQ(parts.Error, 0);
    ASSERT_EQ(whole.Error, 0);
    EXPECT_EQ(parts.Bytes, image);
    EXPECT_EQ(whole.Bytes, content);
    for (const TPackageContent* package : {&parts, &whole}) {
        EXPECT_EQ(Bytes(package->Image().begin(), package->Image().end()), image);
        EXPECT_EQ(package->FileSize, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(package->Description, "Release 5");
    }
    const Bytes small = Pattern(300);
    const std::string smallPath = dir.Write("small.upg", small);
    const TPackageContent smallParts = ReadPackage(smallPath, TPackagePart::ImageAndDescription);
    EXPECT_EQ(smallParts.Bytes, small);
    EXPECT_EQ(Bytes(smallParts.Image().begin(), smallParts.Image().end()), small);
}

// A /sys file whose size says more than it reads, if this machine has one.
std::string FileReadingShorterThanItsSize()
{
    for (const char* path : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                             "/sys/kernel/profiling"}) {
        struct stat info {};
        if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 4096 && access(path, R_OK) == 0)
            return path;
    }
    return {};
}

// What every tool is told when a package cannot be read: an errno, never a
// wait, never an image that is not what the file holds.
TEST(PackageRead, RefusesWhatIsNoPackageFileWithAReason)
{
    TScratchDir dir;
    const std::string fifo = dir.File("fifo.upg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string held = dir.Write("held.upg", Package("Held"));
    const int other = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    // Longer than any package; sparse, so it takes no room on the disk.
    const std::string huge = dir.Write("huge.upg", Bytes());
    ASSERT_EQ(truncate(huge.c_str(), WholePackageLimit + 1), 0);
    const std::string shorter = FileReadingShorterThanItsSize();
    using enum TPackagePart;
    const struct {
        std::string Path;
        TPackagePart Part;
        int Error;
        bool SizeDiffers;
    } cases[] = {
        {dir.File("missing.upg"), ImageAndDescription, ENOENT, false},
        {dir.Path(), ImageAndDescription, EISDIR, false},
        {fifo, Whole, EINVAL, false},
        {"/dev/zero", Whole, EINVAL, false},
        {held, ImageAndDescription, EWOULDBLOCK, false},
        {huge, Whole, EFBIG, false},
        {huge, ImageAndDescription, 0, false},  // only its start is read
        // Its size says 0 bytes, yet it reads as some.
        {"/proc/version", ImageAndDescription, EIO, true},
        {"/proc/version", Whole, EIO, true},
        {shorter, Whole, shorter.empty() ? ENOENT : EIO, !shorter.empty()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path + (c.Part == Whole ? " whole" : " in parts"));
        const TPackageContent package = ReadPackage(c.Path, c.Part);
        EXPECT_EQ(package.Error, c.Error) << std::strerror(package.Error);
        EXPECT_EQ(static_cast<bool>(package), c.Error == 0);
        EXPECT_EQ(package.SizeDiffers, c.SizeDiffers);
        if (c.SizeDiffers) {
            EXPECT_NE(SizeDiffersReason(package).find("its size is " + std::to_string(package.FileSize) +
                                                      " bytes, but it reads as " + std::to_string(package.Bytes.size())),
                      std::string::npos) << SizeDiffersReason(package);
        }
    }
    // Only looked at, the package a loader holds is read all the same.
    const TPackageContent looked = ReadPackage(held, ImageAndDescription, TFileHandle::TLock::None);
    EXPECT_EQ(looked.Error, 0);
    EXPECT_EQ(looked.Description, "Held");
    close(other);
}

TEST(PackageList, ListsPlainPackageFiles)
{
    TScratchDir dir;
    dir.Write("b.upg", Package("Second"));
    dir.Write("A.UPG", Package("Capital"));
    dir.Write("c.Upg", Package(std::string("Cut\0here", 8)));
    dir.Write(" lead blank.upg", Package("Blanks"));
    dir.Write("with blank - x.upg", Package("In name"));
    dir.Write("\xe9t\xe9.upg", Package("Latin-1 name"));
    dir.Write("short.upg", Pattern(10));
    dir.Write("readonly.upg", Package("Read only"));
    chmod((dir.Path() + "/readonly.upg").c_str(), 0444);
    const std::string held = dir.Write("held.upg", Package("Held"));
    // Left out: hidden, not a package, a directory, a pipe.
    dir.Write(".hidden.upg", Package("Hidden"));
    dir.Write("notes.txt", Package("Text"));
    dir.Write("fw.upgx", Package("Other"));
    mkdir((dir.Path() + "/folder.upg").c_str(), 0755);
    ASSERT_EQ(mkfifo((dir.Path() + "/pipe.upg").c_str(), 0644), 0);
    // A link to a package counts as the package.
    ASSERT_EQ(symlink("b.upg", (dir.Path() + "/link.upg").c_str()), 0);

    const int other = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    const std::vector<TPackageEntry> list = ListPackages(dir.Path());
    close(other);

    const std::map<std::string, std::string> texts = {
        {" lead blank.upg", "Blanks"},
        {"A.UPG", "Capital"},
        {"b.upg", "Second"},
        {"c.Upg", "Cut"},
        {"held.upg", ""},
        {"link.upg", "Second"},
        {"readonly.upg", "Read only"},
        {"short.upg", ""},
        {"with blank - x.upg", "In name"},
        {"\xe9t\xe9.upg", "Latin-1 name"},
    };
    // In the order the directory gives them.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& name : dir.EnumerationOrder())
        if (const auto text = texts.find(name); text != texts.end())
            expected.push_back(*text);
    ASSERT_EQ(expected.size(), texts.size());
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i].FileName, expected[i].first) << i;
        EXPECT_EQ(list[i].Description, expected[i].second) << i;
    }
}

// The list keeps the order in which the directory enumerates its files and
// never sorts them: checked in a directory whose order is not sorted.
TEST(PackageList, KeepsTheOrderOfTheDirectory)
{
    TScratchDir dir;
    const std::vector<std::string> order = dir.WriteUnsorted(
        {"b.upg", "UPPER.UPG", " lead.upg", "my pkg.upg", "-dash.upg", "A.upg", "c.upg"}, "", ".upg");
    ASSERT_FALSE(std::is_sorted(order.begin(), order.end())) << "this directory enumerates its files sorted";
    std::vector<std::string> listed;
    for (const TPackageEntry& entry : ListPackages(dir.Path()))
        listed.push_back(entry.FileName);
    EXPECT_EQ(listed, order);
}

TEST(PackageList, OfAnEmptyOrMissingDirectoryIsEmpty)
{
    TScratchDir dir;
    EXPECT_TRUE(ListPackages(dir.Path()).empty());
    EXPECT_TRUE(ListPackages(dir.Path() + "/missing").empty());
}

TEST(PackageList, DefaultsToTheWorkingDirectory)
{
    TScratchDir dir;
    dir.Write("here.upg", Package("Here"));
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    const std::vector<TPackageEntry> list = ListPackages();
    ASSERT_EQ(chdir(previous), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].FileName, "here.upg");
    EXPECT_EQ(list[0].Description, "Here");
}

}  // namespace
