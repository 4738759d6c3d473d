// SPDX-License-Identifier: GPL-3.0-or-later
#include "signature/Minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace KelvoSignature {

namespace {

// Reads, writes, creates and checks minisign keys and signatures with libsodium. The parsers split
// a text into lines, decode base64 lines of a fixed size and copy fields from fixed offsets; the
// text functions fill the same offsets, so both sides have to change together. A secret key's
// decoded bytes stay in a TWiped, and Scramble both hides and reveals them. Verify,
// VerifyPrehashed and VerifyByAny all lead to VerifyMessage, whichever form the signed message
// has. Init has to come before the cryptographic calls, so the public functions call it first or
// reach it through another.
constexpr std::string_view CommentPrefix = "untrusted comment: ";
constexpr std::string_view TrustedPrefix = "trusted comment: ";
constexpr std::array<std::uint8_t, 2> AlgEd{'E', 'd'};         // Ed25519 of the data itself
constexpr std::array<std::uint8_t, 2> AlgPrehashed{'E', 'D'};  // Ed25519 of its BLAKE2b-512
constexpr std::array<std::uint8_t, 2> KdfScrypt{'S', 'c'};
constexpr std::array<std::uint8_t, 2> KdfNone{0, 0};
constexpr std::array<std::uint8_t, 2> ChkBlake2b{'B', '2'};

// Algorithm tag, key id, key: 2 + 8 + 32 = 42 bytes. The id therefore starts at offset 2 and the
// key at 10, as the copies below assume.
constexpr std::size_t PublicKeySize = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t SignatureSize = 2 + 8 + crypto_sign_BYTES;
constexpr std::size_t SaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t ChecksumSize = crypto_generichash_BYTES;  // 32
// The part of a secret key under the passphrase: id, key, checksum.
constexpr std::size_t SecretPartSize = 8 + crypto_sign_SECRETKEYBYTES + ChecksumSize;
// Three tags, salt, two limits and the secret part: 6 + 32 + 16 + 104 = 158 bytes, with the secret
// part starting at offset 54.
constexpr std::size_t SecretKeySize = 2 + 2 + 2 + SaltSize + 8 + 8 + SecretPartSize;
// What minisign itself asks of scrypt for a new key, and the most a key may ask.
constexpr std::uint64_t ScryptOpsLimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr std::uint64_t ScryptMemLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

void Init()
{
    // sodium_init gives 1 when the library is already running, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0)
        throw ESignature("the crypto library libsodium cannot start");
}

// The lines of a file, each without its "\n" or "\r\n".
std::vector<std::string_view> Lines(std::string_view Text)
{
    // The views point into Text, which has to outlive them. "a\r\nb\n" gives "a" and "b": a final
    // line end adds no empty line, but an empty line in the middle is kept and counts as a line.
    std::vector<std::string_view> lines;
    while (!Text.empty()) {
        const std::size_t end = Text.find('\n');
        std::string_view line = Text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        Text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view Trimmed(std::string_view Line)
{
    while (!Line.empty() && (Line.back() == ' ' || Line.back() == '\t'))
        Line.remove_suffix(1);
    while (!Line.empty() && (Line.front() == ' ' || Line.front() == '\t'))
        Line.remove_prefix(1);
    return Line;
}

// The base64 line decoded; it must give exactly Size bytes.
std::vector<std::uint8_t> Decode(std::string_view Line, std::size_t Size, const char* What)
{
    Line = Trimmed(Line);
    // Room for all the line can hold, so that a long line is told by its
    // length rather than as bad base64.
    std::vector<std::uint8_t> bytes(std::max(Size + 1, Line.size() / 4 * 3 + 3));
    std::size_t length = 0;
    // Given an end pointer, libsodium stops at the first character it cannot decode and reports
    // where, without failing. Comparing that place with the end of the line is what rejects
    // trailing junk.
    const char* end = nullptr;
    if (Line.empty() ||
        sodium_base642bin(bytes.data(), bytes.size(), Line.data(), Line.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != Line.data() + Line.size())
        throw ESignature(std::string(What) + " is not valid base64");
    // The callers read at fixed offsets without further checks, so the exact size has to be
    // settled here.
    if (length != Size)
        throw ESignature(std::string(What) + " has " + std::to_string(length) + " bytes, not " +
                         std::to_string(Size));
    bytes.resize(Size);
    return bytes;
}

std::string Encode(const std::uint8_t* Data, std::size_t Size)
{
    // The length libsodium gives includes a closing NUL: 42 bytes need 56 characters and so 57
    // here. The resize below drops the NUL again.
    std::string text(sodium_base64_encoded_len(Size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), Data, Size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string_view Comment(std::string_view Line, std::string_view Prefix, const char* What)
{
    if (!Line.starts_with(Prefix))
        throw ESignature(std::string(What) + " does not start with \"" + std::string(Prefix) + "\"");
    return Line.substr(Prefix.size());
}

// The files are read by line position, so a line end inside a comment would push the base64 lines
// after it out of place.
void CheckComment(const std::string& Text, std::size_t Limit, const char* What)
{
    if (Text.find_first_of("\r\n") != std::string::npos)
        throw ESignature(std::string(What) + " holds a line end");
    if (Text.size() > Limit)
        throw ESignature(std::string(What) + " is longer than " + std::to_string(Limit) + " bytes");
}

template <std::size_t N>
bool Same(const std::uint8_t* Bytes, const std::array<std::uint8_t, N>& Expected)
{
    return std::memcmp(Bytes, Expected.data(), N) == 0;
}

std::uint64_t Le64(const std::uint8_t* Bytes)
{
    std::uint64_t value = 0;
    // Starts at the highest byte, so that the first byte ends up lowest: 01 02 followed by zeros
    // gives 0x0201, or 513.
    for (int i = 7; i >= 0; --i)
        value = value << 8 | Bytes[i];
    return value;
}

void PutLe64(std::uint8_t* Bytes, std::uint64_t Value)
{
    // The inverse of Le64: 513 is stored as 01 02 and six zeros. Shifting makes the result
    // independent of the host's byte order.
    for (int i = 0; i < 8; ++i)
        Bytes[i] = static_cast<std::uint8_t>(Value >> (8 * i));
}

// The checksum a secret key carries: BLAKE2b-256 of "Ed", the id and the key.
std::array<std::uint8_t, ChecksumSize> Checksum(const TKeyId& Id, const std::array<std::uint8_t, 64>& Key)
{
    std::array<std::uint8_t, ChecksumSize> sum{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sum.size());
    // The order of the three updates is part of the format; another order gives another checksum,
    // and existing keys would be refused.
    crypto_generichash_update(&state, AlgEd.data(), AlgEd.size());
    crypto_generichash_update(&state, Id.data(), Id.size());
    crypto_generichash_update(&state, Key.data(), Key.size());
    crypto_generichash_final(&state, sum.data(), sum.size());
    return sum;
}

// XORs Part with the scrypt stream of the passphrase.
void Scramble(std::uint8_t* Part, std::string_view Passphrase, const std::uint8_t* Salt, std::uint64_t OpsLimit,
              std::uint64_t MemLimit)
{
    // The stream covers id, key and checksum in one go. As XOR undoes itself, the same call with
    // the same passphrase, salt and limits encrypts in SecretKeyText and decrypts in
    // ParseSecretKey.
    std::array<std::uint8_t, SecretPartSize> stream{};
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), Passphrase.data(), Passphrase.size(), Salt,
                                           OpsLimit, static_cast<std::size_t>(MemLimit)) != 0) {
        sodium_memzero(stream.data(), stream.size());
        throw ESignature("the key cannot be derived from the passphrase (not enough memory for its limits?)");
    }
    for (std::size_t i = 0; i < stream.size(); ++i)
        Part[i] ^= stream[i];
    // Anyone holding the stream and the key file could recover the key, so it does not stay on the
    // stack. The failure path above wipes it too.
    sodium_memzero(stream.data(), stream.size());
}

// Holds decoded secret key bytes and wipes them when it goes out of scope, also when an exception
// leaves the function.
struct TWiped {
    std::vector<std::uint8_t> Bytes;
    ~TWiped() { sodium_memzero(Bytes.data(), Bytes.size()); }
};

// Decodes a secret key file and checks its form, but leaves the secret part as stored: an
// encrypted key comes back still scrambled. Lines after the second are ignored.
TWiped DecodeSecretKey(std::string_view Text)
{
    const std::vector<std::string_view> lines = Lines(Text);
    if (lines.size() < 2)
        throw ESignature("it is no secret key file: it needs a comment line and a key line");
    Comment(lines[0], CommentPrefix, "its first line");
    TWiped key{Decode(lines[1], SecretKeySize, "its key line")};
    const std::uint8_t* b = key.Bytes.data();
    // The three tags lie outside the scrambled part, so the form can be judged before a passphrase
    // is known.
    if (!Same(b, AlgEd) || !(Same(b + 2, KdfScrypt) || Same(b + 2, KdfNone)) || !Same(b + 4, ChkBlake2b))
        throw ESignature("it is no Ed25519 secret key in a form this program knows");
    if (Same(b + 2, KdfScrypt)) {
        // The key file chooses what its passphrase costs: a hostile one could
        // ask for hours of work or all the memory there is. No key minisign
        // (or this program) writes asks for more than these.
        const std::uint64_t ops = Le64(b + 6 + SaltSize);
        // The limits follow the salt, operations at offset 38 and memory at 46. They are checked
        // before any derivation, because Scramble passes them to scrypt as they are.
        const std::uint64_t mem = Le64(b + 6 + SaltSize + 8);
        if (ops > ScryptOpsLimit || mem > ScryptMemLimit)
            throw ESignature("its passphrase's scrypt parameters ask for " + std::to_string(ops) + " operations and " +
                             std::to_string(mem) + " bytes of memory, more than minisign itself uses (at most " +
                             std::to_string(ScryptOpsLimit) + " and " + std::to_string(ScryptMemLimit) + ")");
    }
    return key;
}

// Whether a key line holds a secret key ("Ed", a key derivation, "B2"): given
// where a public key belongs, it gets a message that says so.
bool IsSecretKeyLine(std::string_view Line)
{
    Line = Trimmed(Line);
    std::vector<std::uint8_t> bytes(SecretKeySize + 1);
    std::size_t length = 0;
    // Without an end pointer libsodium itself refuses trailing characters. The length is compared
    // before the tags, so they are looked at only in a line of the right size.
    const bool decoded = !Line.empty() &&
                         sodium_base642bin(bytes.data(), bytes.size(), Line.data(), Line.size(), nullptr, &length,
                                           nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                         length == SecretKeySize && Same(bytes.data(), AlgEd) && Same(bytes.data() + 4, ChkBlake2b);
    // Wiped whatever the outcome, since even a failed decode may have left part of a secret key
    // here.
    sodium_memzero(bytes.data(), bytes.size());
    return decoded;
}

std::vector<std::uint8_t> GlobalMessage(const TSignature& Signature)
{
    // Sign and VerifyMessage both build the message here, so they agree on its bytes. The
    // signature comes first with its fixed 64 bytes, which leaves no doubt where the comment
    // begins.
    std::vector<std::uint8_t> message(Signature.Signature.begin(), Signature.Signature.end());
    message.insert(message.end(), Signature.TrustedComment.begin(), Signature.TrustedComment.end());
    return message;
}

}  // namespace

std::string KeyIdHex(const TKeyId& Id)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    // Goes from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 prints as
    // 0807060504030201.
    for (auto byte = Id.rbegin(); byte != Id.rend(); ++byte) {
        text += Digits[*byte >> 4];
        text += Digits[*byte & 15];
    }
    return text;
}

// Moving an array copies it, so the source would keep a second copy of the key unless it were
// wiped here.
TSecretKey::TSecretKey(TSecretKey&& Other) noexcept : Id(Other.Id), Key(Other.Key)
{
    sodium_memzero(Other.Key.data(), Other.Key.size());
}

TSecretKey& TSecretKey::operator=(TSecretKey&& Other) noexcept
{
    Id = Other.Id;
    Key = Other.Key;
    sodium_memzero(Other.Key.data(), Other.Key.size());
    return *this;
}

TSecretKey::~TSecretKey() { sodium_memzero(Key.data(), Key.size()); }

TPublicKey ParsePublicKeyBase64(std::string_view Line)
{
    Init();
    // Has to come before Decode, which would reject a secret key merely for its length and hide
    // the real mistake.
    if (IsSecretKeyLine(Line))
        throw ESignature("it is a secret key, not a public one: give the public key (KEY.pub, made with it), "
                         "and keep the secret key to sign with");
    const std::vector<std::uint8_t> bytes = Decode(Line, PublicKeySize, "its key line");
    if (!Same(bytes.data(), AlgEd))
        throw ESignature("it is no Ed25519 public key");
    TPublicKey key;
    std::copy_n(bytes.data() + 2, key.Id.size(), key.Id.begin());
    std::copy_n(bytes.data() + 10, key.Key.size(), key.Key.begin());
    return key;
}

TPublicKey ParsePublicKey(std::string_view Text)
{
    const std::vector<std::string_view> lines = Lines(Text);
    if (lines.size() < 2)
        throw ESignature("it is no public key file: it needs a comment line and a key line");
    Comment(lines[0], CommentPrefix, "its first line");
    // The text of the comment is dropped; only its prefix matters. Init runs in the function
    // called here.
    return ParsePublicKeyBase64(lines[1]);
}

TSignature ParseSignature(std::string_view Text)
{
    Init();
    const std::vector<std::string_view> lines = Lines(Text);
    // Lines after the fourth are ignored, while a missing one would be read out of range below.
    if (lines.size() < 4)
        throw ESignature("it is cut short: a signature file has four lines");
    TSignature signature;
    signature.UntrustedComment = Comment(lines[0], CommentPrefix, "its first line");
    const std::vector<std::uint8_t> bytes = Decode(lines[1], SignatureSize, "its signature line");
    // The tag decides what Verify takes as the signed message: the BLAKE2b-512 hash or the data
    // itself.
    if (Same(bytes.data(), AlgPrehashed))
        signature.Prehashed = true;
    else if (Same(bytes.data(), AlgEd))
        signature.Prehashed = false;
    else
        throw ESignature("its signature is of an algorithm this program does not know");
    std::copy_n(bytes.data() + 2, signature.Id.size(), signature.Id.begin());
    std::copy_n(bytes.data() + 10, signature.Signature.size(), signature.Signature.begin());
    signature.TrustedComment = Comment(lines[2], TrustedPrefix, "its third line");
    // This line is a bare signature of 64 bytes, without a tag or key id; the id from the second
    // line serves for both.
    const std::vector<std::uint8_t> global = Decode(lines[3], crypto_sign_BYTES, "its comment signature line");
    std::copy(global.begin(), global.end(), signature.GlobalSignature.begin());
    return signature;
}

bool SecretKeyEncrypted(std::string_view Text)
{
    Init();
    // The temporary lives until the whole expression ends, so its bytes are still there while Same
    // reads them. No passphrase is needed, as the tag is stored in the clear.
    return Same(DecodeSecretKey(Text).Bytes.data() + 2, KdfScrypt);
}

// Unscrambles the secret part in place when there is a passphrase to apply, copies id and key out
// and then proves them by the checksum. The key is returned only after that check.
TSecretKey ParseSecretKey(std::string_view Text, std::string_view Passphrase)
{
    Init();
    TWiped bytes = DecodeSecretKey(Text);
    std::uint8_t* b = bytes.Bytes.data();
    const bool encrypted = Same(b + 2, KdfScrypt);
    const std::uint8_t* salt = b + 6;
    // Skips the three tags, the salt and the two limits: 6 + 32 + 16 = 54.
    std::uint8_t* part = b + 6 + SaltSize + 16;
    if (encrypted)
        Scramble(part, Passphrase, salt, Le64(salt + SaltSize), Le64(salt + SaltSize + 8));
    TSecretKey key;
    std::copy_n(part, key.Id.size(), key.Id.begin());
    std::copy_n(part + 8, key.Key.size(), key.Key.begin());
    // The checksum sits behind the 8-byte id and the 64-byte key, 72 bytes into the secret part.
    const std::uint8_t* stored = part + 8 + key.Key.size();
    std::array<std::uint8_t, ChecksumSize> sum = Checksum(key.Id, key.Key);
    // minisign leaves the checksum of an unencrypted key zero.
    const bool zero = sodium_is_zero(stored, ChecksumSize) != 0;
    // A wrong passphrase shows up here, because its stream turns all three fields into noise. A
    // mismatch is let through in one case: an unencrypted key whose stored checksum is all zero.
    // For an encrypted key a zero checksum is no excuse.
    if (sodium_memcmp(sum.data(), stored, ChecksumSize) != 0 && (encrypted || !zero))
        throw ESignature(encrypted ? "wrong passphrase (or a damaged key)" : "the key is damaged (its checksum is wrong)");
    return key;
}

std::string PublicKeyBase64(const TPublicKey& Key)
{
    Init();
    std::array<std::uint8_t, PublicKeySize> bytes{};
    std::copy(AlgEd.begin(), AlgEd.end(), bytes.begin());
    std::copy(Key.Id.begin(), Key.Id.end(), bytes.begin() + 2);
    std::copy(Key.Key.begin(), Key.Key.end(), bytes.begin() + 10);
    return Encode(bytes.data(), bytes.size());
}

std::string PublicKeyText(const TPublicKey& Key)
{
    return std::string(CommentPrefix) + "minisign public key " + KeyIdHex(Key.Id) + "\n" + PublicKeyBase64(Key) + "\n";
}

std::string SecretKeyText(const TSecretKey& Key, const std::optional<std::string_view>& Passphrase)
{
    Init();
    // Starting from zeros gives the unencrypted form by itself: the key derivation tag, salt and
    // limits stay zero unless a passphrase is given.
    TWiped bytes{std::vector<std::uint8_t>(SecretKeySize, 0)};
    std::uint8_t* b = bytes.Bytes.data();
    std::copy(AlgEd.begin(), AlgEd.end(), b);
    std::copy(ChkBlake2b.begin(), ChkBlake2b.end(), b + 4);
    std::uint8_t* salt = b + 6;
    std::uint8_t* part = b + 6 + SaltSize + 16;
    std::copy(Key.Id.begin(), Key.Id.end(), part);
    std::copy(Key.Key.begin(), Key.Key.end(), part + 8);
    // Taken from the plain id and key, so it has to be in place before Scramble covers it along
    // with them.
    const std::array<std::uint8_t, ChecksumSize> sum = Checksum(Key.Id, Key.Key);
    std::copy(sum.begin(), sum.end(), part + 8 + Key.Key.size());
    if (Passphrase) {
        std::copy(KdfScrypt.begin(), KdfScrypt.end(), b + 2);
        // A new salt for each file makes the stream differ even when the passphrase is reused.
        randombytes_buf(salt, SaltSize);
        const std::uint64_t ops = ScryptOpsLimit;
        const std::uint64_t mem = ScryptMemLimit;
        // Stored so that ParseSecretKey can repeat the derivation. They equal the most
        // DecodeSecretKey accepts, so raising them here alone would produce keys this program
        // refuses.
        PutLe64(salt + SaltSize, ops);
        PutLe64(salt + SaltSize + 8, mem);
        Scramble(part, *Passphrase, salt, ops, mem);
    }
    const std::string comment = Passphrase ? "minisign encrypted secret key" : "minisign secret key";
    std::string text = std::string(CommentPrefix) + comment + "\n" + Encode(b, SecretKeySize) + "\n";
    return text;
}

std::string SignatureText(const TSignature& Signature)
{
    Init();
    std::array<std::uint8_t, SignatureSize> bytes{};
    // A legacy signature keeps its "Ed" tag when written, so reading it back selects the same kind
    // of check.
    const auto& alg = Signature.Prehashed ? AlgPrehashed : AlgEd;
    std::copy(alg.begin(), alg.end(), bytes.begin());
    std::copy(Signature.Id.begin(), Signature.Id.end(), bytes.begin() + 2);
    std::copy(Signature.Signature.begin(), Signature.Signature.end(), bytes.begin() + 10);
    return std::string(CommentPrefix) + Signature.UntrustedComment + "\n" + Encode(bytes.data(), bytes.size()) + "\n" +
           std::string(TrustedPrefix) + Signature.TrustedComment + "\n" +
           Encode(Signature.GlobalSignature.data(), Signature.GlobalSignature.size()) + "\n";
}

TKeyPair GenerateKeyPair()
{
    Init();
    TKeyPair pair;
    crypto_sign_keypair(pair.Public.Key.data(), pair.Secret.Key.data());
    // The id is random and not derived from the key, so it helps to find a key but proves nothing
    // about it.
    randombytes_buf(pair.Public.Id.data(), pair.Public.Id.size());
    // Both halves need the same id: Sign copies it from the secret key and VerifyMessage compares
    // it with the public one.
    pair.Secret.Id = pair.Public.Id;
    return pair;
}

TSignature Sign(const TSecretKey& Key, TBytes Data, const std::string& TrustedComment,
                const std::string& UntrustedComment)
{
    Init();
    // Both comments are checked before anything is signed, so a refused comment leaves no
    // half-made signature.
    CheckComment(TrustedComment, TrustedCommentLimit, "the trusted comment");
    CheckComment(UntrustedComment, UntrustedCommentLimit, "the untrusted comment");
    TSignature signature;
    signature.Prehashed = true;
    signature.Id = Key.Id;
    signature.TrustedComment = TrustedComment;
    signature.UntrustedComment = UntrustedComment;
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), Data.data(), Data.size(), nullptr, 0);
    // Signs the 64-byte hash as an ordinary Ed25519 message. This is not Ed25519ph, so libsodium's
    // prehash functions would not verify it.
    crypto_sign_detached(signature.Signature.data(), nullptr, hash.data(), hash.size(), Key.Key.data());
    // Has to follow the first signature and the setting of the trusted comment, because it covers
    // both. The untrusted comment is left out.
    const std::vector<std::uint8_t> message = GlobalMessage(signature);
    crypto_sign_detached(signature.GlobalSignature.data(), nullptr, message.data(), message.size(), Key.Key.data());
    return signature;
}

namespace {

// The checks of a signature once its signed message (the hash, or the legacy
// data) is known.
void VerifyMessage(const TPublicKey& Key, const TSignature& Signature, TBytes Message)
{
    // Compared first so that a different key is named as the reason; otherwise it would look like
    // a changed file.
    if (Signature.Id != Key.Id)
        throw ESignature("it is signed by key " + KeyIdHex(Signature.Id) + ", not by key " + KeyIdHex(Key.Id));
    if (crypto_sign_verify_detached(Signature.Signature.data(), Message.data(), Message.size(), Key.Key.data()) != 0)
        throw ESignature("the signature does not match: the file is not what key " + KeyIdHex(Key.Id) + " signed");
    const std::vector<std::uint8_t> message = GlobalMessage(Signature);
    // Checked after the data, so a failure here means that the file matched and the comment did
    // not.
    if (crypto_sign_verify_detached(Signature.GlobalSignature.data(), message.data(), message.size(),
                                    Key.Key.data()) != 0)
        throw ESignature("the trusted comment was changed after signing");
}

}  // namespace

// FState is plain storage, which keeps sodium.h out of the header. If libsodium's state outgrew it
// or needed stricter alignment, the build stops here.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

TPrehash::TPrehash()
{
    Init();
    // No key and the full 64-byte output, the same settings as in Sign; with others the hashes
    // would differ and no signature would verify.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(FState.data()), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

void TPrehash::Add(TBytes Piece)
{
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(FState.data()), Piece.data(), Piece.size());
}

// Ends the hash, so it is called once, after the last Add; another file needs a new TPrehash.
std::array<std::uint8_t, 64> TPrehash::Final()
{
    static_assert(crypto_generichash_BYTES_MAX == 64);
    std::array<std::uint8_t, 64> hash{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(FState.data()), hash.data(), hash.size());
    return hash;
}

void VerifyPrehashed(const TPublicKey& Key, const TSignature& Signature, const std::array<std::uint8_t, 64>& Hash)
{
    Init();
    // A legacy signature covers the data itself, which cannot be had back from a hash, so Verify
    // has to be used for it.
    if (!Signature.Prehashed)
        throw ESignature("it is a legacy signature of the whole file, not of its hash");
    VerifyMessage(Key, Signature, Hash);
}

void Verify(const TPublicKey& Key, const TSignature& Signature, TBytes Data)
{
    Init();
    if (Signature.Prehashed) {
        TPrehash hash;
        hash.Add(Data);
        VerifyMessage(Key, Signature, hash.Final());
    } else {
        // The legacy form needs all the data in memory, as Ed25519 goes over the message itself.
        VerifyMessage(Key, Signature, Data);
    }
}

const TPublicKey& VerifyByAny(const std::vector<TPublicKey>& Keys, const TSignature& Signature, TBytes Data)
{
    // Two keys may share an id (a key put in place of another by mistake):
    // each is tried, and the first that verifies signed it.
    std::optional<ESignature> first;
    for (const TPublicKey& key : Keys) {
        // Keys with another id are passed over without a signature check and leave no error
        // behind.
        if (key.Id != Signature.Id)
            continue;
        try {
            Verify(key, Signature, Data);
            // The reference points into Keys, so it lasts no longer than that vector's elements.
            return key;
        } catch (const ESignature& error) {
            if (!first)
                first = error;
        }
    }
    // Set when at least one key had the id but none verified; the caller then hears why the first
    // of them failed. Without such a key, which includes an empty Keys, the error below names the
    // unknown id.
    if (first)
        throw *first;
    throw ESignature("it is signed by key " + KeyIdHex(Signature.Id) + ", which is not trusted");
}

std::string Sha256Hex(TBytes Data)
{
    Init();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), Data.data(), Data.size());
    // Two digits for each of the 32 bytes and one place for the NUL libsodium writes, 65 in all.
    // Dropping the NUL leaves 64 lower-case digits.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

}  // namespace KelvoSignature
