// SPDX-License-Identifier: GPL-3.0-or-later
// Signed packages end to end: kelvo-pkg keygen, sign and verify, kelvo-upload
// with trusted keys against fake devices on 127.0.27.x, kelvo-history's key
// id column, and Debian's minisign as the peer in both directions.
#include "tests/support/TestFiles.h"
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace UploadToolTest;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

constexpr const char* Password = "sig-27-pw";
// Each test has addresses of its own: ctest runs them side by side.
constexpr const char* RefusalAddress = "127.0.27.10";
constexpr const char* AcceptAddress = "127.0.27.20";
constexpr const char* OtherAddress = "127.0.27.21";
constexpr const char* InteropAddress = "127.0.27.30";
constexpr std::size_t ImageLimit = 32768;
constexpr std::size_t DescriptionAt = 262144;

// A program run to its end, as its own session (no terminal), with standard
// input from Stdin, the history off and the sanitizers' settings passed on.
// Scrypt of a passphrase may take long on a slow machine.
TRun Command(std::vector<std::string> Argv, const std::string& Stdin = "")
{
    TProgramStart start;
    start.Argv = std::move(Argv);
    start.Env = {{"KELVO_HISTORY", "off"}};
    start.Input = TProgramStart::TInput::Bytes;
    start.Stdin = Stdin;
    start.NewSession = true;
    return RunProgram(start, std::chrono::minutes(4));
}

TRun Pkg(std::vector<std::string> Args, const std::string& Stdin = "")
{
    Args.insert(Args.begin(), KELVO_PKG_PROGRAM);
    return Command(Args, Stdin);
}

TRun Minisign(std::vector<std::string> Args, const std::string& Stdin = "")
{
    Args.insert(Args.begin(), MINISIGN_PROGRAM);
    return Command(Args, Stdin);
}

// A package as kelvo-pkg create writes it: the image, zeros up to 262144,
// the description and its NUL.
std::string PackageBytes(unsigned Seed, const std::string& Description)
{
    const Bytes image = UploadTest::Pattern(1200, Seed);
    std::string package(image.begin(), image.end());
    package.resize(DescriptionAt, '\0');
    return package + Description + '\0';
}

// The image an upload of Package sends.
Bytes SentImage(const std::string& Package)
{
    return Bytes(Package.begin(), Package.begin() + static_cast<long>(std::min(Package.size(), ImageLimit)));
}

// The key id a public key file's comment names ("minisign public key ID").
// The key ID a public key's comment names, as the tools show it: 16 hex
// digits (minisign's own comment leaves out leading zeros).
std::string KeyIdOf(const std::string& PublicKeyPath)
{
    const std::string first = Lines(ReadAll(PublicKeyPath)).at(0);
    const std::string id = first.substr(first.rfind(' ') + 1);
    return std::string(id.size() < 16 ? 16 - id.size() : 0, '0') + id;
}

// What the device got: nothing at all.
void ExpectNothingSent(TFakeDevice& Device)
{
    ASSERT_TRUE(Device.Drain(milliseconds(300)));
    EXPECT_TRUE(Device.Datagrams().empty()) << Device.Datagrams().size() << " datagrams arrived";
}

// What the device got: exactly one run of Package.
void ExpectUploaded(TFakeDevice& Device, const std::string& Package)
{
    ASSERT_TRUE(Device.Drain());
    EXPECT_EQ(Wire(Device.Datagrams()), ExpectedWire(Password, SentImage(Package)));
}

TRun Upload(const TScratchDir& Scratch, std::vector<std::string> Args,
            std::map<std::string, std::string> Env = {})
{
    Env.emplace("KELVO_PASSWORD", Password);
    Args.insert(Args.begin(), {"--json", "--wait", "0"});
    return RunUpload(Scratch, Args, Env);
}

TJsonObject Summary(const TRun& Run)
{
    const std::vector<TJsonObject> summaries = Events(JsonLines(Run.Out), "summary");
    return summaries.empty() ? TJsonObject{} : summaries.back();
}

// A key pair made with kelvo-pkg keygen -W in Scratch; the paths.
struct TKeys {
    std::string Public, Secret;
};

TKeys Keygen(const TScratchDir& Scratch, const std::string& Name)
{
    TKeys keys{Scratch.File(Name + ".pub"), Scratch.File(Name + ".key")};
    const TRun made = Pkg({"keygen", "-W", "-p", keys.Public, "-s", keys.Secret});
    EXPECT_EQ(made.Status, 0) << made.Err;
    return keys;
}

TEST(SignedUpload, RefusalsSendNothing)
{
    TScratchDir keys;
    const TKeys trusted = Keygen(keys, "trusted");
    const TKeys stranger = Keygen(keys, "stranger");
    const std::string trustedId = KeyIdOf(trusted.Public);
    const std::string strangerId = KeyIdOf(stranger.Public);

    struct TCase {
        const char* Name;
        // Changes what was signed; Dir is the package's folder.
        std::function<void(const TScratchDir& Dir, const std::string& Package)> Change;
        std::string Says;
        std::vector<std::string> Options = {};  // instead of --trusted-key trusted.pub
    };
    const auto edit = [](const std::string& Path, auto How) {
        std::string bytes = ReadAll(Path);
        How(bytes);
        WriteAll(Path, bytes);
    };
    const auto signatureLine = [](std::string& Sig, std::size_t Index, auto How) {
        std::vector<std::string> lines = Lines(Sig);
        How(lines.at(Index));
        Sig.clear();
        for (const std::string& line : lines)
            Sig += line + "\n";
    };
    const std::string doesNotMatch = "the signature does not match: the file is not what key " + trustedId + " signed";
    const std::vector<TCase> cases = {
        {"tampered image byte", [&](auto&, auto& P) { edit(P, [](std::string& B) { B[700] ^= 0x01; }); }, doesNotMatch},
        {"tampered description byte",
         [&](auto&, auto& P) { edit(P, [](std::string& B) { B[DescriptionAt + 2] ^= 0x20; }); }, doesNotMatch},
        {"appended byte", [&](auto&, auto& P) { edit(P, [](std::string& B) { B += '\0'; }); }, doesNotMatch},
        {"the signature of another package",
         [&](const TScratchDir& D, auto& P) {
             const std::string other = D.Write("other.upg", PackageBytes(5, "Other"));
             ASSERT_EQ(Pkg({"sign", "-s", trusted.Secret, other}).Status, 0);
             WriteAll(P + ".minisig", ReadAll(other + ".minisig"));
         },
         doesNotMatch},
        {"a valid signature by an untrusted key",
         [&](const TScratchDir&, auto& P) { ASSERT_EQ(Pkg({"sign", "-s", stranger.Secret, P}).Status, 0); },
         "it is signed by key " + strangerId + ", which is not trusted"},
        {"a truncated .minisig",
         [&](auto&, auto& P) { edit(P + ".minisig", [](std::string& S) { S.resize(S.find("\ntrusted comment:") + 1); }); },
         "cannot be used: it is cut short"},
        {"a garbled .minisig",
         [&](auto&, auto& P) { edit(P + ".minisig", [&](std::string& S) { signatureLine(S, 1, [](std::string& L) { L[20] = '*'; }); }); },
         "cannot be used: its signature line is not valid base64"},
        {"an edited trusted comment",
         [&](auto&, auto& P) {
             edit(P + ".minisig", [&](std::string& S) { signatureLine(S, 2, [](std::string& L) { L += " "; }); });
         },
         "the trusted comment was changed after signing"},
        {"no .minisig", [&](auto&, auto& P) { unlink((P + ".minisig").c_str()); }, "it has no signature"},
        {"a .minisig that is a directory",
         [&](auto&, auto& P) {
             unlink((P + ".minisig").c_str());
             mkdir((P + ".minisig").c_str(), 0700);
         },
         "cannot be used: it is a directory"},
        {"a .minisig that is a FIFO",
         [&](auto&, auto& P) {
             unlink((P + ".minisig").c_str());
             mkfifo((P + ".minisig").c_str(), 0600);
         },
         "cannot be used: it is a FIFO, not a regular file"},
        {"a public key of a bad length",
         [&](const TScratchDir& D, auto&) {
             D.Write("bad.pub", "untrusted comment: short\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
         },
         "its key line has 41 bytes, not 42", {"--trusted-key", "bad.pub"}},
        {"a public key that is no base64",
         [&](const TScratchDir& D, auto&) { D.Write("bad.pub", "untrusted comment: x\nRWQ!not-base64!\n"); },
         "its key line is not valid base64", {"--trusted-key", "bad.pub"}},
        {"a secret key given as the trusted key",
         [&](const TScratchDir& D, auto&) { D.Write("bad.pub", ReadAll(trusted.Secret)); },
         "it is a secret key, not a public one", {"--trusted-key", "bad.pub"}},
        {"--require-signature with no trusted key", [](auto&, auto&) {},
         "--require-signature is given and no trusted key is configured", {"--require-signature"}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TScratchDir dir;
        const std::string package = dir.Write("fw.upg", PackageBytes(1, "Kelvo 3.2"));
        ASSERT_EQ(Pkg({"sign", "-s", trusted.Secret, package}).Status, 0);
        test.Change(dir, package);
        std::vector<std::string> args = test.Options.empty() ? std::vector<std::string>{"--trusted-key", trusted.Public}
                                                             : test.Options;
        for (std::string& arg : args)
            if (arg == "bad.pub")
                arg = dir.File(arg);
        args.insert(args.end(), {package, RefusalAddress});
        const auto device = Device(RefusalAddress);
        const TRun run = Upload(dir, args);
        EXPECT_EQ(run.Status, 3) << run.Err;
        EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;
        EXPECT_THAT(run.Err, HasSubstr(test.Says));
        const bool badKey = !test.Options.empty() && test.Options.front() == "--trusted-key";
        EXPECT_THAT(run.Err, HasSubstr(badKey ? "cannot use the trusted key '" + dir.File("bad.pub") + "'"
                                              : "refused '" + package + "'"));
        // The package's own refusal says what to try; a bad key says itself.
        EXPECT_EQ(run.Err.find("; hint: nothing was sent; kelvo-pkg verify") != std::string::npos, !badKey);
        EXPECT_EQ(run.Out, "");
        ExpectNothingSent(*device);
    }
}

TEST(SignedUpload, AcceptedSignaturesAndTheirRecord)
{
    TScratchDir dir;
    const TKeys trusted = Keygen(dir, "trusted");
    const std::string id = KeyIdOf(trusted.Public);
    const std::string package = dir.Write("fw.upg", PackageBytes(2, "Kelvo 3.3"));
    const std::string bytes = ReadAll(package);
    ASSERT_EQ(Pkg({"sign", "-s", trusted.Secret, package}).Status, 0);
    const std::string history = dir.File("h.sqlite3");
    const std::map<std::string, std::string> env = {{"KELVO_HISTORY", history}};
    {
        // The untrusted comment is not signed: an edited one still verifies.
        std::string signature = ReadAll(package + ".minisig");
        signature.replace(0, signature.find('\n'), "untrusted comment: edited on the way");
        WriteAll(package + ".minisig", signature);
        const auto device = Device(AcceptAddress);
        const TRun run = Upload(dir, {"--trusted-key", trusted.Public, package, AcceptAddress}, env);
        EXPECT_EQ(run.Status, 0) << run.Err;
        ExpectUploaded(*device, bytes);
        EXPECT_EQ(Summary(run).at("signed_by"), Str(id));
        EXPECT_EQ(Summary(run).at("verified").Kind, TJsonValue::True);
    }
    {
        // The folder of trusted keys (KELVO_TRUSTED_KEYS in place of /etc).
        TScratchDir folder;
        folder.Write("site.pub", ReadAll(trusted.Public));
        folder.Write("README", "not a key, not read");
        const auto device = Device(AcceptAddress);
        const TRun run = Upload(dir, {package, AcceptAddress}, {{"KELVO_TRUSTED_KEYS", folder.Path()}});
        EXPECT_EQ(run.Status, 0) << run.Err;
        ExpectUploaded(*device, bytes);
        // A key in the folder that cannot be parsed is an error, never skipped.
        folder.Write("broken.pub", "untrusted comment: x\n");
        const auto other = Device(OtherAddress);
        const TRun refused = Upload(dir, {"--trusted-key", trusted.Public, package, OtherAddress},
                                    {{"KELVO_TRUSTED_KEYS", folder.Path()}});
        EXPECT_EQ(refused.Status, 3);
        EXPECT_THAT(refused.Err, HasSubstr("cannot use the trusted key '" + folder.File("broken.pub") + "'"));
        ExpectNothingSent(*other);
    }
    {
        // A dry run verifies and says by which key; nothing is sent.
        const auto device = Device(AcceptAddress);
        const TRun run = RunUpload(dir, {"--dry-run", "--trusted-key", trusted.Public, package, AcceptAddress},
                                   {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(Summary(run).at("signed_by"), Str(id));
        ExpectNothingSent(*device);
        std::string changed = bytes;
        changed[5] ^= 1;
        WriteAll(package, changed);
        const TRun refused = RunUpload(dir, {"--dry-run", "--trusted-key", trusted.Public, package, AcceptAddress},
                                       {{"KELVO_PASSWORD", Password}});
        EXPECT_EQ(refused.Status, 3);
        EXPECT_THAT(refused.Err, HasSubstr("the signature does not match"));
        ExpectNothingSent(*device);

        // --no-verify sends the changed package, and says so.
        const TRun sent = Upload(dir, {"--no-verify", package, AcceptAddress}, env);
        EXPECT_EQ(sent.Status, 0) << sent.Err;
        ExpectUploaded(*device, changed);
        EXPECT_EQ(Summary(sent).at("verified").Kind, TJsonValue::False);
        EXPECT_EQ(Summary(sent).at("not_verified"), Str("--no-verify"));
    }
    // The history: the key id of the first upload, "not verified" for the last.
    std::vector<std::string> args = {KELVO_HISTORY_PROGRAM, "--history", history, "--device", AcceptAddress};
    const TRun table = Command(args);
    EXPECT_EQ(table.Status, 0) << table.Err;
    const std::vector<std::string> rows = Lines(table.Out);
    ASSERT_EQ(rows.size(), 3u) << table.Out;  // the heading, the first upload, the last
    EXPECT_THAT(rows[0], HasSubstr("SIGNED BY"));
    EXPECT_THAT(rows[1], HasSubstr(id));
    EXPECT_THAT(rows[2], HasSubstr("not verified"));
    args.push_back("--json");
    const std::vector<TJsonObject> json = JsonLines(Command(args).Out);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json.front().at("signing_key"), Str(id));
    EXPECT_EQ(json.back().at("signing_key"), Null());
    args.back() = "--csv";
    const std::vector<std::string> csv = Lines(Command(args).Out);
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_TRUE(csv[0].ends_with(",signing_key,stage,hint")) << csv[0];
    EXPECT_TRUE(csv[1].ends_with("," + id + ",done,")) << csv[1];
    EXPECT_TRUE(csv[2].ends_with(",,done,")) << csv[2];
}

// minisign signs, kelvo-pkg and kelvo-upload verify; kelvo-pkg signs,
// minisign verifies. Keys without a passphrase (minisign -W).
TEST(MinisignInterop, UnencryptedKeysBothWays)
{
    TScratchDir dir;
    const std::string pub = dir.File("ms.pub"), key = dir.File("ms.key");
    const TRun made = Minisign({"-G", "-W", "-p", pub, "-s", key});
    ASSERT_EQ(made.Status, 0) << made.Err;
    const std::string id = KeyIdOf(pub);
    const std::string package = dir.Write("fw.upg", PackageBytes(3, "From minisign"));
    const std::string bytes = ReadAll(package);
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        std::vector<std::string> sign = {"-S", "-s", key, "-m", package, "-t", "built by the site"};
        if (legacy)
            sign.push_back("-l");
        ASSERT_EQ(Minisign(sign).Status, 0);
        const TRun verified = Pkg({"verify", "-p", pub, package});
        EXPECT_EQ(verified.Status, 0) << verified.Err;
        EXPECT_EQ(verified.Out, "'" + package + "': signature by key ID " + id + " verified" +
                                    (legacy ? " (a legacy signature of the whole file)" : "") +
                                    "\ntrusted comment:\n  built by the site\n");
        const auto device = Device(InteropAddress);
        const TRun run = Upload(dir, {"--trusted-key", pub, package, InteropAddress});
        EXPECT_EQ(run.Status, 0) << run.Err;
        ExpectUploaded(*device, bytes);
        EXPECT_EQ(Summary(run).at("signed_by"), Str(id));
    }
    // The other way: kelvo-pkg signs with minisign's key and with its own.
    const TKeys own = Keygen(dir, "own");
    for (const std::string& secret : {key, own.Secret}) {
        const TRun signedIt = Pkg({"sign", "-s", secret, package});
        ASSERT_EQ(signedIt.Status, 0) << signedIt.Err;
        const std::string publicKey = secret == key ? pub : own.Public;
        const TRun checked = Minisign({"-V", "-p", publicKey, "-m", package});
        EXPECT_EQ(checked.Status, 0) << checked.Err;
        EXPECT_THAT(checked.Out, HasSubstr("Signature and comment signature verified"));
        // The trusted comment names the file, its description and the image's digest.
        EXPECT_THAT(checked.Out, ::testing::ContainsRegex("Trusted comment: timestamp:[0-9]+\tfile:fw.upg\t"
                                                          "description:From minisign\timage_sha256:[0-9a-f]{64}\thashed"));
        // minisign tells a changed package, as kelvo-pkg does.
        std::string changed = bytes;
        changed.back() = 'x';
        WriteAll(package, changed);
        EXPECT_NE(Minisign({"-V", "-p", publicKey, "-m", package}).Status, 0);
        const TRun refused = Pkg({"verify", "-p", publicKey, package});
        EXPECT_EQ(refused.Status, 3);
        EXPECT_THAT(refused.Err, HasSubstr("is not verified: the signature does not match"));
        WriteAll(package, bytes);
    }
    // minisign's public key given to kelvo-pkg verify for a package signed by
    // another key: the ids are named.
    const TRun other = Pkg({"verify", "-p", pub, package});
    EXPECT_EQ(other.Status, 3);
    EXPECT_THAT(other.Err, HasSubstr("it is signed by key " + KeyIdOf(own.Public) + ", not by key " + id));
}

// minisign's -t and -x on kelvo-pkg sign (and -x on verify), checked by
// minisign; kelvo-pkg verify shows a trusted comment's fields one a line, with
// any other control character still escaped.
TEST(MinisignInterop, TrustedCommentAndSignatureFile)
{
    TScratchDir dir;
    const TKeys keys = Keygen(dir, "site");
    const std::string id = KeyIdOf(keys.Public);
    const std::string package = dir.Write("fw.upg", PackageBytes(8, "Fields"));
    const std::string elsewhere = dir.File("elsewhere.sig");
    const TRun signedIt = Pkg({"sign", "-s", keys.Secret, "-t", "approved_by:qa", "-x", elsewhere, package});
    ASSERT_EQ(signedIt.Status, 0) << signedIt.Err;
    EXPECT_FALSE(dir.Read("fw.upg.minisig")) << "-x names the only signature written";
    const TRun checked = Minisign({"-V", "-p", keys.Public, "-m", package, "-x", elsewhere});
    EXPECT_EQ(checked.Status, 0) << checked.Err;
    EXPECT_THAT(checked.Out, ::testing::ContainsRegex("Trusted comment: timestamp:[0-9]+\tfile:fw.upg\t"
                                                      "description:Fields\timage_sha256:[0-9a-f]{64}\thashed\t"
                                                      "approved_by:qa\n"));
    const TRun verified = Pkg({"verify", "-p", keys.Public, "-x", elsewhere, package});
    EXPECT_EQ(verified.Status, 0) << verified.Err;
    EXPECT_THAT(verified.Out, ::testing::MatchesRegex("'.*fw.upg': signature by key ID " + id + " verified\n"
                                                      "trusted comment:\n  timestamp:[0-9]+\n  file:fw.upg\n"
                                                      "  description:Fields\n  image_sha256:[0-9a-f]{64}\n"
                                                      "  hashed\n  approved_by:qa\n"));
    // minisign's own comment, with an escape byte in a field.
    const std::string msPub = dir.File("ms.pub"), msKey = dir.File("ms.key");
    ASSERT_EQ(Minisign({"-G", "-W", "-p", msPub, "-s", msKey}).Status, 0);
    ASSERT_EQ(Minisign({"-S", "-s", msKey, "-m", package, "-t", "site:lab 3\tnote:\x1b[31mred"}).Status, 0);
    const TRun escaped = Pkg({"verify", "-p", msPub, package});
    EXPECT_EQ(escaped.Status, 0) << escaped.Err;
    EXPECT_THAT(escaped.Out, HasSubstr("\ntrusted comment:\n  site:lab 3\n  note:\\x1B[31mred\n"));
    // What -t and -x refuse.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sign", "-s", keys.Secret, "-x", elsewhere, package, package},
          std::vector<std::string>{"sign", "-s", keys.Secret, "-t", "two\nlines", package},
          std::vector<std::string>{"sign", "-s", keys.Secret, "-t", "", package}}) {
        const TRun refused = Pkg(args);
        EXPECT_EQ(refused.Status, 2) << refused.Err;
    }
}

TEST(KeyFiles, PermissionsAndNoOverwrite)
{
    TScratchDir dir;
    const mode_t old = umask(022);
    const TKeys keys = Keygen(dir, "k");
    umask(old);
    struct stat info {};
    ASSERT_EQ(stat(keys.Secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(keys.Public.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    const std::string secret = ReadAll(keys.Secret), publicKey = ReadAll(keys.Public);

    // Never overwritten without --force: neither file changes.
    for (const std::string& existing : {keys.Secret, keys.Public}) {
        const std::string other = existing == keys.Secret ? dir.File("new.pub") : dir.File("new.key");
        const std::vector<std::string> args = existing == keys.Secret
                                                  ? std::vector<std::string>{"keygen", "-W", "-p", other, "-s", existing}
                                                  : std::vector<std::string>{"keygen", "-W", "-p", existing, "-s", other};
        const TRun refused = Pkg(args);
        EXPECT_EQ(refused.Status, 1);
        EXPECT_THAT(refused.Err, HasSubstr("'" + existing + "' already exists; use --force to replace it"));
        EXPECT_FALSE(dir.Read(other == dir.File("new.pub") ? "new.pub" : "new.key"));
    }
    EXPECT_EQ(ReadAll(keys.Secret), secret);
    EXPECT_EQ(ReadAll(keys.Public), publicKey);
    const TRun forced = Pkg({"keygen", "-W", "--force", "-p", keys.Public, "-s", keys.Secret});
    EXPECT_EQ(forced.Status, 0) << forced.Err;
    EXPECT_NE(ReadAll(keys.Secret), secret);
    ASSERT_EQ(stat(keys.Secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Without a terminal and without -W, keygen asks nobody and writes nothing.
    const TRun noTerminal = Pkg({"keygen", "-p", dir.File("t.pub"), "-s", dir.File("t.key")});
    EXPECT_EQ(noTerminal.Status, 1);
    EXPECT_THAT(noTerminal.Err, HasSubstr("no terminal to ask for the passphrase on"));
    EXPECT_FALSE(dir.Read("t.key"));
}

// Runs kelvo-pkg on a new terminal, typing Answers one after each prompt
// that ends in ": ". Returns everything the terminal showed and the status.
TRun OnTerminal(const std::vector<std::string>& Args, const std::vector<std::string>& Answers)
{
    TProgramStart start;
    start.Argv = {KELVO_PKG_PROGRAM};
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    start.Environment = TProgramStart::TEnvironment::Inherited;
    std::vector<TPromptAnswer> answers;
    for (const std::string& answer : Answers)
        answers.push_back({": ", answer + "\n"});
    const TTerminalRun shown = RunOnTerminal(start, answers, std::chrono::minutes(4));
    TRun run;
    run.Status = shown.Status;
    run.Out = shown.Seen;
    return run;
}

constexpr const char* Phrase = "correct horse 27";

// A key under a passphrase typed on the terminal (never shown), used by
// minisign. Each passphrase costs seconds and 1 GiB of scrypt.
TEST(MinisignInterop, EncryptedKeyOfKelvoPkg)
{
    TScratchDir dir;
    const std::string pub = dir.File("enc.pub"), key = dir.File("enc.key");
    const TRun made = OnTerminal({"keygen", "-p", pub, "-s", key}, {Phrase, Phrase});
    EXPECT_EQ(made.Status, 0) << made.Out;
    EXPECT_THAT(made.Out, HasSubstr("Passphrase for the new secret key: "));
    EXPECT_EQ(made.Out.find(Phrase), std::string::npos) << "the passphrase was echoed: " << made.Out;
    EXPECT_THAT(ReadAll(key), HasSubstr("untrusted comment: minisign encrypted secret key\nRWRTY0I"));  // "EdScB2"
    const std::string package = dir.Write("fw.upg", PackageBytes(4, "Encrypted"));
    const TRun signedByMinisign = Minisign({"-S", "-s", key, "-m", package}, std::string(Phrase) + "\n");
    EXPECT_EQ(signedByMinisign.Status, 0) << signedByMinisign.Err;
    const TRun verified = Pkg({"verify", "-p", pub, package});
    EXPECT_EQ(verified.Status, 0) << verified.Err;
}

// A key minisign made under a passphrase, used by kelvo-pkg; a wrong
// passphrase is told as such and signs nothing.
TEST(MinisignInterop, EncryptedKeyOfMinisign)
{
    TScratchDir dir;
    const std::string package = dir.Write("fw.upg", PackageBytes(6, "Encrypted"));
    const std::string pub = dir.File("ms.pub"), key = dir.File("ms.key");
    const std::string twice = std::string(Phrase) + "\n" + Phrase + "\n";
    ASSERT_EQ(Minisign({"-G", "-p", pub, "-s", key}, twice).Status, 0);
    const std::string wrong = dir.Write("wrong", "not it\n");
    const TRun refused = Pkg({"sign", "-s", key, "--passphrase-file", wrong, package});
    EXPECT_EQ(refused.Status, 1);
    EXPECT_THAT(refused.Err, HasSubstr("cannot use the secret key '" + key + "': wrong passphrase"));
    EXPECT_FALSE(dir.Read("fw.upg.minisig"));
    const std::string right = dir.Write("right", std::string(Phrase) + "\n");
    const TRun signedByPkg = Pkg({"sign", "-s", key, "--passphrase-file", right, package});
    EXPECT_EQ(signedByPkg.Status, 0) << signedByPkg.Err;
    EXPECT_EQ(Minisign({"-V", "-p", pub, "-m", package}).Status, 0);
}

}  // namespace
