// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/upload/UploadTestSupport.h"
#include "upload/PackageFile.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
        EXPECT_EQ(ReadDescription(path), description) << path;
    }
    EXPECT_EQ(ReadDescription(dir.Path() + "/missing.upg"), "");
    EXPECT_EQ(ReadDescription(dir.Path()), "");
}

TEST(PackageDescription, OfAFileHeldByAnotherOpenerIsEmpty)
{
    TScratchDir dir;
    const std::string path = dir.Write("held.upg", Package("Held"));
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ReadDescription(path), "");
    close(other);
    EXPECT_EQ(ReadDescription(path), "Held");
}

TEST(PackageEntry, IsNameDashDescription)
{
    EXPECT_EQ(EntryText("fw.upg", "Release 4"), "fw.upg - Release 4");
    EXPECT_EQ(EntryText("my fw.upg", ""), "my fw.upg - ");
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
        {" lead blank.upg", " lead blank.upg - Blanks"},
        {"A.UPG", "A.UPG - Capital"},
        {"b.upg", "b.upg - Second"},
        {"c.Upg", "c.Upg - Cut"},
        {"held.upg", "held.upg - "},
        {"link.upg", "link.upg - Second"},
        {"readonly.upg", "readonly.upg - Read only"},
        {"short.upg", "short.upg - "},
        {"with blank - x.upg", "with blank - x.upg - In name"},
        {"\xe9t\xe9.upg", "\xe9t\xe9.upg - Latin-1 name"},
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
        EXPECT_EQ(list[i].Text, expected[i].second) << i;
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
    EXPECT_EQ(list[0].Text, "here.upg - Here");
}

}  // namespace
