// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-pkg/PkgCommands.h"

#include "platform/posix/Files.h"
#include "signature/Minisign.h"
#include "text/Json.h"
#include "text/Latin1.h"
#include "text/Terminal.h"
#include "tools/common/ToolText.h"
#include "tools/kelvo-pkg/PkgSigning.h"
#include "tools/kelvo-pkg/SafeWrite.h"
#include "upload/PackageFile.h"
#include "upload/Protocol.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <span>
#include <sys/stat.h>

namespace Protocol = KelvoUpload::Protocol;
using KelvoUpload::DescriptionOffset;
using KelvoUpload::DescriptionSize;
using KelvoUpload::IsPackageName;
using KelvoUpload::PlanUpload;
using KelvoUpload::ReadPackage;
using KelvoUpload::ReadPackagePieces;
using KelvoUpload::SizeDiffersReason;
using KelvoUpload::TPackageContent;
using KelvoUpload::TPackagePart;
using KelvoUpload::TPackagePiece;
using KelvoUpload::TUploadPlan;
using KelvoUpload::WholePackageLimit;

namespace KelvoPkg {

using KelvoText::ForTerminal;
using KelvoText::FromLatin1;
using KelvoText::FromUtf8;
using KelvoText::JsonQuote;
using KelvoText::Quoted;
using KelvoText::Utf8ToLatin1;

namespace {

// Builds, inspects and unpacks package files, and turns the arguments of kelvo-pkg into output and
// an exit status. RunKelvoPkg parses the arguments, answers help and version, and hands the rest
// to one command, whose exceptions it turns into a message and ExitFailed. Create and Extract
// share one path: read the input, let CheckOutput compare the output with the identity of the file
// just read, then write atomically. That order matters, because the identity is known only after
// reading. Info collects TPackageFacts through InspectPackage and prints them as text or JSON.
std::string BaseName(const std::string& Path)
{
    // "dir/a.upg" gives "a.upg", a path without a slash is the name itself, and "dir/" gives an
    // empty name.
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Why a package cannot be read, in kelvo-pkg's words.
std::string Reason(const TPackageContent& Package)
{
    // The errno values named here have a meaning of their own for packages, where the system's
    // text would mislead. A size that differs is told apart from an ordinary errno only in the
    // default case.
    switch (Package.Error) {
    case EWOULDBLOCK: return "it is in use by another program (locked)";
    case EINVAL: return "it is not a regular file";
    case EFBIG: return "it is longer than " + std::to_string(WholePackageLimit) + " bytes";
    default: return Package.SizeDiffers ? SizeDiffersReason(Package) : std::strerror(Package.Error);
    }
}

// The image file given to create: at most as many bytes as a package holds.
// Only a regular file is read: opening never waits (a FIFO without a writer
// would block the open), and a FIFO, device or socket is refused, since
// reading it could wait forever.
TSmallFile ReadImage(const std::string& Path)
{
    TSmallFile image = ReadSmallFile(Path, Protocol::ImageLimit);
    // EINVAL stands for a file of the wrong kind here, and image.Type says which kind for the
    // message.
    if (image.Error == EINVAL)
        throw Exception("the image " + Quoted(Path) + " is " + KindOfFile(image.Type) +
                        ", not a regular file: an image is read only from a regular file, which never"
                        " keeps kelvo-pkg waiting; save it to a file first");
    if (image.Error == EFBIG)
        throw Exception("the image " + Quoted(Path) + " is " + std::to_string(image.Size) +
                        " bytes; an upload sends at most " + std::to_string(Protocol::ImageLimit) +
                        ", so a package holds no more");
    if (image.Error != 0)
        throw Exception("cannot read " + Quoted(Path) + ": " + std::strerror(image.Error));
    return image;
}

// Refuses to write Output over anything but a regular file, over the input
// itself (by any path or hard link) and, without Force, over an existing file.
void CheckOutput(const std::string& Output, bool Force, const std::string& Input, const TFileId& InputId)
{
    // This comes before the other tests, so --force has no say over what RefuseUnreplaceable
    // refuses.
    RefuseUnreplaceable(Output);
    struct stat info {};
    // lstat looks at the name itself and does not follow a symbolic link. Any failure counts as
    // "nothing there", and a real problem with the path is left to the write that follows.
    if (lstat(Output.c_str(), &info) != 0)
        return;  // nothing there: the rename itself refuses a file that comes meanwhile
    // Device and inode together identify a file, so "./a" and a hard link are recognized as the
    // input. The test stands before Force, because even --force must not replace the input.
    if (TFileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)} == InputId)
        throw Exception(Quoted(Output) + " and " + Quoted(Input) + " are the same file");
    if (!Force)
        throw Exception(Quoted(Output) + " already exists; use --force to replace it");
}

// This is a note and not an error: Create calls it after the package is written, and the exit
// status stays ExitOk.
void WarnIfNotListed(const std::string& Output, std::ostream& Err)
{
    const std::string name = BaseName(Output);
    // front() needs a name that is not empty; it is reached only for names IsPackageName has
    // accepted.
    if (!IsPackageName(name) || name.front() == '.')
        Err << "kelvo-pkg: note: the loader will not list " << Quoted(Output)
            << ": it lists names that end in .upg and do not start with '.'\n";
}

// Gives a part of a sentence without a full stop, since Create puts text before and after it.
std::string PlanText(const TUploadPlan& Plan)
{
    return std::to_string(Plan.ImageBytes) + " image bytes in " + std::to_string(Plan.Blocks) +
           (Plan.Blocks == 1 ? " block" : " blocks") + (Plan.EndDatagram ? ", then the end datagram" : ", no end datagram");
}

void ShowText(const TPackageFacts& Facts, std::ostream& Out)
{
    // The path is decoded as UTF-8 and the description as Latin-1, where each byte is a character,
    // so no stored byte is lost in decoding. ForTerminal then makes both fit to print.
    Out << "file:            " << ForTerminal(FromUtf8(Facts.Path)) << "\n"
        << "description:     " << ForTerminal(FromLatin1(Facts.Description)) << "\n"
        << "file size:       " << Facts.FileSize << " bytes\n"
        << "image bytes:     " << Facts.Plan.ImageBytes << " (an upload sends at most " << Protocol::ImageLimit << ")\n"
        << "block datagrams: " << Facts.Plan.Blocks << "\n"
        << "end datagram:    " << (Facts.Plan.EndDatagram ? "yes" : "no") << "\n"
        << "list entry:      " << ForTerminal(ShownEntry(Facts)) << "\n";
}

void ShowJson(const TPackageFacts& Facts, std::ostream& Out)
{
    // Each object ends with one line feed and holds none between its fields, so several files give
    // one object per line. JsonQuote does the escaping, so ForTerminal is not used here.
    Out << "{\"file\":" << JsonQuote(FromUtf8(Facts.Path))
        << ",\"name\":" << JsonQuote(FromUtf8(Facts.Name))
        << ",\"description\":" << JsonQuote(FromLatin1(Facts.Description))
        << ",\"file_size\":" << Facts.FileSize
        << ",\"image_bytes\":" << Facts.Plan.ImageBytes
        << ",\"block_datagrams\":" << Facts.Plan.Blocks
        << ",\"end_datagram\":" << (Facts.Plan.EndDatagram ? "true" : "false")
        << ",\"entry\":" << JsonQuote(ShownEntry(Facts)) << "}\n";
}

// Handles each file on its own: one that cannot be read is reported and the next is still shown. A
// single failure makes the final status ExitFailed, however many files succeed.
int Info(const TPkgOptions& Options, std::ostream& Out, std::ostream& Err)
{
    int status = ExitOk;
    bool first = true;
    for (const std::string& path : Options.Files) {
        TPackageFacts facts;
        try {
            facts = InspectPackage(path);
        } catch (const Exception& error) {
            // Out is flushed so that the results before this file appear ahead of its error when
            // both streams end on the same terminal.
            Out.flush();
            Err << "kelvo-pkg: " << error.Message() << "\n";
            status = ExitFailed;
            continue;
        }
        if (Options.Json) {
            ShowJson(facts, Out);
        } else {
            // The blank line separates two text blocks. first is cleared only after a file was
            // shown, so failures before the first success put no blank line at the top.
            if (!first)
                Out << "\n";
            ShowText(facts, Out);
        }
        first = false;
    }
    return status;
}

// Everything that can be refused is refused before the write: the description, the image, the
// sizes and the output. A failure up to there leaves the output as it was.
int Create(const TPkgOptions& Options, std::ostream& Out, std::ostream& Err)
{
    std::string description, why;
    // Description is set whenever this runs, because the parsing refuses create without one. why
    // receives the reason when a character has no Latin-1 byte.
    if (!Utf8ToLatin1(*Options.Description, description, why))
        throw Exception("the description cannot be stored: " + why);
    // imageFile must stay alive to the end: image refers to its bytes, and its Id is needed for
    // CheckOutput.
    const TSmallFile imageFile = ReadImage(Options.Image);
    const std::string& image = imageFile.Bytes;
    const std::string package = BuildPackage(image, description);
    CheckOutput(Options.Output, Options.Force, Options.Image, imageFile.Id);
    // Force is passed again because a file may appear after CheckOutput has looked; without Force
    // the write must still refuse it.
    WriteFileAtomically(Options.Output, package, Options.Force);
    // Every package with a description is longer than an upload reads, so an
    // upload sends the image and then the zero bytes after it, up to 32768.
    const TUploadPlan plan = PlanUpload(static_cast<std::int64_t>(package.size()));
    Out << "kelvo-pkg: wrote " << Quoted(Options.Output) << " (" << package.size() << " bytes); an upload sends "
        << PlanText(plan);
    if (static_cast<std::int64_t>(image.size()) < plan.ImageBytes)
        Out << ": the " << image.size() << " image bytes given and " << plan.ImageBytes - static_cast<std::int64_t>(image.size())
            << " zero bytes after them";
    Out << "\n";
    WarnIfNotListed(Options.Output, Err);
    return ExitOk;
}

// The parsing lets exactly one file through, so front() is valid. The package stays alive until
// the write, since image only points at bytes held elsewhere.
int Extract(const TPkgOptions& Options, std::ostream& Out)
{
    const std::string& path = Options.Files.front();
    // The description is read as well although only the image is written, so a package whose
    // description cannot be read is refused here just as info refuses it.
    const TPackageContent package = ReadPackageFile(path, TPackagePart::ImageAndDescription);
    CheckOutput(Options.Output, Options.Force, path, package.Id);
    const std::span<const unsigned char> image = package.Image();
    // The string is built from a range and not from a C string, so zero bytes inside the image and
    // after it are kept.
    WriteFileAtomically(Options.Output, std::string(image.begin(), image.end()), Options.Force);
    Out << "kelvo-pkg: wrote " << Quoted(Options.Output) << " (" << image.size() << " image bytes)\n";
    return ExitOk;
}

}  // namespace

TPackageFacts InspectPackage(const std::string& Path)
{
    TPackageFacts facts;
    facts.Path = Path;
    facts.Name = BaseName(Path);
    // Both parts the loader reads must be readable, or an upload or the
    // listing would fail where info showed nothing wrong; the image is read
    // exactly as extract reads it.
    const TPackageContent package = ReadPackageFile(Path, TPackagePart::ImageAndDescription);
    facts.FileSize = package.FileSize;
    facts.Description = package.Description;
    // The plan follows from the file's size alone; the content of the image plays no part.
    facts.Plan = PlanUpload(facts.FileSize);
    return facts;
}

TPackageContent ReadPackageFile(const std::string& Path, TPackagePart Part)
{
    // No lock mode is given, so ReadPackage uses its default. A package locked by another program
    // comes back as EWOULDBLOCK, which Reason puts into words.
    TPackageContent package = ReadPackage(Path, Part);
    if (!package)
        throw Exception("cannot read " + Quoted(Path) + ": " + Reason(package));
    return package;
}

void ReadPackageFileInPieces(const std::string& Path, const TPackagePiece& Piece)
{
    // The result is tested after Piece has been called, so Piece may have received bytes of a
    // package that then fails. A caller may use what it gathered only once this returns without
    // throwing.
    const TPackageContent package = ReadPackagePieces(Path, Piece);
    if (!package)
        throw Exception("cannot read " + Quoted(Path) + ": " + Reason(package));
}

std::u32string ShownEntry(const TPackageFacts& Facts)
{
    // As the loader's list shows it: "<name> - <description>".
    return FromUtf8(Facts.Name) + U" - " + FromLatin1(Facts.Description);
}

std::string BuildPackage(const std::string& Image, const std::string& Description)
{
    // The limit of 32768 is far below the description's offset of 262144, so the resize below can
    // only lengthen the image and never cut it.
    if (Image.size() > Protocol::ImageLimit)
        throw Exception("the image is " + std::to_string(Image.size()) + " bytes; an upload sends at most " +
                        std::to_string(Protocol::ImageLimit));
    if (Description.size() > DescriptionSize)
        throw Exception("the description is " + std::to_string(Description.size()) +
                        " bytes; a package holds at most " + std::to_string(DescriptionSize) +
                        " (one byte a Latin-1 character)");
    // An image of 1000 bytes is followed by 261144 zero bytes, so the description starts at 262144
    // whatever the image's length. With the description "abc" and its NUL the package is 262148
    // bytes long.
    std::string package = Image;
    package.resize(static_cast<std::size_t>(DescriptionOffset), '\0');
    package += Description;
    // A description that fills all 256 bytes has no NUL, and the package then ends at 262400
    // bytes. An empty one still adds its NUL, giving 262145.
    if (Description.size() < DescriptionSize)
        package += '\0';
    return package;
}

int RunKelvoPkg(const std::vector<std::string>& Args, std::ostream& Out, std::ostream& Err)
{
    TPkgOptions options;
    try {
        options = ParsePkgArgs(Args);
    } catch (const EUsage& error) {
        // The message already begins with the program's or the command's name, so no prefix is
        // added here, unlike below.
        Err << error.Message() << "\n";
        return ExitUsage;
    }
    // Command selects the text, so "help sign" and "sign --help" print the same. Help and version
    // are answered before any command runs.
    if (options.Help) {
        Out << KelvoTool::HelpAnswer(HelpText(options.Command));
        return ExitOk;
    }
    if (options.Version) {
        Out << KelvoTool::VersionAnswer("kelvo-pkg");
        return ExitOk;
    }
    try {
        // The parsing leaves None only together with Help or Version, both answered above, so the
        // ExitUsage at the end is a fallback. A new command needs its case here.
        switch (options.Command) {
        case TPkgCommand::Info: return Info(options, Out, Err);
        case TPkgCommand::Create: return Create(options, Out, Err);
        case TPkgCommand::Extract: return Extract(options, Out);
        case TPkgCommand::Keygen: return Keygen(options, Out);
        case TPkgCommand::Sign: return SignPackages(options, Out, Err);
        case TPkgCommand::Verify: return VerifyPackage(options, Out, Err);
        case TPkgCommand::None: break;
        }
    } catch (const Exception& error) {
        // Both exception types end as ExitFailed, so a status such as ExitRefused has to come from
        // a command's return value. Other exceptions pass on to the caller.
        Err << "kelvo-pkg: " << error.Message() << "\n";
        return ExitFailed;
    } catch (const KelvoSignature::ESignature& error) {
        Err << "kelvo-pkg: " << error.what() << "\n";
        return ExitFailed;
    }
    return ExitUsage;
}

}  // namespace KelvoPkg
