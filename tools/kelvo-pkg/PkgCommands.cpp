// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/kelvo-pkg/PkgCommands.h"

#include "platform/Files.h"
#include "tools/kelvo-pkg/PkgText.h"
#include "tools/kelvo-pkg/SafeWrite.h"
#include "upload/PackageFile.h"
#include "upload/Protocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace KelvoPkg {

namespace {

std::string Quoted(const std::string& Path)
{
    return "'" + ForTerminal(FromUtf8(Path)) + "'";
}

std::string BaseName(const std::string& Path)
{
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string Reason(int Error)
{
    switch (Error) {
    case EWOULDBLOCK: return "it is in use by another program (locked)";
    case EINVAL: return "it is not a regular file";
    default: return std::strerror(Error);
    }
}

[[noreturn]] void CannotRead(const std::string& Path, int Error)
{
    throw Exception("cannot read " + Quoted(Path) + ": " + Reason(Error));
}

// Opens a package the way the loader does (read-only, no other opener).
TFileHandle OpenPackage(const std::string& Path)
{
    TFileHandle file = TFileHandle::OpenRead(Path);
    if (!file)
        CannotRead(Path, file.Error());
    return file;
}

// The image file given to create: at most one byte more than a package holds,
// which is enough to tell that it is too long.
std::string ReadImage(const std::string& Path)
{
    const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        CannotRead(Path, errno);
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        CannotRead(Path, EISDIR);
    }
    std::string image(Protocol::ImageLimit + 1, '\0');
    std::size_t got = 0;
    while (got < image.size()) {
        const ssize_t done = read(fd, image.data() + got, image.size() - got);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0) {
            const int error = errno;
            close(fd);
            CannotRead(Path, error);
        }
        if (done == 0)
            break;
        got += static_cast<std::size_t>(done);
    }
    close(fd);
    image.resize(got);
    if (image.size() > Protocol::ImageLimit) {
        const std::string size = S_ISREG(info.st_mode) ? std::to_string(info.st_size) : "more than " + std::to_string(Protocol::ImageLimit);
        throw Exception("the image " + Quoted(Path) + " is " + size + " bytes; an upload sends at most " +
                        std::to_string(Protocol::ImageLimit) + ", so a package holds no more");
    }
    return image;
}

void WarnIfNotListed(const std::string& Output, std::ostream& Err)
{
    const std::string name = BaseName(Output);
    if (!IsPackageName(name) || name.front() == '.')
        Err << "kelvo-pkg: note: the loader will not list " << Quoted(Output)
            << ": it lists names that end in .upg and do not start with '.'\n";
}

std::string PlanText(const TUploadPlan& Plan)
{
    return std::to_string(Plan.ImageBytes) + " image bytes in " + std::to_string(Plan.Blocks) +
           (Plan.Blocks == 1 ? " block" : " blocks") + (Plan.EndDatagram ? ", then the end datagram" : ", no end datagram");
}

void ShowText(const TPackageFacts& Facts, std::ostream& Out)
{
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
    Out << "{\"file\":" << JsonQuote(FromUtf8(Facts.Path))
        << ",\"name\":" << JsonQuote(FromUtf8(Facts.Name))
        << ",\"description\":" << JsonQuote(FromLatin1(Facts.Description))
        << ",\"file_size\":" << Facts.FileSize
        << ",\"image_bytes\":" << Facts.Plan.ImageBytes
        << ",\"block_datagrams\":" << Facts.Plan.Blocks
        << ",\"end_datagram\":" << (Facts.Plan.EndDatagram ? "true" : "false")
        << ",\"entry\":" << JsonQuote(ShownEntry(Facts)) << "}\n";
}

int Info(const TPkgOptions& Options, std::ostream& Out, std::ostream& Err)
{
    int status = ExitOk;
    bool first = true;
    for (const std::string& path : Options.Files) {
        TPackageFacts facts;
        try {
            facts = InspectPackage(path);
        } catch (const Exception& error) {
            Out.flush();
            Err << "kelvo-pkg: " << error.Message() << "\n";
            status = ExitFailed;
            continue;
        }
        if (Options.Json) {
            ShowJson(facts, Out);
        } else {
            if (!first)
                Out << "\n";
            ShowText(facts, Out);
        }
        first = false;
    }
    return status;
}

void RefuseExisting(const std::string& Output, bool Force)
{
    struct stat info {};
    if (!Force && lstat(Output.c_str(), &info) == 0)
        throw Exception(Quoted(Output) + " already exists; use --force to replace it");
}

int Create(const TPkgOptions& Options, std::ostream& Out, std::ostream& Err)
{
    std::string description, why;
    if (!Utf8ToLatin1(*Options.Description, description, why))
        throw Exception("the description cannot be stored: " + why);
    const std::string image = ReadImage(Options.Image);
    const std::string package = BuildPackage(image, description);
    RefuseExisting(Options.Output, Options.Force);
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

int Extract(const TPkgOptions& Options, std::ostream& Out)
{
    const std::string& path = Options.Files.front();
    std::string image(Protocol::ImageLimit, '\0');
    {
        TFileHandle file = OpenPackage(path);
        const long long got = file.ReadAt(image.data(), image.size(), 0);
        if (got < 0)
            CannotRead(path, errno);
        image.resize(static_cast<std::size_t>(got));
    }
    RefuseExisting(Options.Output, Options.Force);
    WriteFileAtomically(Options.Output, image, Options.Force);
    Out << "kelvo-pkg: wrote " << Quoted(Options.Output) << " (" << image.size() << " image bytes)\n";
    return ExitOk;
}

}  // namespace

TPackageFacts InspectPackage(const std::string& Path)
{
    TPackageFacts facts;
    facts.Path = Path;
    facts.Name = BaseName(Path);
    {
        TFileHandle file = OpenPackage(Path);
        struct stat info {};
        if (fstat(file.Fd(), &info) != 0)
            CannotRead(Path, errno);
        facts.FileSize = info.st_size;
        // Both parts the loader reads must be readable, or an upload or the
        // listing would fail where info showed nothing wrong.
        std::string buffer(Protocol::ImageLimit, '\0');
        if (file.ReadAt(buffer.data(), buffer.size(), 0) < 0 ||
            file.ReadAt(buffer.data(), DescriptionSize, DescriptionOffset) < 0)
            CannotRead(Path, errno);
    }
    facts.Description = ReadDescription(Path);
    facts.Plan = PlanUpload(facts.FileSize);
    return facts;
}

std::u32string ShownEntry(const TPackageFacts& Facts)
{
    const std::string entry = EntryText(Facts.Name, Facts.Description);
    return FromUtf8(Facts.Name) + FromLatin1(entry.substr(Facts.Name.size()));
}

std::string BuildPackage(const std::string& Image, const std::string& Description)
{
    if (Image.size() > Protocol::ImageLimit)
        throw Exception("the image is " + std::to_string(Image.size()) + " bytes; an upload sends at most " +
                        std::to_string(Protocol::ImageLimit));
    if (Description.size() > DescriptionSize)
        throw Exception("the description is " + std::to_string(Description.size()) +
                        " bytes; a package holds at most " + std::to_string(DescriptionSize) +
                        " (one byte a Latin-1 character)");
    std::string package = Image;
    package.resize(static_cast<std::size_t>(DescriptionOffset), '\0');
    package += Description;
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
        Err << error.Message() << "\n";
        return ExitUsage;
    }
    if (options.Help) {
        Out << HelpText(options.Command);
        return ExitOk;
    }
    try {
        switch (options.Command) {
        case TPkgCommand::Info: return Info(options, Out, Err);
        case TPkgCommand::Create: return Create(options, Out, Err);
        case TPkgCommand::Extract: return Extract(options, Out);
        case TPkgCommand::None: break;
        }
    } catch (const Exception& error) {
        Err << "kelvo-pkg: " << error.Message() << "\n";
        return ExitFailed;
    }
    return ExitUsage;
}

}  // namespace KelvoPkg
