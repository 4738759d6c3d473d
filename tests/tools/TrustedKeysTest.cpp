// SPDX-License-Identifier: GPL-3.0-or-later
// Where kelvo-upload finds its trusted keys, and what it does when it cannot
// tell: a key folder it cannot read refuses the package (as another user, the
// system's folder in a private /etc of the test's own), a folder that yields
// no key and --no-verify over configured keys are said, and two keys of one
// key id are each tried. Fake devices on 127.0.28.x.
#include "signature/Minisign.h"
#include "tests/support/TestFiles.h"
#include "tests/tools/UploadToolSupport.h"
#include "tests/upload/UploadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace UploadToolTest;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

constexpr const char* Password = "keys-28-pw";
constexpr const char* SystemFolder = "/etc/kelvo-loader/trusted-keys.d";
constexpr const char* Nobody = "65534";  // numeric: the private /etc has no passwd

TRun Pkg(const std::vector<std::string>& Args)
{
    TProgramStart start;
    start.Argv = {KELVO_PKG_PROGRAM};
    start.Argv.insert(start.Argv.end(), Args.begin(), Args.end());
    start.NewSession = true;
    return RunProgram(start);
}

// A scratch folder every user may enter, with a package signed by a key
// made there.
struct TSite {
    TScratchDir Dir;
    std::string Package, Public, Secret;

    TSite()
    {
        chmod(Dir.Path().c_str(), 0755);
        Package = Dir.Write("fw.upg", std::string(3000, 'k'));
        Public = Dir.File("site.pub");
        Secret = Dir.File("site.key");
        EXPECT_EQ(Pkg({"keygen", "-W", "-p", Public, "-s", Secret}).Status, 0);
        EXPECT_EQ(Pkg({"sign", "-s", Secret, Package}).Status, 0);
        for (const std::string& file : {Package, Package + ".minisig", Public})
            chmod(file.c_str(), 0644);
    }
};

TJsonObject Summary(const TRun& Run)
{
    const std::vector<TJsonObject> summaries = Events(JsonLines(Run.Out), "summary");
    return summaries.empty() ? TJsonObject{} : summaries.back();
}

// kelvo-upload in a mount namespace of its own whose /etc is an empty tmpfs:
// Setup (shell commands) makes the system's key folder there as the case
// needs, then the tool runs, as nobody when AsNobody. Nothing when the test
// cannot do that (not root: no mount, no other user).
std::optional<TRun> RunInPrivateEtc(const TSite& Site, const std::string& Setup, bool AsNobody,
                                    const std::vector<std::string>& Args)
{
    if (geteuid() != 0)
        return std::nullopt;
    // The harness's empty folder would keep the system's out of the way.
    const std::string script = "unset KELVO_TRUSTED_KEYS\nmount -t tmpfs kelvo-etc /etc || exit 97\n" + Setup + "\n" +
                               (AsNobody ? std::string("exec /usr/bin/setpriv --reuid=") + Nobody + " --regid=" + Nobody +
                                               " --clear-groups \"$@\""
                                         : std::string("exec \"$@\""));
    TProgram program(Site.Dir, Args, {{"KELVO_PASSWORD", Password}},
                     "", {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh"});
    TRun run = program.Wait();
    if (run.Status == 97 || run.Err.find("unshare: ") != std::string::npos)
        return std::nullopt;
    return run;
}

#define SKIP_WITHOUT_PRIVATE_ETC(Run)                                                                          \
    if (!(Run))                                                                                                \
    GTEST_SKIP() << "needs root: runs kelvo-upload as nobody with a private /etc (unshare --mount, setpriv)"

// The system's folder, and what becomes of the package when it is there but
// cannot be read by the user uploading.
TEST(TrustedKeyFolders, SystemFolderThatCannotBeReadRefuses)
{
    const TSite site;
    const std::string put = "mkdir -p " + std::string(SystemFolder) + " && cp " + site.Public + " " + SystemFolder +
                            "/site.pub && chmod 644 " + SystemFolder + "/site.pub";
    struct TCase {
        const char* Name;
        std::string Setup;
        bool AsNobody;
        int Status;
        std::string Says;  // on standard error; "" for nothing at all
    };
    const std::string cannot = "cannot read the trusted keys folder '" + std::string(SystemFolder) + "': ";
    const std::vector<TCase> cases = {
        {"the folder's parent of mode 0700", put + " && chmod 700 /etc/kelvo-loader", true, 3,
         cannot + "Permission denied"},
        {"the folder of mode 0700", put + " && chmod 700 " + SystemFolder, true, 3, cannot + "Permission denied"},
        {"the folder of mode 0711: its keys can be opened, not listed", put + " && chmod 711 " + SystemFolder, true,
         3, cannot + "Permission denied"},
        {"a dangling link in its place", "mkdir /etc/kelvo-loader && ln -s /nowhere " + std::string(SystemFolder),
         false, 3, cannot + "it is a symbolic link to nothing"},
        {"a key in it that the user cannot read", put + " && chmod 600 " + SystemFolder + "/site.pub", true, 3,
         "cannot use the trusted key '" + std::string(SystemFolder) + "/site.pub'"},
        // What the manual promises: no folder, no key, nothing said.
        {"no folder at all", "", true, 0, ""},
        {"the folder readable", put, true, 0, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<TRun> run =
            RunInPrivateEtc(site, c.Setup, c.AsNobody, {"--dry-run", "--json", "--no-history", site.Package, "127.0.28.10"});
        SKIP_WITHOUT_PRIVATE_ETC(run);
        EXPECT_EQ(run->Status, c.Status) << run->Err;
        if (c.Says.empty()) {
            EXPECT_EQ(run->Err, "");
        } else {
            EXPECT_EQ(Lines(run->Err).size(), 1u) << run->Err;
            EXPECT_THAT(run->Err, HasSubstr(c.Says));
        }
        if (c.Status == 0)
            EXPECT_EQ(Summary(*run).at("verified").Kind,
                      c.Setup.empty() ? TJsonValue::False : TJsonValue::True)
                << run->Out;
        else
            EXPECT_EQ(run->Out, "") << "a refused package has no plan";
    }
}

// The folder KELVO_TRUSTED_KEYS names, unreadable by the user uploading: the
// upload is refused and nothing reaches the device.
TEST(TrustedKeyFolders, NamedFolderThatCannotBeReadRefusesAndSendsNothing)
{
    const TSite site;
    const std::string folder = site.Dir.File("keys");
    const std::string setup = "mkdir -m 700 " + folder + " && cp " + site.Public + " " + folder + "/site.pub";
    const auto device = UploadTest::Device("127.0.28.20");
    for (const bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "upload");
        std::vector<std::string> args = {"--json", "--no-history", "--wait", "0", site.Package, "127.0.28.20"};
        if (dryRun)
            args.insert(args.begin(), "--dry-run");
        const std::string script = "rm -rf " + folder + " && " + setup + " && export KELVO_TRUSTED_KEYS=" + folder;
        const std::optional<TRun> run = RunInPrivateEtc(site, script, true, args);
        SKIP_WITHOUT_PRIVATE_ETC(run);
        EXPECT_EQ(run->Status, 3) << run->Err;
        EXPECT_EQ(run->Err, "kelvo-upload: cannot read the trusted keys folder '" + folder + "': Permission denied\n");
    }
    ASSERT_TRUE(device->Drain(milliseconds(300)));
    EXPECT_TRUE(device->Datagrams().empty());
}

// Verification that goes away is said on standard error and in the summary:
// a folder without a key (empty, or hidden files only), and --no-verify over
// keys that are configured.
TEST(TrustedKeyFolders, NoKeyAndNoVerifyAreSaid)
{
    const TSite site;
    TScratchDir empty, hidden;
    hidden.Write(".old.pub", ReadAll(site.Public));
    hidden.Write(".hidden", "x");
    TScratchDir keyed, twoKeys;
    keyed.Write("site.pub", ReadAll(site.Public));
    twoKeys.Write("site.pub", ReadAll(site.Public));
    twoKeys.Write("again.pub", ReadAll(site.Public));
    struct TCase {
        const char* Name;
        std::string Folder;
        std::vector<std::string> Options;
        std::string Says;  // the warning, and the summary's note
        std::string NotVerified;
    };
    const std::vector<TCase> cases = {
        {"an empty folder", empty.Path(), {}, "the trusted keys folder '" + empty.Path() + "' holds no key",
         "no trusted key"},
        {"hidden files only", hidden.Path(), {}, "the trusted keys folder '" + hidden.Path() + "' holds no key",
         "no trusted key"},
        {"--no-verify over the folder's key", keyed.Path(), {"--no-verify"},
         "--no-verify overrides 1 trusted key configured", "--no-verify"},
        {"--no-verify over two keys", twoKeys.Path(), {"--no-verify"},
         "--no-verify overrides 2 trusted keys configured", "--no-verify"},
        {"--no-verify over a folder that is not there", site.Dir.File("gone"), {"--no-verify"},
         "--no-verify overrides whatever keys there are (cannot read the trusted keys folder '" +
             site.Dir.File("gone") + "': No such file or directory)",
         "--no-verify"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = c.Options;
        args.insert(args.end(), {"--dry-run", "--json", site.Package, "127.0.28.30"});
        const TRun run = RunUpload(site.Dir, args, {{"KELVO_PASSWORD", Password}, {"KELVO_TRUSTED_KEYS", c.Folder}});
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;
        EXPECT_THAT(run.Err, HasSubstr("kelvo-upload: warning: " + c.Says));
        EXPECT_EQ(Summary(run).at("not_verified"), Str(c.NotVerified));
        EXPECT_EQ(Summary(run).at("verify_notice"), Str(c.Says));
    }
    // --no-verify with nothing configured has nothing to say.
    TScratchDir none;
    const TRun quiet = RunUpload(site.Dir, {"--no-verify", "--dry-run", "--json", site.Package, "127.0.28.30"},
                                 {{"KELVO_PASSWORD", Password}, {"KELVO_TRUSTED_KEYS", none.Path()}});
    EXPECT_EQ(quiet.Err, "");
    EXPECT_EQ(Summary(quiet).count("verify_notice"), 0u) << quiet.Out;
}

// Two trusted keys of one key id (a wrong key put in place of the right one):
// said at load, naming both files, and the signature checked against each.
TEST(TrustedKeyFolders, TwoKeysOfOneIdAreEachTried)
{
    const TSite site;
    TScratchDir folder;
    // The same id, another key: sorted first, so it is tried first.
    KelvoSignature::TPublicKey impostor = KelvoSignature::ParsePublicKey(ReadAll(site.Public));
    impostor.Key[0] ^= 0x5A;
    const std::string wrong = folder.Write("a-old.pub", KelvoSignature::PublicKeyText(impostor));
    const std::string right = folder.Write("b-site.pub", ReadAll(site.Public));
    const auto device = UploadTest::Device("127.0.28.40");
    const TRun run = RunUpload(site.Dir, {"--json", "--wait", "0", site.Package, "127.0.28.40"},
                               {{"KELVO_PASSWORD", Password}, {"KELVO_TRUSTED_KEYS", folder.Path()}});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "kelvo-upload: warning: the trusted keys '" + wrong + "' and '" + right +
                           "' have the same key ID " + KelvoSignature::KeyIdHex(impostor.Id) +
                           "; a signature by that ID is checked against each\n");
    EXPECT_EQ(Summary(run).at("signed_by"), Str(KelvoSignature::KeyIdHex(impostor.Id)));
    ASSERT_TRUE(device->Drain());
    EXPECT_FALSE(device->Datagrams().empty());
    // With the right key gone, the wrong one alone refuses.
    unlink(right.c_str());
    const TRun refused = RunUpload(site.Dir, {"--json", "--wait", "0", site.Package, "127.0.28.40"},
                                   {{"KELVO_PASSWORD", Password}, {"KELVO_TRUSTED_KEYS", folder.Path()}});
    EXPECT_EQ(refused.Status, 3);
    EXPECT_THAT(refused.Err, HasSubstr("the signature does not match"));
}

}  // namespace
