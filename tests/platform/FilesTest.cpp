// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/posix/Files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <csignal>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks the file layer against real files, folders, links and pipes: exclusive opening, refusal
// of what is no plain file, whole and piecewise reads, and directory listings. Every fixture test
// gets a fresh folder from mkdtemp, fills it through Write or direct system calls, and the
// destructor removes it with its content. The last test stands outside the fixture, because it
// works on a pipe with a second thread and a process-wide timer.
class FileTest : public ::testing::Test {
protected:
    FileTest()
    {
        // mkdtemp overwrites the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/kelvo-files-XXXXXX";
        Dir = mkdtemp(name);
    }
    ~FileTest() override { std::filesystem::remove_all(Dir); }
    std::string Write(const std::string& name, const std::string& content)
    {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the path is returned.
        std::ofstream(Dir + "/" + name, std::ios::binary) << content;
        return Dir + "/" + name;
    }
    std::string Dir;
};

TEST_F(FileTest, AllowsNoSecondOpenerWhileOpen)
{
    const std::string path = Write("a.upg", "abc");
    TFileHandle first = TFileHandle::OpenRead(path);
    ASSERT_TRUE(first.Valid());
    // The lock works between two handles of the same process as well, and the second opener is
    // told at once instead of waiting.
    const TFileHandle second = TFileHandle::OpenRead(path);
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(second.Error(), EWOULDBLOCK);

    // The move hands over the descriptor together with its lock and leaves the source invalid. The
    // path is free again only after the new owner closes.
    TFileHandle moved = std::move(first);
    EXPECT_FALSE(first.Valid());
    EXPECT_FALSE(TFileHandle::OpenRead(path).Valid()) << "the lock moves with the handle";
    moved.Close();
    EXPECT_TRUE(TFileHandle::OpenRead(path).Valid());
}

TEST_F(FileTest, RefusesWhatIsNoPlainFileWithoutWaiting)
{
    // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the
    // test here.
    ASSERT_EQ(mkfifo((Dir + "/pipe.upg").c_str(), 0644), 0);
    mkdir((Dir + "/dir.upg").c_str(), 0755);
    // The last path is three bytes long with a zero in the middle. Cut at the zero it would name a
    // different file, a, so it has to be refused as a whole.
    const std::vector<std::pair<std::string, int>> cases = {
        {Dir + "/missing.upg", ENOENT}, {Dir + "/dir.upg", EISDIR}, {Dir + "/pipe.upg", EINVAL},
        {"", ENOENT}, {std::string("a\0b", 3), ENOENT}};
    for (const auto& [path, error] : cases) {
        const TFileHandle file = TFileHandle::OpenRead(path);
        EXPECT_FALSE(file.Valid()) << path;
        EXPECT_EQ(file.Error(), error) << path;
    }
}

// A small file (a key, a signature, an image to pack) is read whole or not
// at all, and what is wrong comes back as an errno with the file's kind.
TEST_F(FileTest, ReadsASmallFileWholeOrSaysWhyNot)
{
    constexpr std::size_t Limit = 100;
    ASSERT_EQ(mkfifo((Dir + "/pipe").c_str(), 0644), 0);
    mkdir((Dir + "/dir").c_str(), 0755);
    const std::string atLimit = Write("at", std::string(Limit, 'a'));
    // Held by a loader: only looked at, so its lock does not matter.
    TFileHandle held = TFileHandle::OpenRead(atLimit);
    ASSERT_TRUE(held.Valid());
    // Type is the file type part of the mode, or 0 when there is no such file. Exactly 100 bytes
    // still pass, while 101 give EFBIG with no bytes, though Size still tells the 101.
    const struct {
        std::string Path;
        int Error;
        unsigned Type;
        std::string Bytes;
        std::int64_t Size;
    } cases[] = {
        {atLimit, 0, S_IFREG, std::string(Limit, 'a'), Limit},
        {Write("empty", ""), 0, S_IFREG, "", 0},
        {Write("over", std::string(Limit + 1, 'o')), EFBIG, S_IFREG, "", Limit + 1},
        {Dir + "/missing", ENOENT, 0, "", 0},
        {Dir + "/dir", EISDIR, S_IFDIR, "", 0},
        {Dir + "/pipe", EINVAL, S_IFIFO, "", 0},  // never waits for a writer
        {"/dev/zero", EINVAL, S_IFCHR, "", 0},    // never reads without end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        const TSmallFile file = ReadSmallFile(c.Path, Limit);
        EXPECT_EQ(file.Error, c.Error);
        EXPECT_EQ(file.Type, c.Type);
        EXPECT_EQ(file.Bytes, c.Bytes);
        EXPECT_EQ(file.Size, c.Size);
    }
    struct stat info {};
    ASSERT_EQ(stat(atLimit.c_str(), &info), 0);
    // Device and inode number together identify a file whichever path led to it.
    const TFileId id = ReadSmallFile(atLimit, Limit).Id;
    EXPECT_EQ(id, (TFileId{info.st_dev, info.st_ino})) << "which file was read, to tell an output from its input";
}

TEST_F(FileTest, ReadsInOrderUntilTheEnd)
{
    // The bytes i * 7 modulo 256 differ between the first two chunks of 128, so swapped or
    // repeated chunks would show. They also include zeros and values above 127, which text
    // handling could damage.
    std::string content(300, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    TFileHandle file = TFileHandle::OpenRead(Write("f", content));
    std::string got;
    std::vector<long long> counts;
    char buffer[128];
    long long count;
    // 300 bytes come as 128, 128 and 44. The count that ends the loop is stored too, which tells
    // the end of the file, 0, from a failure, -1.
    while ((count = file.Read(buffer, sizeof buffer)) > 0) {
        counts.push_back(count);
        got.append(buffer, static_cast<std::size_t>(count));
    }
    counts.push_back(count);
    EXPECT_EQ(counts, (std::vector<long long>{128, 128, 44, 0}));
    EXPECT_EQ(got, content);

    char four[4];
    // 296 + 4 ends exactly at the file's end, from 298 there are 2 bytes left, and an offset far
    // past the end gives 0 and no error.
    EXPECT_EQ(file.ReadAt(four, 4, 296), 4);
    EXPECT_EQ(std::string(four, 4), content.substr(296));
    EXPECT_EQ(file.ReadAt(four, 4, 298), 2);
    EXPECT_EQ(file.ReadAt(four, 4, 262144), 0);
    EXPECT_EQ(file.Read(four, 4), 0) << "a read at an offset leaves the position at the end";

    file.Close();
    EXPECT_EQ(file.Read(four, 1), -1);
}

TEST_F(FileTest, ReportsAFailedRead)
{
    // This file opens like a plain one, but a read at offset 0 asks for memory that is not mapped
    // and fails. That gives an error after a successful open.
    TFileHandle memory = TFileHandle::OpenRead("/proc/self/mem");
    ASSERT_TRUE(memory.Valid());
    char byte;
    EXPECT_EQ(memory.Read(&byte, 1), -1);
    EXPECT_NE(memory.Error(), 0);
}

TEST_F(FileTest, ListsADirectoryWithoutDotEntries)
{
    Write("plain", "x");
    mkdir((Dir + "/sub").c_str(), 0755);
    // A link counts as what it leads to, so to-plain is a file and to-sub a folder. The dangling
    // one is still listed, as neither.
    ASSERT_EQ(symlink("plain", (Dir + "/to-plain").c_str()), 0);
    ASSERT_EQ(symlink("sub", (Dir + "/to-sub").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (Dir + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((Dir + "/pipe").c_str(), 0644), 0);

    std::vector<TDirEntry> entries = ListDirectory(Dir);
    // A directory gives its entries in no fixed order, so they are sorted before the comparison.
    std::sort(entries.begin(), entries.end(),
              [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
    std::vector<std::tuple<std::string, bool, bool>> got;
    for (const TDirEntry& entry : entries)
        got.emplace_back(entry.Name, entry.RegularFile, entry.Directory);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, bool, bool>>{{"dangling", false, false},
                                                                    {"pipe", false, false},
                                                                    {"plain", true, false},
                                                                    {"sub", false, true},
                                                                    {"to-plain", true, false},
                                                                    {"to-sub", false, true}}));
    EXPECT_TRUE(ListDirectory(Dir + "/missing").empty());
}

}  // namespace

// A signal that interrupts a read or write of a pipe (no SA_RESTART) does not
// end it: the whole buffer still goes through, in the pieces the pipe takes.
TEST(FullReadWrite, GoOnAfterASignal)
{
    struct sigaction quiet {}, old {};
    // The handler does nothing, but it has to be there: by default SIGALRM ends the process.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &quiet, &old), 0);
    // The first signal comes after 5000 microseconds and the next ones at the same interval, so
    // they keep arriving during the transfer.
    const itimerval every5ms{{0, 5000}, {0, 5000}};
    const itimerval off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every5ms, nullptr), 0);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string sent(1 << 20, 'k');  // far more than a pipe holds
    std::thread writer([&] {
        // Leaves the reader waiting on an empty pipe for several signals before the first byte
        // comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(WriteFull(pipeFds[1], sent.data(), sent.size()));
        // This gives the reader its end of data. It asks for 10 bytes more than are sent and would
        // otherwise wait on.
        close(pipeFds[1]);
    });
    std::string got(sent.size() + 10, '\0');
    const long long count = ReadFull(pipeFds[0], got.data(), got.size());
    writer.join();
    // The timer stops before the old handler returns, since a late signal could then meet the
    // default action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    close(pipeFds[0]);

    ASSERT_EQ(count, static_cast<long long>(sent.size())) << "stops only at the end of the data";
    got.resize(static_cast<std::size_t>(count));
    // Compared as a plain truth value, so a failure does not print a megabyte of text.
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(ReadFull(-1, got.data(), 1), -1);
    EXPECT_EQ(errno, EBADF);
}
