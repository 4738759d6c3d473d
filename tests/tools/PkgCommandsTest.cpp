// SPDX-License-Identifier: GPL-3.0-or-later
// kelvo-pkg's commands on real files: the package create writes, what info
// shows, what extract gives back, and that a refusal or a failure leaves no
// file behind.
#include "tests/tools/PkgTestSupport.h"
#include "tools/kelvo-pkg/PkgCommands.h"
#include "tools/kelvo-pkg/SafeWrite.h"
#include "upload/PackageFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KelvoUpload;
using namespace std::string_literals;
using namespace KelvoPkg;
using PkgTest::Pattern;
using PkgTest::Pkg;
using PkgTest::TScratchDir;

namespace {

using Names = std::vector<std::string>;

// Runs create, info and extract on files in scratch directories and compares exit status,
// messages, file bytes and the directory's names with what is expected. The expected packages are
// put together here from Zeros and Package, not by the code under test, so a layout error cannot
// cancel itself out. Listing the directory after a run shows both that the output is there and
// that no temporary file stayed behind. Most tests go through Pkg; the write-limit test uses
// PkgProgram, and one test calls WriteFileAtomically directly.
std::string Zeros(std::size_t Count)
{
    return std::string(Count, '\0');
}

// A package of the layout the loader reads: Image, zeros up to 262144, Tail.
std::string Package(const std::string& Image, const std::string& Tail)
{
    // Image must not be longer than DescriptionOffset, since the unsigned subtraction would wrap
    // to a huge count. An image of 1000 bytes is followed by 261144 zeros.
    return Image + Zeros(static_cast<std::size_t>(DescriptionOffset) - Image.size()) + Tail;
}

// The permissions an ordinary new file gets in this process: with a umask of 022 this is 0644.
mode_t CreationMode()
{
    // umask can only be read by setting it, so it is set to 0 and put back at once. The mask
    // belongs to the whole process, so no other thread should create files in between.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Checks each package three ways: byte for byte, as ReadPackage reads it, and as ListPackages
// lists it. The descriptions are typed as UTF-8 and stored as Latin-1.
TEST(PkgCreate, WritesImageZerosAndDescription)
{
    const struct {
        std::string Typed;
        std::string Stored;
    } cases[] = {
        {"", ""},
        {"Release 3.2", "Release 3.2"},
        {"f\xC3\xBCr v3 - beta", "f\xFCr v3 - beta"},
        {std::string(256, 'D'), std::string(256, 'D')},  // no room for a NUL, none written
        // 258 bytes as typed, 129 as stored: the limit is on the stored bytes.
        {[] { std::string s; for (int i = 0; i < 129; ++i) s += "\xC3\xBC"; return s; }(),
         std::string(129, '\xFC')},
    };
    for (const auto& c : cases) {
        TScratchDir dir;
        const std::string image = Pattern(1000);
        const std::string imagePath = dir.Write("fw.bin", image);
        const PkgTest::TRun run =
            Pkg({"create", "--image", imagePath, "--description", c.Typed, "-o", dir.File("fw.upg")});
        ASSERT_EQ(run.Status, ExitOk) << run.Err;
        EXPECT_EQ(run.Err, "");

        // The s suffix matters, because a plain "\0" would convert to an empty string. "Release
        // 3.2" is stored as 11 bytes and a NUL; a description of 256 bytes fills the field and
        // gets none.
        const std::string nul = c.Stored.size() < DescriptionSize ? "\0"s : "";
        EXPECT_EQ(dir.Read("fw.upg"), Package(image, c.Stored + nul)) << c.Typed;
        EXPECT_EQ(ReadPackage(dir.File("fw.upg"), TPackagePart::ImageAndDescription).Description, c.Stored);
        const std::vector<TPackageEntry> listed = ListPackages(dir.Path());
        // The directory also holds fw.bin, so a count of one shows that the image is not listed.
        // ASSERT stops the test before listed[0] could be read from an empty list.
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].FileName, "fw.upg");
        EXPECT_EQ(listed[0].Description, c.Stored);

        struct stat info {};
        ASSERT_EQ(stat(dir.File("fw.upg").c_str(), &info), 0);
        // The finished package must have the permissions of any newly created file, not narrower
        // ones left from how it was written.
        EXPECT_EQ(info.st_mode & 0777, CreationMode());
        // The extra parentheses keep the macro from splitting the braced list at its comma.
        EXPECT_EQ(dir.Names(), (Names{"fw.bin", "fw.upg"}));
    }
}

// The two ends of the accepted range: no image at all, which leaves only zeros before the
// description, and 32768 bytes, which is 256 blocks of 128. One byte more is refused in the next
// test.
TEST(PkgCreate, TakesImagesUpToTheBlockLimit)
{
    for (const std::size_t size : {std::size_t(0), std::size_t(32768)}) {
        TScratchDir dir;
        const std::string image = Pattern(size, 7);
        const PkgTest::TRun run = Pkg({"create", "--image", dir.Write("fw.bin", image), "--description", "d",
                                       "-o", dir.File("fw.upg")});
        ASSERT_EQ(run.Status, ExitOk) << run.Err;
        EXPECT_EQ(dir.Read("fw.upg"), Package(image, "d\0"s)) << size;
    }
}

// Each case fails for one reason: image too big, description too long or not storable, image
// unreadable, or output path unusable. All must give ExitFailed and leave just the two input
// files.
TEST(PkgCreate, RefusalsLeaveNoFileBehind)
{
    const struct {
        std::vector<std::string> Args;  // after "create"; {dir} stands for the scratch directory
        std::string Says;
    } cases[] = {
        {{"--image", "{dir}/big.bin", "--description", "d", "-o", "{dir}/fw.upg"},
         "the image '{dir}/big.bin' is 32769 bytes; an upload sends at most 32768"},
        {{"--image", "{dir}/fw.bin", "--description", std::string(257, 'D'), "-o", "{dir}/fw.upg"},
         "the description is 257 bytes; a package holds at most 256"},
        {{"--image", "{dir}/fw.bin", "--description", "5 \xE2\x82\xAC", "-o", "{dir}/fw.upg"},
         "the description cannot be stored: the character '\xE2\x82\xAC' (U+20AC) has no Latin-1 byte"},
        {{"--image", "{dir}/none.bin", "--description", "d", "-o", "{dir}/fw.upg"},
         "cannot read '{dir}/none.bin': No such file or directory"},
        {{"--image", "{dir}", "--description", "d", "-o", "{dir}/fw.upg"}, "cannot read '{dir}': Is a directory"},
        {{"--image", "{dir}/fw.bin", "--description", "d", "-o", "{dir}/no/fw.upg"},
         "'{dir}/no/fw.upg': No such file or directory"},
        {{"--image", "{dir}/fw.bin", "--description", "d", "-o", "{dir}"}, "'{dir}' is a directory"},
    };
    for (const auto& c : cases) {
        TScratchDir dir;
        dir.Write("fw.bin", Pattern(1000));
        dir.Write("big.bin", Pattern(32769));
        // Takes its text by value, so the table keeps its placeholders. Each search starts again
        // from the front, so the loop ends only because the scratch path does not itself contain
        // {dir}; 5 is the length of that placeholder.
        const auto fill = [&](std::string text) {
            for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;)
                text.replace(at, 5, dir.Path());
            return text;
        };
        std::vector<std::string> args{"create"};
        for (const std::string& arg : c.Args)
            args.push_back(fill(arg));
        const PkgTest::TRun run = Pkg(args);
        EXPECT_EQ(run.Status, ExitFailed) << c.Says;
        EXPECT_NE(run.Err.find(fill(c.Says)), std::string::npos) << run.Err;
        EXPECT_EQ(dir.Names(), (Names{"big.bin", "fw.bin"})) << c.Says;
    }
}

// The same command is run without and with --force, so the flag alone accounts for the different
// outcome.
TEST(PkgCreate, ReplacesAnExistingFileOnlyWithForce)
{
    TScratchDir dir;
    const std::string imagePath = dir.Write("fw.bin", Pattern(500));
    dir.Write("fw.upg", "the old package");
    const std::vector<std::string> args{"create", "--image", imagePath, "--description", "new", "-o", dir.File("fw.upg")};

    const PkgTest::TRun refused = Pkg(args);
    EXPECT_EQ(refused.Status, ExitFailed);
    EXPECT_NE(refused.Err.find("already exists; use --force to replace it"), std::string::npos) << refused.Err;
    EXPECT_EQ(dir.Read("fw.upg"), "the old package");

    std::vector<std::string> forced = args;
    forced.push_back("--force");
    ASSERT_EQ(Pkg(forced).Status, ExitOk);
    EXPECT_EQ(dir.Read("fw.upg"), Package(Pattern(500), "new\0"s));
    EXPECT_EQ(dir.Names(), (Names{"fw.bin", "fw.upg"}));

    // extract keeps to the same rule: without --force it may not overwrite fw.bin, which must
    // still hold the original image.
    const PkgTest::TRun extract = Pkg({"extract", dir.File("fw.upg"), "-o", dir.File("fw.bin")});
    EXPECT_EQ(extract.Status, ExitFailed);
    EXPECT_EQ(dir.Read("fw.bin"), Pattern(500));
}

// The name only causes a warning: the package is still written and the status is ExitOk. One name
// has the wrong ending, the other has the right ending but starts with a dot.
TEST(PkgCreate, WarnsWhenTheLoaderWouldNotListTheName)
{
    TScratchDir dir;
    const std::string imagePath = dir.Write("fw.bin", Pattern(10));
    for (const std::string name : {"fw.pkg", ".hidden.upg"}) {
        const PkgTest::TRun run = Pkg({"create", "--image", imagePath, "--description", "d", "-o", dir.File(name)});
        EXPECT_EQ(run.Status, ExitOk);
        EXPECT_NE(run.Err.find("the loader will not list"), std::string::npos) << name;
    }
    // The ending is matched without regard to case, so this name gives no warning.
    EXPECT_EQ(Pkg({"create", "--image", imagePath, "--description", "d", "-o", dir.File("FW.UPG")}).Err, "");
}

// Calls the writer directly, without the create command around it, so the refusal has to come from
// the writer itself.
TEST(SafeWrite, TheRenameItselfNeverReplacesWithoutForce)
{
    // A file that appears after the early check is still safe: the rename
    // into place refuses it.
    TScratchDir dir;
    dir.Write("out.upg", "someone else's");
    try {
        WriteFileAtomically(dir.File("out.upg"), "mine", false);
        // Reached only when the call above did not throw.
        ADD_FAILURE() << "replaced an existing file";
    } catch (const Exception& error) {
        EXPECT_NE(error.Message().find("already exists"), std::string::npos) << error.Message();
    }
    EXPECT_EQ(dir.Read("out.upg"), "someone else's");
    // A refused write must also remove whatever temporary file it made.
    EXPECT_EQ(dir.Names(), Names{"out.upg"});

    WriteFileAtomically(dir.File("out.upg"), "mine", true);
    EXPECT_EQ(dir.Read("out.upg"), "mine");
    EXPECT_EQ(dir.Names(), Names{"out.upg"});
}

TEST(PkgProgram, AFailedWriteLeavesNoHalfWrittenPackage)
{
    // The program may write only 100000 bytes to a file: the package, over
    // 262144 bytes, cannot be written whole.
    TScratchDir dir;
    const std::string imagePath = dir.Write("fw.bin", Pattern(1000));
    const std::vector<std::string> args{"create", "--image", imagePath, "--description", "d", "-o", dir.File("fw.upg")};
    // The second argument is the limit on file size, in bytes.
    PkgTest::TRun run = PkgTest::PkgProgram(args, 100000);
    EXPECT_EQ(run.Status, ExitFailed);
    EXPECT_NE(run.Err.find("cannot write '" + dir.File("fw.upg") + "': File too large"), std::string::npos) << run.Err;
    EXPECT_EQ(dir.Names(), Names{"fw.bin"});

    // Replacing a package that is there: it stays whole.
    const std::string old = Package(Pattern(300, 2), "old\0"s);
    // The test itself is not under the limit, so it can write this old package of 262148 bytes.
    // Its image uses another seed than the new one, so a mixture of the two would show.
    dir.Write("fw.upg", old);
    std::vector<std::string> forced = args;
    forced.push_back("--force");
    run = PkgTest::PkgProgram(forced, 100000);
    EXPECT_EQ(run.Status, ExitFailed);
    EXPECT_EQ(dir.Read("fw.upg"), old);
    EXPECT_EQ(dir.Names(), (Names{"fw.bin", "fw.upg"}));

    // The same command without the limit succeeds, which shows that the limit alone caused the
    // failures above.
    run = PkgTest::PkgProgram(forced);
    EXPECT_EQ(run.Status, ExitOk) << run.Err;
    EXPECT_EQ(dir.Read("fw.upg"), Package(Pattern(1000), "d\0"s));
    // info without a file is a usage mistake and has an exit status of its own, apart from
    // ExitFailed.
    EXPECT_EQ(PkgTest::PkgProgram({"info"}).Status, ExitUsage);
}

// Builds the exact line info --json prints, with its key order and final newline. Nothing is
// escaped here, so Description must be passed in its JSON form, and Path and Name must need no
// escaping. With an empty description the entry still ends in " - ".
std::string JsonLine(const std::string& Path, const std::string& Name, const std::string& Description,
                     std::size_t Size, int ImageBytes, int Blocks, bool End)
{
    return "{\"file\":\"" + Path + "\",\"name\":\"" + Name + "\",\"description\":\"" + Description +
           "\",\"file_size\":" + std::to_string(Size) + ",\"image_bytes\":" + std::to_string(ImageBytes) +
           ",\"block_datagrams\":" + std::to_string(Blocks) + ",\"end_datagram\":" + (End ? "true" : "false") +
           ",\"entry\":\"" + Name + " - " + Description + "\"}\n";
}

TEST(PkgInfo, ShowsWhatTheLoaderListsAndAnUploadSends)
{
    // Blocks carry 128 bytes and the last may be shorter: 300 bytes make 3 blocks (128, 128 and
    // 44). 32640 bytes are exactly 255 blocks, still followed by an end datagram; 32641 bytes need
    // a 256th block, and then there is none. Larger files stay at 32768 image bytes and 256
    // blocks.
    const struct {
        std::string Name;
        std::string Content;
        std::string DescriptionJson;
        int ImageBytes;
        int Blocks;
        bool End;
    } cases[] = {
        {"short.upg", Pattern(300), "", 300, 3, true},
        {"edge.upg", Pattern(32640), "", 32640, 255, true},
        {"over.upg", Pattern(32641), "", 32641, 256, false},
        {"empty.upg", "", "", 0, 0, true},
        {"bare.upg", Pattern(262144), "", 32768, 256, false},  // ends where the description would start
        {"full.upg", Package(Pattern(32768), std::string(256, 'D') + "TAIL"), std::string(256, 'D'), 32768, 256, false},
        {"cut.upg", Package("", "abc\0def"s), "abc", 32768, 256, false},
        {"nul.upg", Package("", "\0abc"s), "", 32768, 256, false},
        {"part.upg", Package("", "part"), "part", 32768, 256, false},  // ends inside the description
        {"latin.upg", Package("", "f\xFCr \"v3\"\x1B\0"s), R"(f\u00fcr \"v3\"\u001b)", 32768, 256, false},
    };
    for (const auto& c : cases) {
        TScratchDir dir;
        const std::string path = dir.Write(c.Name, c.Content);
        const PkgTest::TRun run = Pkg({"info", "--json", path});
        EXPECT_EQ(run.Status, ExitOk) << c.Name;
        EXPECT_EQ(run.Err, "");
        // The description ends at the first NUL, after 256 bytes or at the end of the file,
        // whichever comes first: "abc\0def" shows as abc, and the TAIL after 256 D's is not shown.
        // file_size still counts all the bytes of the file.
        EXPECT_EQ(run.Out, JsonLine(path, c.Name, c.DescriptionJson, c.Content.size(), c.ImageBytes, c.Blocks, c.End));
    }
}

TEST(PkgInfo, TextShowsEachFactOnItsOwnLine)
{
    TScratchDir dir;
    const std::string a = dir.Write("a.upg", Pattern(300));
    const std::string b = dir.Write("b b.upg", Package(Pattern(100), "f\xFCr\nv3\0"s));
    const PkgTest::TRun run = Pkg({"info", a, b});
    EXPECT_EQ(run.Status, ExitOk);
    // The second file has 262144 bytes before the description and 7 in it, NUL included, so
    // 262151. Its image was 100 bytes, but the zeros after it count up to 32768. The newline in
    // the description appears as \x0A, so it cannot start a line of its own. A blank line
    // separates the two files, and none follows the last.
    EXPECT_EQ(run.Out,
              "file:            " + a + "\n"
              "description:     \n"
              "file size:       300 bytes\n"
              "image bytes:     300 (an upload sends at most 32768)\n"
              "block datagrams: 3\n"
              "end datagram:    yes\n"
              "list entry:      a.upg - \n"
              "\n"
              "file:            " + b + "\n"
              "description:     f\xC3\xBCr\\x0Av3\n"
              "file size:       262151 bytes\n"
              "image bytes:     32768 (an upload sends at most 32768)\n"
              "block datagrams: 256\n"
              "end datagram:    no\n"
              "list entry:      b b.upg - f\xC3\xBCr\\x0Av3\n");
}

// The bad path stands between two good ones, so b.upg appears only if info goes on after the
// failure, and the exit status must still report it.
TEST(PkgInfo, AFileThatCannotBeReadIsNamedAndTheOthersStillShown)
{
    TScratchDir dir;
    const std::string a = dir.Write("a.upg", Pattern(10));
    const std::string b = dir.Write("b.upg", Pattern(20));
    const std::string locked = dir.Write("locked.upg", Pattern(30));
    const std::string fifo = dir.File("fifo.upg");
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so info has to
    // refuse it without blocking.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The loader holds a package it uploads this way.
    const int holder = open(locked.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    // The lock belongs to this open file, so another open of the same path conflicts with it even
    // within one process. LOCK_NB makes the test fail at once if the lock cannot be had, where it
    // would otherwise wait.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    const struct {
        std::string Path;
        std::string Says;
    } cases[] = {
        {dir.File("missing.upg"), "No such file or directory"},
        {dir.Path(), "Is a directory"},
        {fifo, "it is not a regular file"},
        {locked, "it is in use by another program (locked)"},
    };
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            std::vector<std::string> args{"info"};
            if (json)
                args.push_back("--json");
            args.insert(args.end(), {a, c.Path, b});
            const PkgTest::TRun run = Pkg(args);
            EXPECT_EQ(run.Status, ExitFailed);
            EXPECT_EQ(run.Err, "kelvo-pkg: cannot read '" + c.Path + "': " + c.Says + "\n");
            // Each search text fits one place in its format. In JSON the quoted bare name matches
            // the name field and not the file field, where a path comes before it; in text "a.upg
            // - " matches the list entry.
            const std::size_t shownA = run.Out.find(json ? "\"a.upg\"" : "a.upg - ");
            const std::size_t shownB = run.Out.find(json ? "\"b.upg\"" : "b.upg - ");
            EXPECT_NE(shownA, std::string::npos) << run.Out;
            EXPECT_NE(shownB, std::string::npos) << run.Out;
            EXPECT_LT(shownA, shownB);
        }
    }
    // Closing drops the lock, so this has to wait until all cases have run.
    close(holder);
}

TEST(PkgExtract, GivesExactlyTheBytesAnUploadSends)
{
    // The second case relies on Pattern(32768) being the first 32768 bytes of Pattern(32769), so
    // only the last byte is cut off. In the last case 1000 image bytes and 31768 zeros make up
    // 32768.
    const struct {
        std::string Content;
        std::string Image;
    } cases[] = {
        {Pattern(300), Pattern(300)},
        {Pattern(32769), Pattern(32768)},
        {"", ""},
        {Package(Pattern(32768, 3), "full\0"s), Pattern(32768, 3)},
        // A short image in a package is sent with the zeros after it.
        {Package(Pattern(1000, 4), "short\0"s), Pattern(1000, 4) + Zeros(31768)},
    };
    for (const auto& c : cases) {
        TScratchDir dir;
        const PkgTest::TRun run = Pkg({"extract", dir.Write("fw.upg", c.Content), "-o", dir.File("fw.bin")});
        EXPECT_EQ(run.Status, ExitOk) << run.Err;
        EXPECT_EQ(dir.Read("fw.bin"), c.Image);
        // For the empty package this shows that fw.bin is still created, with no bytes in it.
        EXPECT_EQ(dir.Names(), (Names{"fw.bin", "fw.upg"}));
    }
    TScratchDir dir;
    const PkgTest::TRun missing = Pkg({"extract", dir.File("none.upg"), "-o", dir.File("fw.bin")});
    EXPECT_EQ(missing.Status, ExitFailed);
    EXPECT_EQ(missing.Err, "kelvo-pkg: cannot read '" + dir.File("none.upg") + "': No such file or directory\n");
    // The input is missing, so not even an empty output file may appear.
    EXPECT_EQ(dir.Names(), Names{});
}

}  // namespace
