// SPDX-License-Identifier: GPL-3.0-or-later
#include "kdbx/file.h"

#include "core/error.h"
#include "kdbx/crypto.h"

#include <QDateTime>
#include <QtEndian>

#include <algorithm>
#include <functional>
#include <map>

namespace kdbx {

using core::Error;

namespace {

// Reads KDBX 3.1 and 4 files into a File and writes a File back as KDBX 4. readFile() checks
// signatures and version, collects the header fields and passes them to readKdbx3() or
// readKdbx4(), which derive the key, undo encryption, blocks and compression, and parse the XML.
// Both leave protected values as plain text, and readKdbx3() also brings attachments and times
// into the KDBX 4 form, so later code meets one shape. writeFile() takes the reverse path with
// fresh random seeds. Parsing goes through Cursor, which turns a read past the end into an error.
constexpr quint32 Signature1 = 0x9AA2D903;
constexpr quint32 Signature2 = 0xB54BFB67;
constexpr quint32 Signature2KeePass1 = 0xB54BFB65;
constexpr quint32 Signature2Pre2 = 0xB54BFB66;

const QByteArray AesUuid = QByteArray::fromHex("31c1f2e6bf714350be5805216afc5aff");
const QByteArray ChaChaUuid = QByteArray::fromHex("d6038a2b8b6f4cb5a524339a31dbb59a");
const QByteArray TwofishUuid = QByteArray::fromHex("ad68f29f576f4bb9a36ad47af965346c");
const QByteArray AesKdfUuid = QByteArray::fromHex("c9d9f39a628a4460bf740d08c18a4fea");
// KeePassXC names AES-KDF by a second id in files it upgraded from KDBX 3.1.
const QByteArray AesKdfUuid2 = QByteArray::fromHex("7c02bb8279a74ac0927d114a00648238");
const QByteArray Argon2dUuid = QByteArray::fromHex("ef636ddf8c29444b91f7a9a403e30a0c");
const QByteArray Argon2idUuid = QByteArray::fromHex("9e298b1956db4773b23dfc3ec6f0a1e6");

enum HeaderId : quint8 {
    EndOfHeader = 0,
    CipherId = 2,
    CompressionFlags = 3,
    MasterSeed = 4,
    TransformSeed = 5,
    TransformRounds = 6,
    EncryptionIv = 7,
    ProtectedStreamKey = 8,
    StreamStartBytes = 9,
    InnerRandomStreamId = 10,
    KdfParameters = 11,
    PublicCustomData = 12,
};

// For contents that contradict the format. Files that are well formed but of an unsupported kind
// throw BadInput instead, so the user is not told that they are broken.
[[noreturn]] void damaged(const QString& where)
{
    throw Error(QStringLiteral("The KeePass file is damaged: %1.").arg(where), Error::Kind::Corrupt);
}

[[noreturn]] void wrongKey()
{
    throw Error(QStringLiteral("The KeePass file does not open with this password and key file (or it is damaged)."),
                Error::Kind::WrongKey);
}

// Reads little-endian numbers and byte runs, failing as a damaged file past the end.
class Cursor {
public:
    // Keeps a reference to the data, not a copy: the array must outlive the cursor, and a
    // temporary must not be passed.
    Cursor(const QByteArray& data, QString what) : m_data(data), m_what(std::move(what)) {}
    bool atEnd() const { return m_pos >= m_data.size(); }
    qsizetype pos() const { return m_pos; }
    QByteArray take(qint64 n)
    {
        // Written as a subtraction so that a huge n cannot overflow the sum. At position 8 of 10
        // bytes, take(4) fails because 4 is more than 2; a negative length read from the file
        // fails too.
        if (n < 0 || n > m_data.size() - m_pos)
            damaged(m_what + QStringLiteral(" ends early"));
        QByteArray out = m_data.mid(m_pos, qsizetype(n));
        m_pos += qsizetype(n);
        return out;
    }
    template <typename T>
    T number()
    {
        const QByteArray b = take(sizeof(T));
        return qFromLittleEndian<T>(b.constData());
    }

private:
    const QByteArray& m_data;
    QString m_what;
    qsizetype m_pos = 0;
};

// The counterpart of Cursor::number(): the bytes come out in file order whatever the machine's own
// order is.
template <typename T>
QByteArray le(T v)
{
    QByteArray b(sizeof(T), Qt::Uninitialized);
    qToLittleEndian<T>(v, b.data());
    return b;
}

// KeePass's variant dictionary: typed values by name.
struct Variant {
    quint8 type = 0;
    QByteArray value;
};
using VariantMap = std::map<QByteArray, Variant>;

// Each item is a type byte, a name with its length and a value with its length; a type of 0 ends
// the list. Without that end mark the cursor runs out and throws. A name given twice keeps its
// last value.
VariantMap readVariants(const QByteArray& data)
{
    Cursor c(data, QStringLiteral("the key derivation settings"));
    const quint16 version = c.number<quint16>();
    // Only the high byte counts: 0x0101 is still read, 0x0200 is refused.
    if ((version & 0xFF00) > 0x0100)
        damaged(QStringLiteral("the key derivation settings are of an unknown version"));
    VariantMap out;
    for (;;) {
        const quint8 type = c.number<quint8>();
        if (type == 0)
            return out;
        const QByteArray name = c.take(c.number<qint32>());
        out[name] = Variant{type, c.take(c.number<qint32>())};
    }
}

// Takes a vector and not a VariantMap, so the items are written in the order given. An item "R"
// with 8 bytes takes 1 + 4 + 1 + 4 + 8 = 18 bytes.
QByteArray writeVariants(const std::vector<std::pair<QByteArray, Variant>>& items)
{
    QByteArray out = le<quint16>(0x0100);
    for (const auto& [name, v] : items)
        out += le<quint8>(v.type) + le<qint32>(qint32(name.size())) + name + le<qint32>(qint32(v.value.size()))
               + v.value;
    return out + le<quint8>(0);
}

enum VariantType : quint8 { VUInt32 = 0x04, VUInt64 = 0x05, VBytes = 0x42 };

template <typename T>
T variantNumber(const VariantMap& m, const char* name, T fallback, bool required = true)
{
    const auto it = m.find(name);
    if (it == m.end()) {
        if (required)
            damaged(QStringLiteral("the key derivation settings lack %1").arg(QLatin1String(name)));
        return fallback;
    }
    // The size has to fit exactly, since the conversion below reads sizeof(T) bytes from the
    // value.
    if (it->second.value.size() != sizeof(T))
        damaged(QStringLiteral("the key derivation setting %1 has the wrong size").arg(QLatin1String(name)));
    return qFromLittleEndian<T>(it->second.value.constData());
}

struct KdfInput {
    KdfSettings settings;
    QByteArray seed; // AES-KDF's seed or Argon2's salt
};

// Turns the named values into settings and a seed, and checks only that they are present and of
// the right size. Ranges are left to transformKey() and the functions it calls.
KdfInput kdfFromVariants(const VariantMap& m)
{
    const auto uuid = m.find("$UUID");
    if (uuid == m.end())
        damaged(QStringLiteral("the key derivation is not named"));
    KdfInput in;
    const QByteArray id = uuid->second.value;
    // Both families keep their salt under "S", so it is fetched before the kind is known.
    const auto seed = m.find("S");
    if (seed == m.end())
        damaged(QStringLiteral("the key derivation has no salt"));
    in.seed = seed->second.value;
    if (id == AesKdfUuid || id == AesKdfUuid2) {
        in.settings.kdf = Kdf::AesKdf;
        in.settings.rounds = variantNumber<quint64>(m, "R", 0);
    } else if (id == Argon2dUuid || id == Argon2idUuid) {
        in.settings.kdf = id == Argon2dUuid ? Kdf::Argon2d : Kdf::Argon2id;
        in.settings.iterations = variantNumber<quint64>(m, "I", 0);
        in.settings.memoryBytes = variantNumber<quint64>(m, "M", 0);
        in.settings.parallelism = variantNumber<quint32>(m, "P", 0);
        in.settings.argonVersion = variantNumber<quint32>(m, "V", 0x13);
        // These would change the derived key. Leaving them out would end in a wrong password
        // message for a right password, so the file is refused with the real reason.
        if (m.count("K") || m.count("A"))
            throw Error(QStringLiteral("The KeePass file's Argon2 uses a secret key or associated data, which Tresk "
                                       "does not support."),
                        Error::Kind::BadInput);
    } else {
        throw Error(QStringLiteral("The KeePass file uses a key derivation Tresk does not know."),
                    Error::Kind::BadInput);
    }
    return in;
}

// The slow step, used for reading and writing alike. The result is not used as a key directly: the
// callers hash it together with the master seed.
QByteArray transformKey(const Key& key, const KdfInput& in)
{
    const QByteArray composite = key.composite();
    const KdfSettings& s = in.settings;
    if (s.kdf == Kdf::AesKdf)
        return aesKdf(composite, in.seed, s.rounds);
    // Checked before the cast to 32 bits, which would turn 0x100000001 iterations into 1.
    if (s.iterations > 0xFFFFFFFFull)
        damaged(QStringLiteral("the Argon2 iterations are out of range"));
    return argon2(s.kdf == Kdf::Argon2d ? Argon2Type::D : Argon2Type::Id, composite, in.seed, quint32(s.iterations),
                  s.memoryBytes, s.parallelism, s.argonVersion);
}

// Twofish is recognised only to give the user advice; it throws like an unknown cipher.
Cipher cipherOf(const QByteArray& id)
{
    if (id == AesUuid)
        return Cipher::Aes256;
    if (id == ChaChaUuid)
        return Cipher::ChaCha20;
    if (id == TwofishUuid)
        throw Error(QStringLiteral("The KeePass file is encrypted with Twofish, which Tresk does not support; in "
                                   "KeePassXC, change Database > Database Security > Encryption to AES-256 or "
                                   "ChaCha20 and save, then try again."),
                    Error::Kind::BadInput);
    throw Error(QStringLiteral("The KeePass file is encrypted with a cipher Tresk does not know."),
                Error::Kind::BadInput);
}

// `ok` reports a wrong IV length or, for AES, bad length or padding. ChaCha20 has no padding, so a
// wrong key still gives ok with meaningless bytes, and the callers need a check of their own.
QByteArray decrypt(Cipher cipher, const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool& ok)
{
    if (cipher == Cipher::ChaCha20) {
        ok = iv.size() == 12;
        return ok ? chacha20(key, iv, data) : QByteArray();
    }
    QByteArray plain;
    ok = iv.size() == 16 && aesCbcDecrypt(key, iv, data, plain);
    return plain;
}

// Gives each block its own 64-byte key, so a block moved to another place no longer matches. The
// header uses the highest index, which keeps its key apart from those of the data blocks.
QByteArray blockKey(const QByteArray& hmacBase, quint64 index)
{
    return sha512(le<quint64>(index) + hmacBase);
}

bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell where two codes part.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Protected values in document order, as the inner stream runs over them.
void forProtected(Node& n, const std::function<void(Node&)>& f)
{
    // The node comes before its children. Reading and writing both depend on this order, because
    // each value takes the next bytes of the key stream.
    if (n.attribute(u"Protected").compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
        f(n);
    for (Node& c : n.children)
        forProtected(c, f);
}

// Works in place and must run over the whole document, since skipping one value would shift the
// key stream for those after it. An empty value takes nothing from the stream.
void unprotect(Node& doc, InnerStream& stream)
{
    forProtected(doc, [&](Node& v) {
        QByteArray b = QByteArray::fromBase64(v.text.toLatin1());
        stream.apply(b);
        v.text = QString::fromUtf8(b);
        // The match above ignores case; this settles the spelling for what is written later.
        v.setAttribute(QStringLiteral("Protected"), QStringLiteral("True"));
    });
}

// Replaces plain text by base64 of the encrypted bytes, so it has to be given a copy of the
// document. The stream runs over UTF-8 bytes, not characters: "é" takes two.
void protect(Node& doc, InnerStream& stream)
{
    forProtected(doc, [&](Node& v) {
        QByteArray b = v.text.toUtf8();
        stream.apply(b);
        v.text = QString::fromLatin1(b.toBase64());
    });
}

// KDBX 3 writes times as ISO text, KDBX 4 as base64 seconds since the year 1.
const QDateTime Epoch(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);

void timesToKdbx4(Node& n)
{
    // Only elements without children hold text to convert, and times are known by the end of their
    // names.
    if (n.children.empty()) {
        if (n.name.endsWith(QLatin1String("Time")) || n.name.endsWith(QLatin1String("Changed"))) {
            const QDateTime t = QDateTime::fromString(n.text, Qt::ISODate);
            // Text that is no ISO date stays as it is. One day after the epoch gives 86400, stored
            // as 8 bytes in base64.
            if (t.isValid())
                n.text = QString::fromLatin1(le<qint64>(Epoch.secsTo(t)).toBase64());
        }
        return;
    }
    for (Node& c : n.children)
        timesToKdbx4(c);
}

// KDBX 3 keeps attachments in Meta/Binaries; from here on they are the pool KDBX 4 has.
void binariesFromMeta(File& f)
{
    Node* meta = f.document.child(u"Meta");
    if (!meta)
        return;
    // The hash describes the old header, which does not survive a save in the newer format.
    meta->children.erase(std::remove_if(meta->children.begin(), meta->children.end(),
                                        [](const Node& c) { return c.name == QLatin1String("HeaderHash"); }),
                         meta->children.end());
    // Looked up after the removal above, which shifts the children and would leave an earlier
    // pointer on another node.
    Node* pool = meta->child(u"Binaries");
    if (!pool)
        return;
    std::map<QString, QString> refs; // ID in the file -> index in the pool
    for (const Node& b : pool->children) {
        QByteArray data = QByteArray::fromBase64(b.text.toLatin1());
        if (b.attribute(u"Compressed").compare(QLatin1String("True"), Qt::CaseInsensitive) == 0) {
            QByteArray plain;
            if (!gunzip(data, plain))
                damaged(QStringLiteral("an attachment does not decompress"));
            data = plain;
        }
        // The size before the push is the new index: if the first attachment has ID "7", refs maps
        // "7" to "0".
        refs[b.attribute(u"ID")] = QString::number(f.binaries.size());
        f.binaries.push_back(Attachment{data, false});
    }
    // The contents now live in the pool; `pool` must not be used from here on.
    meta->children.erase(std::remove_if(meta->children.begin(), meta->children.end(),
                                        [](const Node& c) { return c.name == QLatin1String("Binaries"); }),
                         meta->children.end());
    std::function<void(Node&)> renumber = [&](Node& n) {
        // An attachment without a Ref is left alone. Old and new numbers can overlap, so each
        // reference is changed once, straight from the map.
        if (n.name == QLatin1String("Binary"))
            if (Node* v = n.child(u"Value"); v && !v->attribute(u"Ref").isEmpty()) {
                const auto it = refs.find(v->attribute(u"Ref"));
                if (it == refs.end())
                    damaged(QStringLiteral("an entry refers to an attachment that is not there"));
                v->setAttribute(QStringLiteral("Ref"), it->second);
            }
        for (Node& c : n.children)
            renumber(c);
    };
    // Entries live under Root, and the walk reaches them at any depth.
    if (Node* root = f.document.child(u"Root"))
        renumber(*root);
}

// Serves both formats. For KDBX 4 the result still has the inner header in front of the XML.
QByteArray payloadXml(QByteArray plain, bool compressed)
{
    if (!compressed)
        return plain;
    QByteArray out;
    if (!gunzip(plain, out))
        damaged(QStringLiteral("its contents do not decompress"));
    return out;
}

// Checks go from cheap to costly: first the header's hash, which needs no key, then the key
// derivation and the header's HMAC, then each block. Data is decrypted only after its block has
// matched.
File readKdbx4(const QByteArray& bytes, File f, const std::map<quint8, QByteArray>& fields, qsizetype headerEnd,
               const Key& key)
{
    Cursor c(bytes, QStringLiteral("the file"));
    c.take(headerEnd);
    const QByteArray header = bytes.left(headerEnd);
    const QByteArray storedHash = c.take(32);
    const QByteArray storedHmac = c.take(32);
    // Tested without the key, so a mismatch here means damage and is not blamed on the password.
    if (!sameBytes(sha256(header), storedHash))
        damaged(QStringLiteral("its header does not match its check sum"));
    const auto field = [&](quint8 id) {
        const auto it = fields.find(id);
        if (it == fields.end())
            damaged(QStringLiteral("its header lacks field %1").arg(id));
        return it->second;
    };
    const QByteArray masterSeed = field(MasterSeed);
    if (masterSeed.size() != 32)
        damaged(QStringLiteral("its master seed has the wrong length"));
    const KdfInput kdf = kdfFromVariants(readVariants(field(KdfParameters)));
    f.kdf = kdf.settings;
    const QByteArray transformed = transformKey(key, kdf);
    // The added byte sets this value apart from the encryption key, which is hashed from the same
    // seed and transformed key without it.
    const QByteArray hmacBase = sha512(masterSeed + transformed + '\x01');
    // The first test that depends on the password. The header's hash already matched, so a
    // mismatch points to the key.
    if (!sameBytes(hmacSha256(blockKey(hmacBase, ~quint64(0)), header), storedHmac))
        wrongKey();

    QByteArray cipherText;
    for (quint64 index = 0;; ++index) {
        const QByteArray mac = c.take(32);
        const QByteArray sizeBytes = c.take(4);
        const qint32 size = qFromLittleEndian<qint32>(sizeBytes.constData());
        if (size < 0)
            damaged(QStringLiteral("block %1 has a negative size").arg(index));
        const QByteArray data = c.take(size);
        // The code covers index, size and data. It is checked before the empty block ends the
        // loop, so a file cut off at a block boundary does not pass for a whole one.
        if (!sameBytes(hmacSha256(blockKey(hmacBase, index), le<quint64>(index) + sizeBytes + data), mac))
            damaged(QStringLiteral("block %1 does not match its authentication code").arg(index));
        if (size == 0)
            break;
        cipherText += data;
    }
    bool ok = false;
    const QByteArray plain = decrypt(f.cipher, sha256(masterSeed + transformed), field(EncryptionIv), cipherText, ok);
    if (!ok)
        damaged(QStringLiteral("its contents do not decrypt"));
    const QByteArray inner = payloadXml(plain, f.compressed);

    Cursor ic(inner, QStringLiteral("the inner header"));
    // Stays at 0, which is InnerStream::None, if the inner header names no stream.
    quint32 streamId = 0;
    QByteArray streamKey;
    for (;;) {
        const quint8 id = ic.number<quint8>();
        // The length comes first, then that many bytes. The end mark has a length as well, so it
        // is read before the loop stops, and unknown ids are skipped.
        const QByteArray data = ic.take(ic.number<qint32>());
        if (id == 0)
            break;
        if (id == 1) {
            if (data.size() != 4)
                damaged(QStringLiteral("the inner stream's id has the wrong size"));
            streamId = qFromLittleEndian<quint32>(data.constData());
        } else if (id == 2) {
            streamKey = data;
        } else if (id == 3) {
            if (data.isEmpty())
                damaged(QStringLiteral("an attachment has no flags"));
            // The first byte holds the flags and the rest is the attachment. Order matters,
            // because entries refer to attachments by their place in this list.
            f.binaries.push_back(Attachment{data.mid(1), (data[0] & 1) != 0});
        }
    }
    // The XML starts right where the inner header ends.
    f.document = parseXml(inner.mid(ic.pos()));
    InnerStream stream(streamId, streamKey);
    unprotect(f.document, stream);
    return f;
}

// This format has no HMAC: the key is checked by decrypting and comparing the first bytes with
// those named in the header. Here decryption comes first and the blocks lie inside the plain text,
// the reverse of KDBX 4.
File readKdbx3(const QByteArray& bytes, File f, const std::map<quint8, QByteArray>& fields, qsizetype headerEnd,
               const Key& key)
{
    const auto field = [&](quint8 id) {
        const auto it = fields.find(id);
        if (it == fields.end())
            damaged(QStringLiteral("its header lacks field %1").arg(id));
        return it->second;
    };
    const QByteArray masterSeed = field(MasterSeed);
    const QByteArray rounds = field(TransformRounds);
    if (rounds.size() != 8)
        damaged(QStringLiteral("its key derivation rounds have the wrong size"));
    // The older header has no variant dictionary and knows only AES-KDF, so the settings are put
    // together by hand for the shared transformKey().
    KdfInput kdf;
    kdf.settings.kdf = Kdf::AesKdf;
    kdf.settings.rounds = qFromLittleEndian<quint64>(rounds.constData());
    kdf.seed = field(TransformSeed);
    f.kdf = kdf.settings;
    const QByteArray transformed = transformKey(key, kdf);
    bool ok = false;
    const QByteArray plain = decrypt(f.cipher, sha256(masterSeed + transformed), field(EncryptionIv),
                                     bytes.mid(headerEnd), ok);
    const QByteArray start = field(StreamStartBytes);
    // A wrong key usually breaks the padding already; if it happens to pass, the start bytes
    // differ. Both cases give the same message.
    if (!ok || plain.size() < start.size() || !sameBytes(plain.left(start.size()), start))
        wrongKey();
    Cursor c(plain, QStringLiteral("the contents"));
    c.take(start.size());
    QByteArray joined;
    for (quint32 index = 0;; ++index) {
        // Blocks count up from 0, and the closing empty block carries a number too.
        if (c.number<quint32>() != index)
            damaged(QStringLiteral("block %1 is out of order").arg(index));
        const QByteArray hash = c.take(32);
        const qint32 size = c.number<qint32>();
        if (size < 0)
            damaged(QStringLiteral("block %1 has a negative size").arg(index));
        // The closing block ends the loop before its hash is compared, as there is no data to
        // check.
        if (size == 0)
            break;
        const QByteArray data = c.take(size);
        if (!sameBytes(sha256(data), hash))
            damaged(QStringLiteral("block %1 does not match its check sum").arg(index));
        joined += data;
    }
    f.document = parseXml(payloadXml(joined, f.compressed));
    const QByteArray idBytes = field(InnerRandomStreamId);
    if (idBytes.size() != 4)
        damaged(QStringLiteral("the inner stream's id has the wrong size"));
    InnerStream stream(qFromLittleEndian<quint32>(idBytes.constData()), field(ProtectedStreamKey));
    // Comes before the next two steps: they remove and rewrite nodes, and a protected value
    // removed too early would shift the key stream for the rest.
    unprotect(f.document, stream);
    binariesFromMeta(f);
    timesToKdbx4(f.document);
    return f;
}

} // namespace

// Looks at the open part of the file first, so that files of another kind are refused before any
// time goes into deriving a key.
File readFile(const QByteArray& bytes, const Key& key)
{
    // Two signatures and the version, 4 bytes each.
    if (bytes.size() < 12)
        throw Error(QStringLiteral("This is not a KeePass file (it is too short)."), Error::Kind::BadInput);
    Cursor c(bytes, QStringLiteral("the header"));
    const quint32 sig1 = c.number<quint32>(), sig2 = c.number<quint32>();
    if (sig1 != Signature1)
        throw Error(QStringLiteral("This is not a KeePass file."), Error::Kind::BadInput);
    if (sig2 == Signature2KeePass1 || sig2 == Signature2Pre2)
        throw Error(
            QStringLiteral("This is a KeePass 1 file, which Tresk cannot read; open it in KeePassXC and save it "
                           "as a KeePass 2 database first."),
            Error::Kind::BadInput);
    if (sig2 != Signature2)
        throw Error(QStringLiteral("This is not a KeePass file."), Error::Kind::BadInput);
    const quint32 version = c.number<quint32>();
    File f;
    // The upper half is the major version: 0x00040001 is 4.1 and 0x00030001 is 3.1.
    f.major = quint16(version >> 16);
    f.minor = quint16(version & 0xFFFF);
    if (f.major < 3 || (f.major == 3 && f.minor < 1))
        throw Error(QStringLiteral("The KeePass file is of a format version older than 3.1, which Tresk cannot read; "
                                   "save it again in KeePassXC first."),
                    Error::Kind::BadInput);
    if (f.major > 4)
        throw Error(
            QStringLiteral("The KeePass file is of a newer format (%1.%2) than Tresk knows.").arg(f.major).arg(f.minor),
            Error::Kind::BadInput);
    std::map<quint8, QByteArray> fields;
    for (;;) {
        const quint8 id = c.number<quint8>();
        // Field lengths grew from 2 to 4 bytes with version 4; reading the wrong width would
        // misplace every field after it.
        const qint64 size = f.major >= 4 ? qint64(c.number<quint32>()) : qint64(c.number<quint16>());
        const QByteArray data = c.take(size);
        // The end mark's own data is read before stopping, so c.pos() is now the exact end of the
        // header, which the hash covers and the readers start from.
        if (id == EndOfHeader)
            break;
        fields[id] = data;
    }
    // A damaged KDBX 4 header says so before any of its fields is believed.
    if (f.major >= 4) {
        Cursor hash(bytes, QStringLiteral("the file"));
        hash.take(c.pos());
        if (!sameBytes(sha256(bytes.left(c.pos())), hash.take(32)))
            damaged(QStringLiteral("its header does not match its check sum"));
    }
    const auto cipher = fields.find(CipherId);
    if (cipher == fields.end())
        damaged(QStringLiteral("its header names no cipher"));
    f.cipher = cipherOf(cipher->second);
    // A missing field leaves the default of File in place.
    if (const auto comp = fields.find(CompressionFlags); comp != fields.end()) {
        if (comp->second.size() != 4)
            damaged(QStringLiteral("its compression flag has the wrong size"));
        const quint32 flag = qFromLittleEndian<quint32>(comp->second.constData());
        if (flag > 1)
            damaged(QStringLiteral("its compression is of an unknown kind"));
        f.compressed = flag == 1;
    }
    if (const auto pcd = fields.find(PublicCustomData); pcd != fields.end())
        f.publicCustomData = pcd->second;
    return f.major >= 4 ? readKdbx4(bytes, std::move(f), fields, c.pos(), key)
                        : readKdbx3(bytes, std::move(f), fields, c.pos(), key);
}

// Writes version 4 whatever was read. The order is fixed by what depends on what: the header must
// be complete before it is hashed, and the inner header and XML before they are compressed,
// encrypted and cut into blocks.
QByteArray writeFile(const File& file, const Key& key)
{
    const bool v41 = file.major == 4 && file.minor >= 1;
    // A file read as 4.1 stays 4.1, while one read as 3.1 becomes 4.0.
    const quint32 version = (4u << 16) | (v41 ? file.minor : 0u);
    // Seeds, IV and stream key are drawn anew for each save, so saving the same contents twice
    // gives different keys and a different file.
    const QByteArray masterSeed = randomBytes(32);
    const QByteArray iv = randomBytes(file.cipher == Cipher::ChaCha20 ? 12 : 16);
    KdfInput kdf;
    kdf.settings = file.kdf;
    // 32 bytes suit both kinds: aesKdf() accepts no other length and Argon2 takes it as its salt.
    kdf.seed = randomBytes(32);
    // Must describe exactly what transformKey() is given below, or the file could not be opened
    // again.
    std::vector<std::pair<QByteArray, Variant>> params;
    const KdfSettings& s = file.kdf;
    if (s.kdf == Kdf::AesKdf) {
        params = {{"$UUID", {VBytes, AesKdfUuid}}, {"R", {VUInt64, le<quint64>(s.rounds)}}, {"S", {VBytes, kdf.seed}}};
    } else {
        params = {{"$UUID", {VBytes, s.kdf == Kdf::Argon2d ? Argon2dUuid : Argon2idUuid}},
                  {"S", {VBytes, kdf.seed}},
                  {"P", {VUInt32, le<quint32>(s.parallelism)}},
                  {"M", {VUInt64, le<quint64>(s.memoryBytes)}},
                  {"I", {VUInt64, le<quint64>(s.iterations)}},
                  {"V", {VUInt32, le<quint32>(s.argonVersion)}}};
    }
    QByteArray header = le<quint32>(Signature1) + le<quint32>(Signature2) + le<quint32>(version);
    const auto put = [&](quint8 id, const QByteArray& data) {
        header += le<quint8>(id) + le<quint32>(quint32(data.size())) + data;
    };
    put(CipherId, file.cipher == Cipher::ChaCha20 ? ChaChaUuid : AesUuid);
    put(CompressionFlags, le<quint32>(file.compressed ? 1 : 0));
    put(MasterSeed, masterSeed);
    put(EncryptionIv, iv);
    put(KdfParameters, writeVariants(params));
    if (!file.publicCustomData.isEmpty())
        put(PublicCustomData, file.publicCustomData);
    // Last, because the reader stops at this field; nothing may be put into the header after it.
    put(EndOfHeader, QByteArrayLiteral("\r\n\r\n"));

    const QByteArray transformed = transformKey(key, kdf);
    const QByteArray hmacBase = sha512(masterSeed + transformed + '\x01');
    // Hash and HMAC stand between header and blocks and are not part of what they cover.
    QByteArray out = header + sha256(header) + hmacSha256(blockKey(hmacBase, ~quint64(0)), header);

    const QByteArray streamKey = randomBytes(64);
    QByteArray inner = le<quint8>(1) + le<qint32>(4) + le<quint32>(InnerStream::ChaCha20);
    inner += le<quint8>(2) + le<qint32>(qint32(streamKey.size())) + streamKey;
    // Written in pool order, which the references in the XML count on. The length includes the
    // flag byte: 10 bytes of data are announced as 11.
    for (const Attachment& a : file.binaries)
        inner += le<quint8>(3) + le<qint32>(qint32(a.data.size() + 1)) + char(a.protectedInMemory ? 1 : 0) + a.data;
    inner += le<quint8>(0) + le<qint32>(0);
    // protect() overwrites the texts, so it works on a copy and the caller's document stays
    // readable.
    Node doc = file.document;
    InnerStream stream(InnerStream::ChaCha20, streamKey);
    protect(doc, stream);
    inner += writeXml(doc);
    // The inner header is compressed together with the XML, as payloadXml() expects.
    if (file.compressed)
        inner = gzip(inner);
    const QByteArray encKey = sha256(masterSeed + transformed);
    const QByteArray cipherText = file.cipher == Cipher::ChaCha20 ? chacha20(encKey, iv, inner)
                                                                  : aesCbcEncrypt(encKey, iv, inner);

    constexpr qsizetype BlockSize = 1 << 20;
    quint64 index = 0;
    // 2.5 MiB give blocks of 1, 1 and 0.5 MiB and then an empty one. Past the end mid() returns
    // nothing, so a length of exactly 2 MiB also gets its empty block.
    for (qsizetype at = 0;; at += BlockSize, ++index) {
        const QByteArray data = cipherText.mid(at, BlockSize);
        const QByteArray sizeBytes = le<qint32>(qint32(data.size()));
        out += hmacSha256(blockKey(hmacBase, index), le<quint64>(index) + sizeBytes + data) + sizeBytes + data;
        // Tested after writing, because the empty block with its own code is the end mark that
        // readKdbx4() waits for.
        if (data.isEmpty())
            break;
    }
    return out;
}

} // namespace kdbx
