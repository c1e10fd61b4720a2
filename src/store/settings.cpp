#include "settings.h"

#include "database.h"
#include "error.h"
#include "filesystem.h"

#include <QDir>
#include <QFileInfo>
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

namespace {

constexpr int SaltBytes = crypto_pwhash_SALTBYTES; // 16
constexpr int NonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; // 24
constexpr int KeyBytes = 32;
// A hostile settings file must not make an unlock take hours or all the memory.
constexpr quint64 MaxOpsLimit = 32;
constexpr quint64 MaxMemLimit = quint64(4) << 30;
constexpr int MaxCiphertext = 8192;

[[noreturn]] void damaged(const QString& path, const QString& why)
{
    throw Error(QStringLiteral("The settings file \"%1\" is damaged or not a Tresk settings file: %2.")
                    .arg(QDir::toNativeSeparators(path), why),
                Error::Kind::Corrupt);
}

QByteArray decode(const QJsonObject& obj, const char* key, const QString& path, const QString& where)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    if (!v.isString())
        damaged(path, QStringLiteral("%1 has no \"%2\"").arg(where, QLatin1String(key)));
    auto res = QByteArray::fromBase64Encoding(v.toString().toLatin1(),
                                              QByteArray::AbortOnBase64DecodingErrors);
    if (!res)
        damaged(path, QStringLiteral("\"%2\" in %1 is not valid base64").arg(where, QLatin1String(key)));
    return *res;
}

quint64 integer(const QJsonObject& obj, const char* key, const QString& path)
{
    const QJsonValue v = obj.value(QLatin1String(key));
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d < 0 || d != std::floor(d) || d > 9.0e15)
        damaged(path, QStringLiteral("\"kdf\" has no whole number \"%1\"").arg(QLatin1String(key)));
    return static_cast<quint64>(d);
}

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
    if (s.ciphertext.size() <= int(crypto_aead_xchacha20poly1305_ietf_ABYTES) || s.ciphertext.size() > MaxCiphertext)
        damaged(path, QStringLiteral("the ciphertext of %1 has the wrong length").arg(where));
    return s;
}

QJsonObject slotJson(const Slot& s)
{
    return QJsonObject{{QStringLiteral("nonce"), QString::fromLatin1(s.nonce.toBase64())},
                       {QStringLiteral("ciphertext"), QString::fromLatin1(s.ciphertext.toBase64())}};
}

QByteArray associatedData(const char* name)
{
    return QByteArray("tresk-slot-1:") + name;
}

// Parses the hex DatabasePassword out of a slot's JSON plaintext into guarded memory.
SecureBytes keyFromHex(const QString& hex)
{
    SecureBytes key(KeyBytes);
    const QByteArray latin = hex.toLatin1();
    size_t len = 0;
    if (latin.size() != KeyBytes * 2
        || sodium_hex2bin(key.data(), KeyBytes, latin.constData(), size_t(latin.size()), nullptr, &len, nullptr) != 0
        || len != KeyBytes)
        throw Error(QStringLiteral("The database password held in the settings file is damaged."), Error::Kind::Corrupt);
    return key;
}

QByteArray toJson(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The folders on the way to dir that do not exist yet, so that a failed set-up can take away
// what it made and nothing else.
QStringList missingFolders(const QString& dir)
{
    QStringList out;
    QString d = QDir::cleanPath(QDir(dir).absolutePath());
    while (!QFileInfo::exists(d)) {
        out << d;
        const QString parent = QFileInfo(d).absolutePath();
        if (parent == d)
            break;
        d = parent;
    }
    return out;
}

void removeEmptyFolders(QStringList folders)
{
    // Deepest first; rmdir leaves a folder that something else has put a file into.
    std::sort(folders.begin(), folders.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& f : folders)
        QDir().rmdir(f);
}

} // namespace

KdfParams KdfParams::moderate()
{
    return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE, {}};
}

KdfParams KdfParams::minimum()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN, {}};
}

QString Settings::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/tresk/tresk.json");
}

QString Settings::defaultDatabasePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/tresk/Tresk.db");
}

QString Settings::resolvedDatabaseFile(const QString& settingsPath) const
{
    if (QDir::isAbsolutePath(databaseFile))
        return QDir::cleanPath(databaseFile);
    return QDir::cleanPath(QFileInfo(settingsPath).absoluteDir().filePath(databaseFile));
}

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
    if (format.toDouble() != Format)
        throw Error(QStringLiteral("The settings file \"%1\" has format %2, which this version of Tresk does not know.")
                        .arg(shown, QString::number(format.toDouble())),
                    Error::Kind::Corrupt);

    Settings s;
    const QJsonValue db = root.value(QLatin1String("DatabaseFile"));
    if (!db.isString() || db.toString().isEmpty())
        damaged(path, QStringLiteral("it has no \"DatabaseFile\""));
    s.databaseFile = db.toString();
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
    if (s.kdf.opslimit < crypto_pwhash_OPSLIMIT_MIN || s.kdf.opslimit > MaxOpsLimit)
        damaged(path, QStringLiteral("\"opslimit\" is out of range"));
    if (s.kdf.memlimit < crypto_pwhash_MEMLIMIT_MIN || s.kdf.memlimit > MaxMemLimit)
        damaged(path, QStringLiteral("\"memlimit\" is out of range"));
    s.kdf.salt = decode(kdf, "salt", path, QStringLiteral("\"kdf\""));
    if (s.kdf.salt.size() != SaltBytes)
        damaged(path, QStringLiteral("the salt has the wrong length"));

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

void Settings::save(const QString& path, bool overwrite) const
{
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    makePrivateDir(info.absolutePath());
    if (!overwrite && info.exists())
        throw Error(QStringLiteral("The settings file \"%1\" already exists; Tresk does not overwrite it.").arg(shown),
                    Error::Kind::BadInput);

    const QJsonObject kdfj{{QStringLiteral("algorithm"), QStringLiteral("argon2id13")},
                           {QStringLiteral("opslimit"), double(kdf.opslimit)},
                           {QStringLiteral("memlimit"), double(kdf.memlimit)},
                           {QStringLiteral("salt"), QString::fromLatin1(kdf.salt.toBase64())}};
    QJsonObject root{{QStringLiteral("format"), Format},
                           {QStringLiteral("DatabaseFile"), databaseFile},
                           {QStringLiteral("kdf"), kdfj},
                           {QLatin1String(ProgramSlotName), slotJson(programSlot)},
                           {QLatin1String(SecretSlotName), slotJson(secretSlot)}};
    if (preferences.inFile())
        root.insert(QStringLiteral("Preferences"), preferences.toJson());

    // Through the one seam every settings write takes, so that a power cut at any step leaves
    // the old file or the new one.
    if (const int err = writeFileAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Indented)))
        throw Error(QStringLiteral("The settings file \"%1\" could not be written: %2.")
                        .arg(shown, QString::fromLocal8Bit(strerror(err))),
                    Error::Kind::ReadOnly);
}

SecureBytes deriveKey(const QString& answer, const KdfParams& kdf)
{
    initCrypto();
    QByteArray utf8 = answer.toUtf8();
    SecureBytes key(KeyBytes);
    const int rc = crypto_pwhash(key.data(), KeyBytes, utf8.constData(), quint64(utf8.size()),
                                 reinterpret_cast<const unsigned char*>(kdf.salt.constData()),
                                 kdf.opslimit, size_t(kdf.memlimit), crypto_pwhash_ALG_ARGON2ID13);
    wipe(utf8);
    if (rc != 0)
        throw Error(QStringLiteral("There is not enough memory to check the password."));
    return key;
}

Slot sealSlot(const char* name, const QByteArray& plaintext, const SecureBytes& key)
{
    initCrypto();
    Slot s;
    s.nonce.resize(NonceBytes);
    randombytes_buf(s.nonce.data(), NonceBytes);
    s.ciphertext.resize(plaintext.size() + int(crypto_aead_xchacha20poly1305_ietf_ABYTES));
    const QByteArray ad = associatedData(name);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(s.ciphertext.data()), &clen,
        reinterpret_cast<const unsigned char*>(plaintext.constData()), quint64(plaintext.size()),
        reinterpret_cast<const unsigned char*>(ad.constData()), quint64(ad.size()), nullptr,
        reinterpret_cast<const unsigned char*>(s.nonce.constData()), key.data());
    s.ciphertext.resize(int(clen));
    return s;
}

std::optional<SecureBytes> openSlot(const char* name, const Slot& slot, const SecureBytes& key)
{
    initCrypto();
    if (slot.nonce.size() != NonceBytes || slot.ciphertext.size() < int(crypto_aead_xchacha20poly1305_ietf_ABYTES))
        return std::nullopt;
    SecureBytes plain(size_t(slot.ciphertext.size()) - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    const QByteArray ad = associatedData(name);
    unsigned long long plen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &plen, nullptr,
            reinterpret_cast<const unsigned char*>(slot.ciphertext.constData()), quint64(slot.ciphertext.size()),
            reinterpret_cast<const unsigned char*>(ad.constData()), quint64(ad.size()),
            reinterpret_cast<const unsigned char*>(slot.nonce.constData()), key.data())
        != 0)
        return std::nullopt;
    return plain;
}

Unlocked Settings::unlock(const QString& answer, const QString& settingsPath) const
{
    const SecureBytes key = deriveKey(answer, kdf);
    Unlocked out;
    auto parse = [](const SecureBytes& plain) {
        QByteArray json = QByteArray::fromRawData(reinterpret_cast<const char*>(plain.data()), int(plain.size()));
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        if (!doc.isObject())
            throw Error(QStringLiteral("The passwords held in the settings file are damaged."), Error::Kind::Corrupt);
        return doc.object();
    };
    auto connection = [&](const QJsonObject& o) {
        ConnectionSettings c;
        c.databaseFile = resolvedDatabaseFile(settingsPath);
        c.key = std::make_shared<const SecureBytes>(keyFromHex(o.value(QLatin1String("DatabasePassword")).toString()));
        c.historyMaxVersions = preferences.historyMaxVersions();
        return c;
    };
    if (auto plain = openSlot(ProgramSlotName, programSlot, key)) {
        out.access = Unlocked::Access::Program;
        out.connection = connection(parse(*plain));
    } else if (auto plain2 = openSlot(SecretSlotName, secretSlot, key)) {
        const QJsonObject o = parse(*plain2);
        out.access = Unlocked::Access::SecretSheet;
        out.connection = connection(o);
        out.sheet = SheetPasswords{o.value(QLatin1String("DatabasePassword")).toString(),
                                   o.value(QLatin1String(ProgramSlotName)).toString(),
                                   o.value(QLatin1String(SecretSlotName)).toString()};
    }
    return out;
}

namespace {

// Whether the settings' key, as `answer` unlocks it, opens the database: nothing when the answer
// opens neither slot, false when the database refuses the key.
std::optional<bool> keyOpens(const Settings& s, const QString& settingsPath, const QString& answer)
{
    const Unlocked u = s.unlock(answer, settingsPath);
    if (!u.connection)
        return std::nullopt;
    try {
        Database::open(*u.connection);
        return true;
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::WrongKey)
            return false;
        throw;
    }
}

} // namespace

std::optional<QString> settleInterruptedChange(const QString& settingsPath, const QString& answer)
{
    const QString pending = pendingSettingsPath(settingsPath);
    if (!QFileInfo::exists(pending))
        return std::nullopt;
    auto tryLoad = [](const QString& path) -> std::optional<Settings> {
        try {
            return Settings::load(path);
        } catch (const Error&) {
            return std::nullopt;
        }
    };
    const std::optional<Settings> current = tryLoad(settingsPath);
    const std::optional<Settings> staged = tryLoad(pending);
    FileSystem& fs = FileSystem::current();
    const QString dir = QFileInfo(settingsPath).absolutePath();
    const QString name = QFileInfo(settingsPath).fileName();
    const QString stagedName = QFileInfo(pending).fileName();

    auto undo = [&]() -> QString {
        if (const int err = fs.remove(pending))
            throw Error(QStringLiteral("An interrupted password change left \"%1\", which could not be removed: %2.")
                            .arg(QDir::toNativeSeparators(pending), QString::fromLocal8Bit(strerror(err))),
                        Error::Kind::ReadOnly);
        fs.syncFolder(dir);
        return QStringLiteral("An interrupted password change was undone: the database still had its old key, so "
                              "\"%1\" was removed and the earlier passwords stay.")
            .arg(stagedName);
    };
    auto finish = [&]() -> QString {
        if (const int err = fs.rename(pending, settingsPath))
            throw Error(QStringLiteral("An interrupted password change left \"%1\", which opens the database, but it "
                                       "could not be renamed to \"%2\": %3.")
                            .arg(QDir::toNativeSeparators(pending), QDir::toNativeSeparators(settingsPath),
                                 QString::fromLocal8Bit(strerror(err))),
                        Error::Kind::ReadOnly);
        fs.syncFolder(dir);
        return QStringLiteral("An interrupted password change was finished: the database already had its new key, "
                              "so \"%1\" became \"%2\" and the new passwords apply.")
            .arg(stagedName, name);
    };

    // The staged file is written whole before the database's key changes, and the key changes in
    // one transaction: the database opens with exactly one of the two keys. So a key the database
    // refuses proves the other file right, even when the answer opens only one of them.
    const std::optional<bool> currentOpens = current ? keyOpens(*current, settingsPath, answer) : std::nullopt;
    if (currentOpens == true)
        return undo();
    const std::optional<bool> stagedOpens = staged ? keyOpens(*staged, settingsPath, answer) : std::nullopt;
    if (stagedOpens == true)
        return finish();
    if (currentOpens == false && stagedOpens == false)
        return std::nullopt; // neither key: the trouble is elsewhere, and both files stay
    if (currentOpens == false && staged)
        return finish();
    if (stagedOpens == false && current)
        return undo();
    return std::nullopt;
}

void makePrivateDir(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(clean).isDir())
        return;
    const QString parent = QFileInfo(clean).absolutePath();
    if (parent != clean)
        makePrivateDir(parent);
    const QByteArray native = QFile::encodeName(clean);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw Error(QStringLiteral("The folder \"%1\" could not be created: %2.")
                        .arg(QDir::toNativeSeparators(clean), QString::fromLocal8Bit(strerror(errno))),
                    Error::Kind::ReadOnly);
    ::chmod(native.constData(), 0700); // mkdir's mode is masked by the umask
}

void syncDir(const QString& path)
{
    // Some file systems cannot sync a folder; the rename itself has happened either way.
    FileSystem::current().syncFolder(path);
}

void createVault(const QString& settingsPath, const QString& databasePath, const QString& programPassword,
                 const QString& secretSheetPassword, const KdfParams& kdfIn)
{
    if (programPassword.isEmpty() || secretSheetPassword.isEmpty())
        throw Error(QStringLiteral("A password may not be empty."), Error::Kind::BadInput);
    if (programPassword == secretSheetPassword)
        throw Error(QStringLiteral("The program password and the recovery password must differ."),
                    Error::Kind::BadInput);
    const QString dbPath = QDir::cleanPath(QFileInfo(databasePath).absoluteFilePath());
    if (QFileInfo::exists(settingsPath))
        throw Error(QStringLiteral("The settings file \"%1\" already exists; Tresk does not overwrite it.")
                        .arg(QDir::toNativeSeparators(settingsPath)),
                    Error::Kind::BadInput);
    if (QFileInfo::exists(dbPath))
        throw Error(QStringLiteral("The database \"%1\" already exists; Tresk does not overwrite it.")
                        .arg(QDir::toNativeSeparators(dbPath)),
                    Error::Kind::BadInput);

    initCrypto();
    SecureBytes dbKey(KeyBytes);
    randombytes_buf(dbKey.data(), KeyBytes);
    QString hex = hexUpper(dbKey);

    KdfParams kdf = kdfIn;
    kdf.salt.resize(SaltBytes);
    randombytes_buf(kdf.salt.data(), SaltBytes);

    ConnectionSettings conn;
    conn.databaseFile = dbPath;
    conn.key = std::make_shared<const SecureBytes>(std::move(dbKey));

    const QStringList newFolders = missingFolders(QFileInfo(dbPath).absolutePath())
                                   + missingFolders(QFileInfo(settingsPath).absolutePath());
    bool madeDatabase = false;
    try {
        makePrivateDir(QFileInfo(dbPath).absolutePath());
        Database::create(conn);
        madeDatabase = true;

        Settings s;
        s.databaseFile = dbPath;
        s.kdf = kdf;
        QByteArray programPlain = toJson(QJsonObject{{QStringLiteral("DatabasePassword"), hex}});
        QByteArray secretPlain = toJson(QJsonObject{{QStringLiteral("DatabasePassword"), hex},
                                                    {QLatin1String(ProgramSlotName), programPassword},
                                                    {QLatin1String(SecretSlotName), secretSheetPassword}});
        {
            const SecureBytes programKey = deriveKey(programPassword, kdf);
            s.programSlot = sealSlot(ProgramSlotName, programPlain, programKey);
        }
        {
            const SecureBytes secretKey = deriveKey(secretSheetPassword, kdf);
            s.secretSlot = sealSlot(SecretSlotName, secretPlain, secretKey);
        }
        wipe(programPlain);
        wipe(secretPlain);
        wipe(hex);
        s.save(settingsPath);
    } catch (...) {
        wipe(hex);
        if (madeDatabase) {
            QFile::remove(dbPath);
            QFile::remove(dbPath + QStringLiteral("-journal"));
        }
        removeEmptyFolders(newFolders);
        throw;
    }
}

} // namespace store
