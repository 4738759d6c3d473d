// SPDX-License-Identifier: GPL-3.0-or-later
// The kelvo-pkg program refusing what would lose or hide something: an output
// that is no regular file or is the input itself, an image that could keep it
// waiting, a file whose size is not what it holds, empty or extra arguments,
// names that would reach the terminal as escape sequences, a full standard
// output. Every refusal leaves every file as it was.
#include "tests/tools/PkgTestSupport.h"
#include "tools/kelvo-pkg/PkgCommands.h"
#include "upload/PackageFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace KelvoUpload;
using namespace std::string_literals;
using namespace KelvoPkg;
using PkgTest::Pattern;
using PkgTest::PkgProgram;
using PkgTest::TScratchDir;

namespace {

const std::string Escape = "\x1B[2J";  // clears the screen when printed raw

std::string PackageOf(const std::string& Image, const std::string& Description)
{
    std::string package = Image;
    package.resize(static_cast<std::size_t>(DescriptionOffset), '\0');
    return package + Description + '\0';
}

// A scratch directory holding one of every kind of thing an output name may
// meet.
struct TBench {
    TBench()
    {
        Dir.Write("fw.bin", Pattern(1000));
        Dir.Write("p.upg", PackageOf(Pattern(500, 2), "release"));
        Dir.Write("v.bin", "old image");
        EXPECT_EQ(link(Dir.File("p.upg").c_str(), Dir.File("hard.upg").c_str()), 0);
        EXPECT_EQ(mkfifo(Dir.File("fifo").c_str(), 0600), 0);
        EXPECT_EQ(mkdir(Dir.File("sub").c_str(), 0700), 0);
        EXPECT_EQ(symlink("p.upg", Dir.File("link.upg").c_str()), 0);
        EXPECT_EQ(symlink("missing.upg", Dir.File("dangling.upg").c_str()), 0);
    }

    // Makes character devices named like /dev/null and /dev/full. False
    // when this process may not (it is not root).
    bool MakeDevices(std::string& Why) const
    {
        for (const auto& [name, minor] : {std::pair{"null", 3u}, std::pair{"full", 7u}}) {
            if (mknod(Dir.File(name).c_str(), S_IFCHR | 0600, makedev(1, minor)) != 0) {
                Why = std::string("mknod is not permitted here: ") + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    // Every entry with its kind and what it holds: a file's bytes, a link's
    // target, a device's number.
    std::vector<std::string> Snapshot() const
    {
        std::vector<std::string> entries;
        for (const std::string& name : Dir.Names()) {
            struct stat info {};
            lstat(Dir.File(name).c_str(), &info);
            std::string held;
            if (S_ISREG(info.st_mode)) {
                held = Dir.Read(name).value_or("<unreadable>");
            } else if (S_ISLNK(info.st_mode)) {
                char target[4096] = {};
                held = std::string(target, static_cast<std::size_t>(
                                               std::max<ssize_t>(0, readlink(Dir.File(name).c_str(), target, sizeof target))));
            } else if (S_ISCHR(info.st_mode)) {
                held = std::to_string(major(info.st_rdev)) + "," + std::to_string(minor(info.st_rdev));
            }
            entries.push_back(name + " " + KindName(info.st_mode) + " " + std::to_string(info.st_ino) + " " + held);
        }
        return entries;
    }

    static std::string KindName(mode_t Mode)
    {
        return S_ISREG(Mode) ? "file" : S_ISDIR(Mode) ? "dir" : S_ISLNK(Mode) ? "link" : S_ISFIFO(Mode) ? "fifo"
               : S_ISCHR(Mode) ? "chr" : "other";
    }

    std::string Fill(std::string Text) const
    {
        for (std::size_t at; (at = Text.find("{d}")) != std::string::npos;)
            Text.replace(at, 3, Dir.Path());
        return Text;
    }

    TScratchDir Dir;
};

struct TRefusal {
    std::vector<std::string> Args;  // "{d}" stands for the bench directory
    int Status;
    std::string Says;  // a part of the one message on stderr
    std::optional<long> FileSizeLimit = std::nullopt;
};

// Runs each case as a user would and checks its status and message, that the
// message carries no control character to the terminal, and that nothing in
// the bench changed.
void ExpectRefusals(const std::vector<TRefusal>& Cases, const TBench& Bench)
{
    for (const TRefusal& c : Cases) {
        const std::vector<std::string> before = Bench.Snapshot();
        std::vector<std::string> args;
        for (const std::string& arg : c.Args)
            args.push_back(Bench.Fill(arg));
        const PkgTest::TRun run = PkgProgram(args, c.FileSizeLimit);
        const std::string shown = Bench.Fill(c.Says);
        EXPECT_EQ(run.Status, c.Status) << shown << "\n" << run.Err;
        EXPECT_NE(run.Err.find(shown), std::string::npos) << "wanted: " << shown << "\ngot: " << run.Err;
        EXPECT_EQ(run.Out, "") << shown;
        for (const char byte : run.Err)
            ASSERT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20) << "raw control byte in: " << run.Err;
        EXPECT_EQ(Bench.Snapshot(), before) << shown;
    }
}

TEST(PkgProgram, RefusesAnOutputThatIsNoRegularFileOrTheInputItself)
{
    TBench bench;
    const std::vector<std::string> create = {"create", "--image", "{d}/fw.bin", "--description", "d"};
    const auto creating = [&](std::vector<std::string> more) {
        std::vector<std::string> args = create;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::string notReplaced = ", not a regular file; only a regular file is ever replaced";
    const std::string aLink = " is a symbolic link, which is never replaced nor written through";
    ExpectRefusals(
        {
            // Whatever is not a regular file stays, with or without --force.
            {{"extract", "{d}/p.upg", "-o", "{d}/fifo", "--force"}, 1, "'{d}/fifo' is a FIFO" + notReplaced},
            {creating({"-o", "{d}/fifo"}), 1, "'{d}/fifo' is a FIFO" + notReplaced},
            {creating({"-o", "{d}/link.upg", "--force"}), 1, "'{d}/link.upg'" + aLink},
            {{"extract", "{d}/p.upg", "-o", "{d}/dangling.upg", "--force"}, 1, "'{d}/dangling.upg'" + aLink},
            {creating({"-o", "{d}/sub"}), 1, "'{d}/sub' is a directory; give the name of the file to write"},
            {{"extract", "{d}/p.upg", "-o", "{d}/sub", "--force"}, 1, "'{d}/sub' is a directory"},
            // The input itself, by its own name, another path or a hard link.
            {{"extract", "{d}/p.upg", "-o", "{d}/p.upg", "--force"}, 1, "'{d}/p.upg' and '{d}/p.upg' are the same file"},
            {{"extract", "{d}/p.upg", "-o", "{d}/sub/../p.upg", "--force"}, 1, "'{d}/sub/../p.upg' and '{d}/p.upg' are the same file"},
            {{"extract", "{d}/p.upg", "-o", "{d}/hard.upg", "--force"}, 1, "'{d}/hard.upg' and '{d}/p.upg' are the same file"},
            {{"extract", "{d}/./hard.upg", "-o", "{d}/p.upg"}, 1, "'{d}/p.upg' and '{d}/./hard.upg' are the same file"},
            {{"create", "--image", "{d}/fw.bin", "--description", "d", "-o", "{d}/fw.bin", "--force"}, 1,
             "'{d}/fw.bin' and '{d}/fw.bin' are the same file"},
        },
        bench);
}

TEST(PkgProgram, NeverReplacesADeviceNode)
{
    TBench bench;
    std::string why;
    if (!bench.MakeDevices(why))
        GTEST_SKIP() << why;
    const std::string notReplaced = " is a character device, not a regular file; only a regular file is ever replaced";
    ExpectRefusals(
        {
            {{"create", "--image", "{d}/fw.bin", "--description", "d", "-o", "{d}/full", "--force"}, 1,
             "'{d}/full'" + notReplaced},
            {{"extract", "{d}/p.upg", "-o", "{d}/null", "--force"}, 1, "'{d}/null'" + notReplaced},
            {{"extract", "{d}/p.upg", "-o", "{d}/null"}, 1, "'{d}/null'" + notReplaced},
        },
        bench);
}

TEST(PkgProgram, RefusesWhatItCannotReadWithoutWaitingOrAsItsSizeTells)
{
    TBench bench;
    // Its size says 0 bytes, yet it reads as some: info and extract would
    // each have told a different story.
    const std::string procFile = "/proc/version";
    ExpectRefusals(
        {
            {{"create", "--image", "{d}/fifo", "--description", "d", "-o", "{d}/new.upg"}, 1,
             "the image '{d}/fifo' is a FIFO, not a regular file"},
            {{"create", "--image", "/dev/zero", "--description", "d", "-o", "{d}/new.upg"}, 1,
             "the image '/dev/zero' is a character device, not a regular file"},
            {{"info", procFile}, 1, "cannot read '" + procFile + "': its size is 0 bytes, but it reads as "},
            {{"info", "--json", procFile}, 1, "cannot read '" + procFile + "': its size is 0 bytes, but it reads as "},
            {{"extract", procFile, "-o", "{d}/new.bin"}, 1, "cannot read '" + procFile + "': its size is 0 bytes, but it reads as "},
        },
        bench);
}

TEST(PkgProgram, SaysWhatIsWrongWithTheCommandLine)
{
    TBench bench;
    ExpectRefusals(
        {
            {{"create", "--image", "", "--description", "d", "-o", "{d}/new.upg"}, 2, "option --image is empty"},
            {{"create", "--image={d}/fw.bin", "--description", "d", "-o", ""}, 2, "option -o is empty"},
            {{"extract", "{d}/p.upg", "--output="}, 2, "option -o is empty"},
            {{"help", "info", "extra"}, 2, "help takes one COMMAND ('extra' is one too many)"},
            {{"help", "frob"}, 2, "no help for 'frob'"},
        },
        bench);
}

TEST(PkgProgram, ShowsEveryNameItComplainsAboutSafely)
{
    TBench bench;
    const std::string odd = "odd" + Escape;  // shown as odd\x1B[2J
    const std::string shown = "odd\\x1B[2J";
    ExpectRefusals(
        {
            {{"create", "--image", "{d}/fw.bin", "--description", "d", "-o", "{d}/" + odd + "/fw.upg"}, 1,
             "'{d}/" + shown + "/fw.upg': No such file or directory"},
            {{"create", "--image", "{d}/fw.bin", "--description", "d", "-o", "{d}/" + odd + ".upg"}, 1,
             "cannot write '{d}/" + shown + ".upg': File too large", 100000},
            {{"extract", "{d}/p.upg", "-o", "{d}/" + odd}, 1, "cannot write '{d}/" + shown + "': File too large", 1000},
            {{"extract", "{d}/" + odd, "-o", "{d}/x.bin"}, 1, "cannot read '{d}/" + shown + "': No such file"},
            {{"create", "--image", "{d}/" + odd, "--description", "d", "-o", "{d}/x.upg"}, 1,
             "cannot read '{d}/" + shown + "'"},
            {{"info", "--" + odd}, 2, "unknown option '--" + shown + "'"},
            {{"help", odd}, 2, "no help for '" + shown + "'"},
            {{odd}, 2, "unknown command '" + shown + "'"},
            {{"extract", "a", odd, "-o", "x"}, 2, "('" + shown + "' is one too many)"},
        },
        bench);
}

TEST(PkgProgram, WritesEveryNameTheFileSystemTakes)
{
    // The temporary file beside the output is named after it; a long name
    // must not make that one too long.
    const long nameMax = pathconf("/tmp", _PC_NAME_MAX);
    ASSERT_GT(nameMax, 20);
    TScratchDir dir;
    const std::string image = Pattern(700, 5);
    dir.Write("fw.bin", image);
    for (long length = nameMax - 8; length <= nameMax; ++length) {
        const std::string name = std::string(static_cast<std::size_t>(length) - 4, 'n') + ".upg";
        PkgTest::TRun run = PkgProgram({"create", "--image", dir.File("fw.bin"), "--description", "long", "-o", dir.File(name)});
        EXPECT_EQ(run.Status, ExitOk) << length << ": " << run.Err;
        EXPECT_EQ(dir.Read(name), PackageOf(image, "long")) << length;

        const std::string bin = std::string(static_cast<std::size_t>(length) - 4, 'b') + ".bin";
        run = PkgProgram({"extract", dir.File(name), "-o", dir.File(bin)});
        EXPECT_EQ(run.Status, ExitOk) << length << ": " << run.Err;
        ASSERT_TRUE(dir.Read(bin).has_value()) << length;
        EXPECT_EQ(dir.Read(bin)->substr(0, image.size()), image) << length;
        EXPECT_EQ(dir.Names(), (std::vector<std::string>{bin, "fw.bin", name})) << "only the files asked for";
        unlink(dir.File(name).c_str());
        unlink(dir.File(bin).c_str());
    }
    const std::string tooLong(static_cast<std::size_t>(nameMax) + 1, 'x');
    const PkgTest::TRun run = PkgProgram({"create", "--image", dir.File("fw.bin"), "--description", "d", "-o", dir.File(tooLong)});
    EXPECT_EQ(run.Status, ExitFailed);
    EXPECT_NE(run.Err.find("File name too long"), std::string::npos) << run.Err;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"fw.bin"});
}

TEST(PkgProgram, AFullStandardOutputIsAFailureThatSaysSo)
{
    TScratchDir dir;
    const std::string package = dir.Write("p.upg", PackageOf(Pattern(100), "d"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", package}, std::vector<std::string>{"info", "--json", package},
          std::vector<std::string>{"extract", package, "-o", dir.File("p.bin")}, std::vector<std::string>{"--help"}}) {
        const PkgTest::TRun run = PkgProgram(args, std::nullopt, "/dev/full");
        EXPECT_EQ(run.Status, ExitFailed) << args.front();
        EXPECT_EQ(run.Err, "kelvo-pkg: cannot write to standard output: No space left on device\n") << args.front();
    }
}

}  // namespace
