// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings.h"

#include "core/error.h"
#include "filesystem.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store {

using core::Error;

namespace {

constexpr int SaltBytes = crypto_pwhash_SALTBYTES;                       // 16
constexpr int NonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; // 24
// A hostile settings file must not make an unlock take hours or all the memory.
constexpr quint64 MaxOpsLimit = 32;
// 4 GiB, in bytes as crypto_pwhash counts memory.
constexpr quint64 MaxMemLimit = quint64(4) << 30;
constexpr int MaxCiphertext = 8192;

// Never returns, so callers can use the value they have just checked without an else branch.
[[noreturn]] void damaged(const QString& path, const QString& why)
{
    throw Error(QStringLiteral("The settings file \"%1\" is damaged or not a Tresk settings file: %2.")
                    .arg(QDir::toNativeSeparators(path), why),
                Error::Kind::Corrupt);
}

// Decodes strictly: one character outside the base64 alphabet refuses the file instead of being
// skipped. An empty string still decodes, to no bytes, so callers must check the length
// themselves.
QByteArray decode(const QJsonObject& obj, const char* key, const QString& path, const QString& where)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    if (!v.isString())
        damaged(path, QStringLiteral("%1 has no \"%2\"").arg(where, QLatin1String(key)));
    auto res = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!res)
        damaged(path, QStringLiteral("\"%2\" in %1 is not valid base64").arg(where, QLatin1String(key)));
    return *res;
}

quint64 integer(const QJsonObject& obj, const char* key, const QString& path)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    const double d = v.toDouble(-1);
    // JSON numbers arrive as doubles. The upper bound lies just below 2^53 (about 9.007e15), so
    // each whole number let through is exact and the cast loses nothing. 3.5 fails the floor test,
    // and "3" in quotes fails isDouble.
    if (!v.isDouble() || d < 0 || d != std::floor(d) || d > 9.0e15)
        damaged(path, QStringLiteral("\"kdf\" has no whole number \"%1\"").arg(QLatin1String(key)));
    return static_cast<quint64>(d);
}

// Checks only the shape of a slot. Whether its ciphertext is genuine shows when unlock tries to
// open it with a derived key.
Slot readSlot(const QJsonObject& root, const char* name, const QString& path)
{
    const QJsonValue v = root.value(QLatin1String(name));
    if (!v.isObject())
        damaged(path, QStringLiteral("the \"%1\" entry is missing").arg(QLatin1String(name)));
    const QString where = QStringLiteral("\"%1\"").arg(QLatin1String(name));
    Slot s;
    s.nonce = decode(v.toObject(), "nonce", path, where);
    s.ciphertext = decode(v.toObject(), "ciphertext", path, where);
    if (s.nonce.size() != NonceBytes)
        damaged(path, QStringLiteral("the nonce of %1 has the wrong length").arg(where));
    // The ciphertext includes the 16-byte authentication tag, so 17 bytes is the shortest that
    // carries any content.
    if (s.ciphertext.size() <= int(crypto_aead_xchacha20poly1305_ietf_ABYTES) || s.ciphertext.size() > MaxCiphertext)
        damaged(path, QStringLiteral("the ciphertext of %1 has the wrong length").arg(where));
    return s;
}

// The inverse of readSlot: the key names and the base64 form must stay the same in both, or saved
// files no longer load.
QJsonObject slotJson(const Slot& s)
{
    return QJsonObject{{QStringLiteral("nonce"), QString::fromLatin1(s.nonce.toBase64())},
                       {QStringLiteral("ciphertext"), QString::fromLatin1(s.ciphertext.toBase64())}};
}

} // namespace

QString Settings::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/tresk/tresk.json");
}

QString Settings::defaultDatabasePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/tresk/Tresk.db");
}

// An empty name means the default place, an absolute one stands as it is, and a relative one
// counts from the settings file's directory, not the working directory. With settings in
// /home/u/vault/tresk.json, "../data/Tresk.db" becomes /home/u/data/Tresk.db.
QString Settings::resolvedDatabaseFile(const QString& settingsPath) const
{
    if (databaseFile.isEmpty())
        return QDir::cleanPath(defaultDatabasePath());
    if (QDir::isAbsolutePath(databaseFile))
        return QDir::cleanPath(databaseFile);
    return QDir::cleanPath(QFileInfo(settingsPath).absoluteDir().filePath(databaseFile));
}

// Reads and validates the whole file before returning, so a caller gets complete settings or an
// exception. No secret is needed here: the slots stay encrypted until unlock.
Settings Settings::load(const QString& path)
{
    const QString shown = QDir::toNativeSeparators(path);
    QFile f(path);
    if (!f.exists())
        throw Error(QStringLiteral("The settings file \"%1\" does not exist.").arg(shown), Error::Kind::NotFound);
    if (!f.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("The settings file \"%1\" cannot be read: %2.").arg(shown, f.errorString()));
    // A real settings file is well under a kilobyte; anything huge is not ours.
    if (f.size() > 1 << 20)
        damaged(path, QStringLiteral("it is far too large"));
    const QByteArray bytes = f.readAll();
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        damaged(path, QStringLiteral("it is not valid JSON"));
    const QJsonObject root = doc.object();

    const QJsonValue format = root.value(QLatin1String("format"));
    if (!format.isDouble())
        damaged(path, QStringLiteral("it has no \"format\""));
    // Compared as a double so that a format such as 1.5 is refused rather than cut down to a whole
    // number.
    if (format.toDouble() != Format)
        throw Error(QStringLiteral("The settings file \"%1\" has format %2, which this version of Tresk does not know.")
                        .arg(shown, QString::number(format.toDouble())),
                    Error::Kind::Corrupt);

    Settings s;
    // Left out, it is the default place on each device, which lets one settings file serve all.
    if (root.contains(QLatin1String("DatabaseFile"))) {
        const QJsonValue db = root.value(QLatin1String("DatabaseFile"));
        if (!db.isString() || db.toString().isEmpty())
            damaged(path, QStringLiteral("its \"DatabaseFile\" is not a file name"));
        s.databaseFile = db.toString();
    }
    if (s.databaseFile.contains(QChar(0)))
        damaged(path, QStringLiteral("\"DatabaseFile\" is not a valid path"));

    const QJsonValue kdfv = root.value(QLatin1String("kdf"));
    if (!kdfv.isObject())
        damaged(path, QStringLiteral("it has no \"kdf\""));
    const QJsonObject kdf = kdfv.toObject();
    if (kdf.value(QLatin1String("algorithm")).toString() != QLatin1String("argon2id13"))
        damaged(path, QStringLiteral("the key derivation is not \"argon2id13\""));
    s.kdf.opslimit = integer(kdf, "opslimit", path);
    s.kdf.memlimit = integer(kdf, "memlimit", path);
    // Both limits are checked here because unlock hands them to the key derivation, which spends
    // that much time and memory before any slot can prove the answer right or wrong.
    if (s.kdf.opslimit < crypto_pwhash_OPSLIMIT_MIN || s.kdf.opslimit > MaxOpsLimit)
        damaged(path, QStringLiteral("\"opslimit\" is out of range"));
    if (s.kdf.memlimit < crypto_pwhash_MEMLIMIT_MIN || s.kdf.memlimit > MaxMemLimit)
        damaged(path, QStringLiteral("\"memlimit\" is out of range"));
    s.kdf.salt = decode(kdf, "salt", path, QStringLiteral("\"kdf\""));
    if (s.kdf.salt.size() != SaltBytes)
        damaged(path, QStringLiteral("the salt has the wrong length"));

    // Both slots must be present and well formed, even though an unlock needs to open just one.
    s.programSlot = readSlot(root, ProgramSlotName, path);
    s.secretSlot = readSlot(root, SecretSlotName, path);

    if (root.contains(QLatin1String("Preferences"))) {
        const QJsonValue prefs = root.value(QLatin1String("Preferences"));
        if (!prefs.isObject())
            damaged(path, QStringLiteral("\"Preferences\" is not an object"));
        s.preferences = Preferences::fromJson(prefs.toObject(), path);
    }
    return s;
}

// Writes what load reads back, creating the directory first. With overwrite false an existing file
// is left alone and the call throws.
void Settings::save(const QString& path, bool overwrite) const
{
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    makePrivateDir(info.absolutePath());
    if (!overwrite && info.exists())
        throw Error(QStringLiteral("The settings file \"%1\" already exists; Tresk does not overwrite it.").arg(shown),
                    Error::Kind::BadInput);

    // The limits go out as doubles, the number type of JSON. Values within load's ranges are
    // exact: the highest memlimit is 2^32.
    const QJsonObject kdfj{{QStringLiteral("algorithm"), QStringLiteral("argon2id13")},
                           {QStringLiteral("opslimit"), double(kdf.opslimit)},
                           {QStringLiteral("memlimit"), double(kdf.memlimit)},
                           {QStringLiteral("salt"), QString::fromLatin1(kdf.salt.toBase64())}};
    QJsonObject root{{QStringLiteral("format"), Format},
                     {QStringLiteral("kdf"), kdfj},
                     {QLatin1String(ProgramSlotName), slotJson(programSlot)},
                     {QLatin1String(SecretSlotName), slotJson(secretSlot)}};
    // Left out when empty, since load refuses an empty DatabaseFile but takes a missing one as the
    // default place.
    if (!databaseFile.isEmpty())
        root.insert(QStringLiteral("DatabaseFile"), databaseFile);
    if (preferences.inFile())
        root.insert(QStringLiteral("Preferences"), preferences.toJson());

    // Through the one seam every settings write takes, so that a power cut at any step leaves
    // the old file or the new one.
    if (const int err = writeFileAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Indented)))
        throw Error(QStringLiteral("The settings file \"%1\" could not be written: %2.")
                        .arg(shown, QString::fromLocal8Bit(strerror(err))),
                    Error::Kind::ReadOnly);
}

// Derives one key from the answer and tries it on the program slot, then on the secret slot. When
// neither opens nothing is thrown: the result comes back with no access, connection or sheet set
// here, so the caller has to check it.
Unlocked Settings::unlock(const QString& answer, const QString& settingsPath) const
{
    // Both slots share one salt and one set of limits, so the slow derivation runs once however
    // many slots are tried.
    const core::SecureBytes key = deriveKey(answer, kdf);
    Unlocked out;
    auto parse = [](const core::SecureBytes& plain) {
        // Borrows the decrypted bytes instead of copying them out of guarded memory, so the array
        // must not outlive `plain`; it ends with this call.
        QByteArray json = QByteArray::fromRawData(reinterpret_cast<const char*>(plain.data()), int(plain.size()));
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        // The slot has already opened by now, so a failure here means bad content, not a wrong
        // answer.
        if (!doc.isObject())
            throw Error(QStringLiteral("The passwords held in the settings file are damaged."), Error::Kind::Corrupt);
        return doc.object();
    };
    // Shared by both branches, so either kind of answer gives the same database path, keys and
    // history limit.
    auto connection = [&](const QJsonObject& o) {
        ConnectionSettings c;
        c.databaseFile = resolvedDatabaseFile(settingsPath);
        c.namedIn = QDir::cleanPath(QFileInfo(settingsPath).absoluteFilePath());
        c.key = std::make_shared<const core::SecureBytes>(
            keyFromHex(o.value(QLatin1String("DatabasePassword")).toString()));
        c.historyMaxVersions = preferences.historyMaxVersions();
        // A missing list reads as an empty array, which leaves previousKeys without additions. The
        // order of the file is kept.
        for (const QJsonValue& older : o.value(QLatin1String("PreviousDatabasePasswords")).toArray())
            c.previousKeys.push_back(std::make_shared<const core::SecureBytes>(keyFromHex(older.toString())));
        return c;
    };
    if (auto plain = openSlot(ProgramSlotName, programSlot, key)) {
        out.access = Unlocked::Access::Program;
        out.connection = connection(parse(*plain));
    } else if (auto plain2 = openSlot(SecretSlotName, secretSlot, key)) {
        const QJsonObject o = parse(*plain2);
        out.access = Unlocked::Access::SecretSheet;
        out.connection = connection(o);
        // Filled only when the secret slot opened; the program slot yields a connection and no
        // sheet. These are plain QStrings, outside guarded memory.
        out.sheet = SheetPasswords{o.value(QLatin1String("DatabasePassword")).toString(),
                                   o.value(QLatin1String(ProgramSlotName)).toString(),
                                   o.value(QLatin1String(SecretSlotName)).toString()};
    }
    return out;
}

} // namespace store
