// SPDX-License-Identifier: GPL-3.0-or-later
// Reading minisign's public key, secret key and signature texts: what each
// reader takes, and the reason it gives for each malformed text. The texts
// are put together here byte by byte from the format, not by the writers, so
// a writer and a reader that agree on a mistake cannot hide it.
#include "signature/Minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace KelvoSignature;
using ::testing::HasSubstr;

namespace {

using TRaw = std::vector<std::uint8_t>;

// libsodium started before the texts below are put together.
const bool SodiumStarted = sodium_init() >= 0;

// The id in every text built here. Minisign prints an id as a little-endian number, so these bytes
// appear as 0807060504030201 in Comment, last byte first.
const TKeyId Id{1, 2, 3, 4, 5, 6, 7, 8};

// Joins the parts in the order given, so a call reads like the format's field list. An empty part
// adds nothing.
TRaw Cat(std::initializer_list<TRaw> Parts)
{
    TRaw all;
    for (const TRaw& part : Parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The characters without the terminating zero: Text("Ed") is two bytes, as the algorithm field
// needs.
TRaw Text(const char* Ascii) { return TRaw(Ascii, Ascii + std::strlen(Ascii)); }

// Counting bytes that wrap past 0xFF: Series(300, 7) reaches 0xFF at index 248 and goes on with 0
// at index 249. As neighbouring bytes differ, a reader that is off by one place yields a different
// key or signature.
TRaw Series(std::size_t Size, std::uint8_t First)
{
    TRaw bytes(Size);
    for (std::size_t i = 0; i < Size; ++i)
        bytes[i] = static_cast<std::uint8_t>(First + i);
    return bytes;
}

// Least significant byte first, whatever the machine's own byte order: 258 (0x0102) becomes 2, 1
// and six zeros.
TRaw Le64(std::uint64_t Value)
{
    TRaw bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(Value >> (8 * i));
    return bytes;
}

std::string Base64(const TRaw& Bytes)
{
    // The encoded length counts the terminating zero libsodium writes. For 42 bytes that is 57: 56
    // characters and the zero, which the resize below cuts off again.
    std::string text(sodium_base64_encoded_len(Bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), Bytes.data(), Bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The id as a TRaw, so that Cat can join it. It must stay below Id, because constants of one file
// are initialized in the order they are written.
const TRaw IdBytes(Id.begin(), Id.end());
const TRaw PublicBytes = Series(32, 0xE0);  // holds 0xFF: base64 that needs '/' and '+'
// Two algorithm bytes, eight of id and 32 of key: the 42 bytes the refusals below speak of. 42
// divides by three, so the base64 has no '=' padding.
const TRaw GoodKeyLine = Cat({Text("Ed"), IdBytes, PublicBytes});

// A file of Lines, each ended by Eol (the last one too unless LastEol is false).
std::string File(const std::vector<std::string>& Lines, const std::string& Eol = "\n", bool LastEol = true)
{
    std::string text;
    // The condition groups as (not the last line, or LastEol) ? Eol : "". Only the last line's end
    // can be left out, and an empty list gives an empty text.
    for (std::size_t i = 0; i < Lines.size(); ++i)
        text += Lines[i] + (i + 1 < Lines.size() || LastEol ? Eol : "");
    return text;
}

// One text and what its reader must make of it. Name becomes part of the test's name, so it must
// be unique within its suite and hold only characters GoogleTest allows there. Error need only be
// a part of the message.
struct TCase {
    const char* Name;
    std::string Text;
    const char* Error;  // nullptr: taken
};

// GoogleTest finds this by its name and argument type and shows the case's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const TCase& Case, std::ostream* Out) { *Out << Case.Name; }

// ---- public keys

class PublicKeyCases : public ::testing::TestWithParam<TCase> {};

TEST_P(PublicKeyCases, TakenOrRefusedWithItsReason)
{
    const TCase& c = GetParam();
    // A refusal must come as ESignature with the expected reason; any other exception passes this
    // catch and fails the test.
    if (c.Error) {
        try {
            ParsePublicKey(c.Text);
            // Reached only when the parser returned. FAIL() records the failure and returns from
            // the test body, so the catch below plays no part in it.
            FAIL() << "taken";
        } catch (const ESignature& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.Error));
        }
        return;
    }
    const TPublicKey key = ParsePublicKey(c.Text);
    // All taken cases share these expectations, so a new one must carry Id and PublicBytes however
    // its text is laid out.
    EXPECT_EQ(key.Id, Id);
    EXPECT_EQ(TRaw(key.Key.begin(), key.Key.end()), PublicBytes);
}

// Also the very line PublicKeyText must write for Id, as the round trip below compares the whole
// text; a change here changes that expectation too.
const std::string Comment = "untrusted comment: minisign public key 0807060504030201";

// The taken texts vary line ends, blanks around the key, the comment's content and what follows
// the key line. The refused ones each spoil one thing in an otherwise good text, so that the
// reason can be told: 41 and 43 bytes stand on either side of the right length, and "ED" is a
// signature algorithm but not a key's.
INSTANTIATE_TEST_SUITE_P(
    Texts, PublicKeyCases,
    ::testing::Values(
        TCase{"Plain", File({Comment, Base64(GoodKeyLine)}), nullptr},
        TCase{"CrLf", File({Comment, Base64(GoodKeyLine)}, "\r\n"), nullptr},
        TCase{"NoLastLineEnd", File({Comment, Base64(GoodKeyLine)}, "\n", false), nullptr},
        TCase{"BlanksAroundTheKey", File({Comment, " \t" + Base64(GoodKeyLine) + " \t"}), nullptr},
        TCase{"EmptyComment", File({"untrusted comment: ", Base64(GoodKeyLine)}), nullptr},
        TCase{"LinesAfterTheKey", File({Comment, Base64(GoodKeyLine), "", "more"}), nullptr},
        TCase{"Empty", "", "it needs a comment line and a key line"},
        TCase{"CommentAlone", File({Comment}), "it needs a comment line and a key line"},
        TCase{"KeyAlone", File({Base64(GoodKeyLine)}), "it needs a comment line and a key line"},
        TCase{"NoCommentPrefix", File({"minisign public key", Base64(GoodKeyLine)}),
              "its first line does not start with \"untrusted comment: \""},
        TCase{"TrustedCommentFirst", File({"trusted comment: x", Base64(GoodKeyLine)}),
              "its first line does not start with \"untrusted comment: \""},
        TCase{"CommentWithoutItsBlank", File({"untrusted comment:x", Base64(GoodKeyLine)}),
              "its first line does not start"},
        TCase{"KeyLineEmpty", File({Comment, ""}), "its key line is not valid base64"},
        TCase{"ByteShort", File({Comment, Base64(TRaw(GoodKeyLine.begin(), GoodKeyLine.end() - 1))}),
              "its key line has 41 bytes, not 42"},
        TCase{"ByteLong", File({Comment, Base64(Cat({GoodKeyLine, {0}}))}), "its key line has 43 bytes, not 42"},
        TCase{"FarTooLong", File({Comment, Base64(Cat({GoodKeyLine, GoodKeyLine}))}),
              "its key line has 84 bytes, not 42"},
        TCase{"NotBase64", File({Comment, "RWQ!not-base64!"}), "its key line is not valid base64"},
        TCase{"BlankInsideTheBase64", File({Comment, Base64(GoodKeyLine).insert(20, " ")}),
              "its key line is not valid base64"},
        TCase{"UrlSafeAlphabet",
              [] {
                  // The key's last bytes make this case bite: FA FB FC encodes as "+vv8" and FD FE
                  // FF as "/f7/", which turn into "-vv8" and "_f7_". A key without '+' and '/'
                  // would come out unchanged and be taken.
                  std::string line = Base64(GoodKeyLine);
                  for (char& c : line)
                      c = c == '+' ? '-' : c == '/' ? '_' : c;
                  return File({Comment, line});
              }(),
              "its key line is not valid base64"},
        TCase{"PrehashedAlgorithm", File({Comment, Base64(Cat({Text("ED"), IdBytes, PublicBytes}))}),
              "it is no Ed25519 public key"},
        TCase{"OtherAlgorithm", File({Comment, Base64(Cat({Text("Xd"), IdBytes, PublicBytes}))}),
              "it is no Ed25519 public key"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(PublicKeyParse, BaseLineAloneAsMinisignTakesItWithP)
{
    EXPECT_EQ(ParsePublicKeyBase64(Base64(GoodKeyLine)).Id, Id);
    // The reader of a bare key line must not skip a comment line: the same key in its two-line
    // file is refused.
    EXPECT_THROW(ParsePublicKeyBase64(File({Comment, Base64(GoodKeyLine)})), ESignature);
}

TEST(PublicKeyParse, WrittenTextReadsBackTheSameKey)
{
    TPublicKey key;
    key.Id = Id;
    std::copy(PublicBytes.begin(), PublicBytes.end(), key.Key.begin());
    const std::string text = PublicKeyText(key);
    // Compared with a text put together by hand, so the writer is held to the format and not just
    // to what the reader accepts.
    EXPECT_EQ(text, File({Comment, Base64(GoodKeyLine)}));
    EXPECT_EQ(ParsePublicKey(text).Key, key.Key);
}

// ---- signatures

const TRaw SigBytes = Series(64, 0x40);
// Runs from 0x90 to 0xCF, while SigBytes runs from 0x40 to 0x7F. The two share no byte, so a
// reader that swapped the signatures would be noticed.
const TRaw GlobalBytes = Series(64, 0x90);
const std::string Untrusted = "untrusted comment: signature from minisign secret key";
// The tab belongs to the comment and must come back unchanged, since a reader that tidied blanks
// would alter the signed bytes.
const std::string Trusted = "trusted comment: timestamp:1765792800\tfile:fw.upg";

// The four lines in their order. Global can be replaced to spoil the last line alone, and Eol
// applies to all four.
std::string SignatureFile(const TRaw& SigLine, const TRaw& Global = GlobalBytes, const std::string& Eol = "\n")
{
    return File({Untrusted, Base64(SigLine), Trusted, Base64(Global)}, Eol);
}

// 2 + 8 + 64 = 74 bytes, two more than a multiple of three, so the base64 ends in one '='. The
// NoPadding case cuts the line there.
const TRaw Prehashed = Cat({Text("ED"), IdBytes, SigBytes});

class SignatureCases : public ::testing::TestWithParam<TCase> {};

TEST_P(SignatureCases, TakenOrRefusedWithItsReason)
{
    // Only the form is judged here: the signature bytes are a counting series that belongs to no
    // key, and the texts are taken all the same. The checking of real signatures is tested with a
    // generated key pair further down.
    const TCase& c = GetParam();
    if (c.Error) {
        try {
            ParseSignature(c.Text);
            FAIL() << "taken";
        } catch (const ESignature& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.Error));
        }
        return;
    }
    const TSignature signature = ParseSignature(c.Text);
    EXPECT_EQ(signature.Id, Id);
    EXPECT_EQ(TRaw(signature.Signature.begin(), signature.Signature.end()), SigBytes);
    EXPECT_EQ(TRaw(signature.GlobalSignature.begin(), signature.GlobalSignature.end()), GlobalBytes);
    // The comments without their prefixes or line ends: the trusted one is
    // signed as these very bytes.
    EXPECT_EQ(signature.UntrustedComment, "signature from minisign secret key");
    EXPECT_EQ(signature.TrustedComment, "timestamp:1765792800\tfile:fw.upg");
}

// NoUntrustedComment ends with an empty line so that it still has four lines; with three it could
// be refused as cut short, and the missing prefix would go untested. The byte-short and byte-long
// texts are valid base64, so only their length can be the reason.
INSTANTIATE_TEST_SUITE_P(
    Texts, SignatureCases,
    ::testing::Values(
        TCase{"Prehashed", SignatureFile(Prehashed), nullptr},
        TCase{"CrLf", SignatureFile(Prehashed, GlobalBytes, "\r\n"), nullptr},
        TCase{"Legacy", SignatureFile(Cat({Text("Ed"), IdBytes, SigBytes})), nullptr},
        TCase{"ThreeLines", File({Untrusted, Base64(Prehashed), Trusted}),
              "it is cut short: a signature file has four lines"},
        TCase{"NoUntrustedComment", File({Base64(Prehashed), Trusted, Base64(GlobalBytes), ""}),
              "its first line does not start with \"untrusted comment: \""},
        TCase{"NoTrustedComment", File({Untrusted, Base64(Prehashed), "comment: x", Base64(GlobalBytes)}),
              "its third line does not start with \"trusted comment: \""},
        TCase{"UnknownAlgorithm", SignatureFile(Cat({Text("EE"), IdBytes, SigBytes})),
              "its signature is of an algorithm this program does not know"},
        TCase{"LowerCaseAlgorithm", SignatureFile(Cat({Text("ed"), IdBytes, SigBytes})),
              "an algorithm this program does not know"},
        TCase{"SignatureByteShort", SignatureFile(TRaw(Prehashed.begin(), Prehashed.end() - 1)),
              "its signature line has 73 bytes, not 74"},
        TCase{"SignatureByteLong", SignatureFile(Cat({Prehashed, {0}})), "its signature line has 75 bytes, not 74"},
        TCase{"GlobalByteShort", SignatureFile(Prehashed, Series(63, 0x90)),
              "its comment signature line has 63 bytes, not 64"},
        TCase{"NoPadding",
              File({Untrusted, Base64(Prehashed).substr(0, Base64(Prehashed).find('=')), Trusted,
                    Base64(GlobalBytes)}),
              "its signature line is not valid base64"},
        TCase{"GlobalNotBase64", File({Untrusted, Base64(Prehashed), Trusted, "#"}),
              "its comment signature line is not valid base64"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SignatureParse, LegacySignatureIsNotPrehashed)
{
    // The case of the second algorithm letter alone decides: "ED" is prehashed, "Ed" is not. The
    // cases above take both without looking at this flag, so it is checked here.
    EXPECT_TRUE(ParseSignature(SignatureFile(Prehashed)).Prehashed);
    EXPECT_FALSE(ParseSignature(SignatureFile(Cat({Text("Ed"), IdBytes, SigBytes}))).Prehashed);
}

// A signature written with "\r\n" line ends (a file that passed through an
// editor or a mail program) still verifies: the trusted comment is checked
// as the bytes that were signed, without the "\r".
TEST(SignatureParse, SignedFileVerifiesAfterItsLineEndsBecameCrLf)
{
    // A real pair is needed, because Verify has to accept this signature before its refusal of
    // changed data means anything.
    const TKeyPair pair = GenerateKeyPair();
    const TRaw data = Series(300, 7);
    const std::string text = SignatureText(Sign(pair.Secret, data, "timestamp:1 file:fw.upg", "signed here"));
    std::string crlf;
    // Each line feed gains a carriage return in front; all other characters are copied as they
    // are.
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const TSignature read = ParseSignature(crlf);
    EXPECT_EQ(read.TrustedComment, "timestamp:1 file:fw.upg");
    EXPECT_NO_THROW(Verify(pair.Public, read, data));
    TRaw changed = data;
    // Flips one bit in the middle of the data: byte 150 is 7 + 150 = 0x9D and becomes 0x9C. The
    // length stays the same, so only the content can make Verify refuse.
    changed[150] ^= 1;
    EXPECT_THROW(Verify(pair.Public, read, changed), ESignature);
}

// ---- secret keys

const TRaw SecretBytes = Series(64, 0x10);
constexpr std::size_t SaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;

// BLAKE2b over algorithm, id and key. The algorithm is "Ed" whatever SecretKeyLine is given, so a
// case with another one differs from a good line in that field alone.
TRaw Checksum(const TRaw& Key)
{
    TRaw sum(crypto_generichash_BYTES);
    const TRaw message = Cat({Text("Ed"), IdBytes, Key});
    // The null key of length zero asks for the plain, unkeyed hash.
    crypto_generichash(sum.data(), sum.size(), message.data(), message.size(), nullptr, 0);
    return sum;
}

// The key line of a secret key: algorithm, key derivation, checksum kind, the
// scrypt salt and limits, then the id, key and checksum, scrambled by the
// passphrase's scrypt stream when there is one.
TRaw SecretKeyLine(const TRaw& Kdf, const TRaw& Sum, const std::optional<std::string>& Passphrase = std::nullopt,
                   const TRaw& Alg = Text("Ed"), const TRaw& ChecksumKind = Text("B2"))
{
    // Fixed, so the same arguments give the same line on each run. The salt and both limits stand
    // in the clear, as the reader needs them to derive the stream again.
    const TRaw salt = Series(SaltSize, 0xA0);
    // The smallest limits libsodium takes, so the test runs in moments.
    const std::uint64_t ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
    const std::uint64_t mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
    // Id, key and checksum, 8 + 64 + 32 = 104 bytes, are scrambled as one piece; even the id
    // cannot be read without the passphrase.
    TRaw part = Cat({IdBytes, SecretBytes, Sum});
    if (Passphrase) {
        TRaw stream(part.size());
        // A result other than 0 means scrypt failed, for example for want of memory, and the
        // stream would be no use.
        EXPECT_EQ(crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), Passphrase->data(),
                                                     Passphrase->size(), salt.data(), ops, mem),
                  0);
        // XOR with the same stream undoes itself, which is how a reader gets the bytes back. A
        // wrong passphrase gives another stream, and the checksum then no longer fits.
        for (std::size_t i = 0; i < part.size(); ++i)
            part[i] ^= stream[i];
    }
    // 2 + 2 + 2 + 32 + 8 + 8 + 104 = 158 bytes. Salt and limits are written without a passphrase
    // too, so both kinds of key have the same length.
    return Cat({Alg, Kdf, ChecksumKind, salt, Le64(ops), Le64(mem), part});
}

std::string SecretFile(const TRaw& Line, const std::string& Eol = "\n")
{
    return File({"untrusted comment: minisign secret key", Base64(Line)}, Eol);
}

// Two zero bytes where an encrypted key has "Sc": the mark of a key stored in the clear.
const TRaw NoKdf{0, 0};

// Like TCase, with the passphrase to read with, which is empty for a key that has none. Encrypted
// is looked at only when the text is to be taken.
struct TSecretCase {
    const char* Name;
    std::string Text;
    const char* Passphrase;
    const char* Error;  // nullptr: taken
    bool Encrypted = false;
};

void PrintTo(const TSecretCase& Case, std::ostream* Out) { *Out << Case.Name; }

class SecretKeyCases : public ::testing::TestWithParam<TSecretCase> {};

TEST_P(SecretKeyCases, TakenOrRefusedWithItsReason)
{
    // The key lines need libsodium's hash and scrypt, so without it the results below would mean
    // nothing.
    ASSERT_TRUE(SodiumStarted);
    const TSecretCase& c = GetParam();
    if (c.Error) {
        try {
            ParseSecretKey(c.Text, c.Passphrase);
            FAIL() << "taken";
        } catch (const ESignature& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.Error));
        }
        return;
    }
    // Asked without the passphrase: whether a key is encrypted must show from the clear part of
    // the line.
    EXPECT_EQ(SecretKeyEncrypted(c.Text), c.Encrypted);
    const TSecretKey key = ParseSecretKey(c.Text, c.Passphrase);
    EXPECT_EQ(key.Id, Id);
    EXPECT_EQ(TRaw(key.Key.begin(), key.Key.end()), SecretBytes);
}

// The checksum cases belong together. A zero checksum is taken for a key in the clear and refused
// for an encrypted one, and 32 bytes of 1 are refused as damage. The wrong passphrase differs in
// the case of one letter. PublicKeyGiven shows that a well-formed file of the other kind is told
// by its length.
INSTANTIATE_TEST_SUITE_P(
    Texts, SecretKeyCases,
    ::testing::Values(
        TSecretCase{"Unencrypted", SecretFile(SecretKeyLine(NoKdf, Checksum(SecretBytes))), "", nullptr},
        // minisign -W leaves the checksum of an unencrypted key zero.
        TSecretCase{"UnencryptedZeroChecksum", SecretFile(SecretKeyLine(NoKdf, TRaw(32, 0))), "", nullptr},
        TSecretCase{"UnencryptedCrLf", SecretFile(SecretKeyLine(NoKdf, Checksum(SecretBytes)), "\r\n"), "", nullptr},
        TSecretCase{"Encrypted", SecretFile(SecretKeyLine(Text("Sc"), Checksum(SecretBytes), "pass phrase")),
                    "pass phrase", nullptr, true},
        TSecretCase{"EncryptedWrongPassphrase",
                    SecretFile(SecretKeyLine(Text("Sc"), Checksum(SecretBytes), "pass phrase")), "pass phrasE",
                    "wrong passphrase"},
        // A zero checksum is taken only where minisign writes one.
        TSecretCase{"EncryptedZeroChecksum", SecretFile(SecretKeyLine(Text("Sc"), TRaw(32, 0), "pass phrase")),
                    "pass phrase", "wrong passphrase"},
        TSecretCase{"UnencryptedDamaged", SecretFile(SecretKeyLine(NoKdf, TRaw(32, 1))), "",
                    "the key is damaged (its checksum is wrong)"},
        TSecretCase{"UnknownKdf", SecretFile(SecretKeyLine(Text("Ar"), Checksum(SecretBytes))), "",
                    "it is no Ed25519 secret key in a form this program knows"},
        TSecretCase{"UnknownChecksumKind",
                    SecretFile(SecretKeyLine(NoKdf, Checksum(SecretBytes), std::nullopt, Text("Ed"), Text("B3"))), "",
                    "it is no Ed25519 secret key in a form this program knows"},
        TSecretCase{"PrehashedAlgorithm",
                    SecretFile(SecretKeyLine(NoKdf, Checksum(SecretBytes), std::nullopt, Text("ED"))), "",
                    "it is no Ed25519 secret key in a form this program knows"},
        TSecretCase{"ByteShort",
                    [] {
                        // Drops the last checksum byte, 158 - 1 = 157. The reader must name the
                        // length here and not report a wrong checksum.
                        TRaw line = SecretKeyLine(NoKdf, Checksum(SecretBytes));
                        line.pop_back();
                        return SecretFile(line);
                    }(),
                    "", "its key line has 157 bytes, not 158"},
        TSecretCase{"PublicKeyGiven", File({Comment, Base64(GoodKeyLine)}), "", "its key line has 42 bytes, not 158"},
        TSecretCase{"CommentAlone", File({"untrusted comment: minisign secret key"}), "",
                    "it is no secret key file: it needs a comment line and a key line"},
        TSecretCase{"NoComment", File({"minisign secret key", Base64(SecretKeyLine(NoKdf, TRaw(32, 0)))}), "",
                    "its first line does not start with \"untrusted comment: \""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SecretKeyParse, UnencryptedWrittenTextReadsBackTheSameKey)
{
    // A fresh pair instead of the counting bytes, so that writer and reader are also tried on a
    // key as the program makes it.
    TKeyPair pair = GenerateKeyPair();
    const std::string text = SecretKeyText(pair.Secret, std::nullopt);
    EXPECT_FALSE(SecretKeyEncrypted(text));
    const TSecretKey read = ParseSecretKey(text, "");
    EXPECT_EQ(read.Id, pair.Secret.Id);
    EXPECT_EQ(read.Key, pair.Secret.Key);
}

TEST(SecretKeyParse, NoSecretKeyFileCannotSayWhetherItIsEncrypted)
{
    // It must throw and not answer false, or a caller would take a public key or an empty file for
    // an unencrypted secret key.
    EXPECT_THROW(SecretKeyEncrypted(File({Comment, Base64(GoodKeyLine)})), ESignature);
    EXPECT_THROW(SecretKeyEncrypted(""), ESignature);
}

}  // namespace
