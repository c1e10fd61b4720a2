// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file, the key slots and the making of a new vault.

#include "storetest.h"
#include "testvault.h"

#include "store/database.h"
#include "store/recordset.h"
#include "store/settings.h"
#include "store/vault.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

#include <sys/stat.h>

using namespace storetest;
using core::Error;
using store::Unlocked;
using testing_support::ProgramPassword;
using testing_support::SecretPassword;
using testing_support::TestVault;

// Checks that a new vault's settings file holds its values, seals its keys and is refused when
// damaged. Tests start from a fresh temporary vault or folder, change the JSON or the bytes on
// disk, and read the outcome back through Settings::load, unlock or createVault. A wrong password
// is an ordinary result with no access, while a broken file is a thrown error, and the tests keep
// the two apart. The helpers edit copies of the JSON, so one good file can feed many broken
// variants. The metatype lets an error kind travel as a column of test data.
Q_DECLARE_METATYPE(core::Error::Kind)

namespace {

// Gives the permission bits including setuid, setgid and sticky, or -1 when the path cannot be
// examined. No real mode is negative, so a missing file fails a comparison instead of passing by
// chance.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Every file and folder below dir, relative to it.
QStringList tree(const QString& dir)
{
    QStringList out;
    // Hidden and System are needed to see dot files and broken links, which a leftover temporary
    // file could be.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    // QDirIterator promises no order, so the list is sorted to make two snapshots comparable with
    // a plain equality.
    out.sort();
    return out;
}

// Takes the object by value, so the caller's copy stays as it was. An Undefined value removes the
// key, which is how the tests express a field that is absent.
QJsonObject withField(QJsonObject o, const QString& key, const QJsonValue& v)
{
    if (v.isUndefined())
        o.remove(key);
    else
        o.insert(key, v);
    return o;
}

// Sets (or with Undefined removes) root[outer][inner].
QJsonObject withInner(const QJsonObject& root, const QString& outer, const QString& inner, const QJsonValue& v)
{
    // If outer is absent, toObject() gives an empty object and the result gains a new one:
    // withInner(good, "Preferences", "GeneratorLength", 2.5) adds Preferences with that single
    // entry.
    return withField(root, outer, withField(root.value(outer).toObject(), inner, v));
}

QString b64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// Changes the lowest bit of one byte and keeps the length, so size checks still pass and only
// authentication can notice. The index must lie within the array; the caller turns negative
// positions into real ones first.
QByteArray flipped(QByteArray bytes, int at)
{
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a function ending in _data before
// its namesake, which then runs once for each row. A failing QVERIFY or QCOMPARE returns from the
// function, so process-wide state must be put back before such a check.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void fileRoundTripsAndHoldsNoSecret();
    void loadRefuses_data();
    void loadRefuses();
    void loadRefusesFolderAndMissingFile();
    void preferencesKeepTheirPlaceAndTheSlots();
    void relativeDatabaseFileResolvesAgainstSettingsFolder();
    void databaseFileLeftOutIsTheDefaultPlace();

    void programPasswordOpensDatabaseOnly();
    void secretPasswordRevealsAllThree();
    void wrongAnswers_data();
    void wrongAnswers();
    void tamperedFile_data();
    void tamperedFile();
    void damagedSlotPlaintextIsAnError_data();
    void damagedSlotPlaintextIsAnError();

    void createRefuses_data();
    void createRefuses();
    void createFailingLateLeavesNothing();
    void createIsPrivateWhateverTheUmask_data();
    void createIsPrivateWhateverTheUmask();
    void stockShellOpensDatabase();
};

void TestSettings::fileRoundTripsAndHoldsNoSecret()
{
    TestVault vault;
    const store::Settings s = vault.settings();
    QCOMPARE(s.databaseFile, vault.databasePath());
    QCOMPARE(s.kdf.salt.size(), 16);
    // The test vault uses the cheapest Argon2 cost that libsodium accepts, which keeps the many
    // key derivations here quick.
    QCOMPARE(s.kdf.opslimit, quint64(crypto_pwhash_OPSLIMIT_MIN));
    QCOMPARE(s.kdf.memlimit, quint64(crypto_pwhash_MEMLIMIT_MIN));
    QCOMPARE(s.programSlot.nonce.size(), 24);
    QCOMPARE(s.secretSlot.nonce.size(), 24);
    QVERIFY(s.programSlot.nonce != s.secretSlot.nonce);

    // The file layout other tools may rely on.
    const QJsonObject root = readJson(vault.settingsPath());
    // QJsonObject gives its keys sorted, capitals before small letters, so the expected list is in
    // that order and not in the order of writing. An exact match also shows that no Preferences
    // object is written by default.
    QCOMPARE(QStringList(root.keys()),
             (QStringList{"DatabaseFile", "ProgramPassword", "SecretSheetPassword", "format", "kdf"}));
    QCOMPARE(root.value("format").toInt(), 1);
    QCOMPARE(root.value("kdf").toObject().value("algorithm").toString(), QStringLiteral("argon2id13"));
    QCOMPARE(root.value("ProgramPassword").toObject().keys(), (QStringList{"ciphertext", "nonce"}));

    // Saved elsewhere and read back, nothing changes.
    QTemporaryDir other;
    // The folder "sub" does not exist yet, so save() has to make it.
    const QString copy = other.filePath("sub/tresk.json");
    s.save(copy);
    const store::Settings back = store::Settings::load(copy);
    QCOMPARE(back.databaseFile, s.databaseFile);
    QCOMPARE(back.kdf.opslimit, s.kdf.opslimit);
    QCOMPARE(back.kdf.memlimit, s.kdf.memlimit);
    QCOMPARE(back.kdf.salt, s.kdf.salt);
    QCOMPARE(back.programSlot.nonce, s.programSlot.nonce);
    QCOMPARE(back.programSlot.ciphertext, s.programSlot.ciphertext);
    QCOMPARE(back.secretSlot.nonce, s.secretSlot.nonce);
    QCOMPARE(back.secretSlot.ciphertext, s.secretSlot.ciphertext);
    // Equal fields are not quite enough: unlocking from the copy shows that salt, costs and slot
    // still fit together after the trip through JSON.
    QCOMPARE(back.unlock(ProgramPassword, copy).access, Unlocked::Access::Program);

    // save() never replaces a file unless told to.
    const QByteArray before = readBytes(copy);
    // The old bytes are compared afterwards as well, since an error raised after the file had been
    // truncated would still be an error.
    const auto err = errorFrom([&] { s.save(copy); });
    QVERIFY(err);
    QVERIFY2(err->text().contains(copy), qPrintable(err->text()));
    QCOMPARE(readBytes(copy), before);

    // No password and no database key in the clear.
    const Unlocked u = s.unlock(SecretPassword, vault.settingsPath());
    const QByteArray text = readBytes(vault.settingsPath());
    QVERIFY(!text.contains(ProgramPassword.toUtf8()));
    QVERIFY(!text.contains(SecretPassword.toUtf8()));
    // The sheet shows the key as upper-case hex, so the file text is raised to upper case to catch
    // a lower-case copy too.
    QVERIFY(!text.toUpper().contains(u.sheet->databasePassword.toLatin1()));
}

// Each row is a whole file content with the error kind and a piece of text the message must hold.
// Most are one change to a good file, so the named field is the sole reason for refusal. The vault
// may go when this function ends, because the rows hold their own bytes.
void TestSettings::loadRefuses_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<core::Error::Kind>("kind");
    QTest::addColumn<QString>("cause");

    TestVault vault;
    const QJsonObject good = readJson(vault.settingsPath());
    const auto json = [](const QJsonObject& o) { return QJsonDocument(o).toJson(); };
    // Shorthand for rows that are still JSON objects and are expected to be Corrupt. The cause is
    // usually the field name in quotes, so the message has to tell the user where to look.
    const auto add = [&](const char* name, const QJsonObject& o, const char* cause) {
        QTest::newRow(name) << json(o) << Error::Kind::Corrupt << QString::fromLatin1(cause);
    };
    const QJsonValue gone = QJsonValue(QJsonValue::Undefined);
    const QString kdf = "kdf", prog = "ProgramPassword", secret = "SecretSheetPassword";
    // The real nonce is kept so that the later rows can be wrong in length alone: 24 bytes cut to
    // 23, or lengthened to 25.
    const QByteArray nonce = QByteArray::fromBase64(good.value(prog).toObject().value("nonce").toString().toLatin1());

    QTest::newRow("empty file") << QByteArray() << Error::Kind::Corrupt << "not valid JSON";
    QTest::newRow("not JSON") << QByteArray("DatabaseFile=Tresk.db\n") << Error::Kind::Corrupt << "not valid JSON";
    // Forty bytes end well before the closing brace, as a partly written file would.
    QTest::newRow("cut short") << json(good).left(40) << Error::Kind::Corrupt << "not valid JSON";
    // An array parses as JSON, but the root has to be an object, and it is reported in the same
    // words as text that does not parse.
    QTest::newRow("JSON array") << QByteArray("[1, 2]") << Error::Kind::Corrupt << "not valid JSON";
    QTest::newRow("unknown format") << json(withField(good, "format", 2)) << Error::Kind::Corrupt << "format 2";
    add("format as text", withField(good, "format", "1"), "\"format\"");
    add("no format", withField(good, "format", gone), "\"format\"");
    add("empty DatabaseFile", withField(good, "DatabaseFile", ""), "\"DatabaseFile\"");
    add("DatabaseFile a number", withField(good, "DatabaseFile", 7), "\"DatabaseFile\"");
    add("no kdf", withField(good, kdf, gone), "\"kdf\"");
    add("other algorithm", withInner(good, kdf, "algorithm", "scrypt"), "argon2id13");
    add("no opslimit", withInner(good, kdf, "opslimit", gone), "\"opslimit\"");
    add("opslimit as text", withInner(good, kdf, "opslimit", "3"), "\"opslimit\"");
    add("opslimit fraction", withInner(good, kdf, "opslimit", 2.5), "\"opslimit\"");
    add("opslimit negative", withInner(good, kdf, "opslimit", -3), "\"opslimit\"");
    // From here the value is a whole number, so it passes the type check and must be stopped by
    // the range check. A huge cost has to be refused at load, before a key derivation could try to
    // spend that much time or memory.
    add("opslimit zero", withInner(good, kdf, "opslimit", 0), "\"opslimit\" is out of range");
    add("opslimit huge", withInner(good, kdf, "opslimit", 1e9), "\"opslimit\" is out of range");
    // JSON numbers are doubles, and the cast also settles which QJsonValue constructor takes the
    // unsigned libsodium constant.
    add("memlimit below minimum", withInner(good, kdf, "memlimit", double(crypto_pwhash_MEMLIMIT_MIN - 1)),
        "\"memlimit\" is out of range");
    add("memlimit huge", withInner(good, kdf, "memlimit", 1e15), "\"memlimit\" is out of range");
    add("no salt", withInner(good, kdf, "salt", gone), "\"salt\"");
    add("salt not base64", withInner(good, kdf, "salt", "!!not*base64!!"), "not valid base64");
    // Valid base64 of the wrong size, one byte either side of 16, so the decoded length is checked
    // and not just the encoding.
    add("salt 15 bytes", withInner(good, kdf, "salt", b64(QByteArray(15, 'x'))), "salt has the wrong length");
    add("salt 17 bytes", withInner(good, kdf, "salt", b64(QByteArray(17, 'x'))), "salt has the wrong length");
    add("no program slot", withField(good, prog, gone), "\"ProgramPassword\"");
    add("secret slot not an object", withField(good, secret, QJsonArray{1}), "\"SecretSheetPassword\"");
    add("no nonce", withInner(good, prog, "nonce", gone), "\"nonce\"");
    add("nonce not base64", withInner(good, prog, "nonce", "@@@@"), "not valid base64");
    add("nonce 23 bytes", withInner(good, prog, "nonce", b64(nonce.left(23))), "nonce");
    add("nonce 25 bytes", withInner(good, secret, "nonce", b64(nonce + 'x')), "nonce");
    add("no ciphertext", withInner(good, secret, "ciphertext", gone), "\"ciphertext\"");
    // Sixteen bytes are the authentication tag with no sealed text behind it. Load refuses this by
    // length, without needing a password.
    add("ciphertext only a tag", withInner(good, prog, "ciphertext", b64(QByteArray(16, 'x'))), "ciphertext");

    const QString prefs = "Preferences";
    add("preferences not an object", withField(good, prefs, 20), "\"Preferences\"");
    // The good file has no Preferences, so withInner creates the object with this one entry. A
    // name that is not known is an error and is not skipped, so a misspelt preference cannot go
    // unnoticed.
    add("unknown preference", withInner(good, prefs, "ClipboardSeconds", 5), "\"ClipboardSeconds\"");
    // The text "20" is refused although the number 20 is the default: the type in the file must be
    // right, not merely convertible.
    add("preference of the wrong type", withInner(good, prefs, "ClipboardClearSeconds", "20"),
        "\"ClipboardClearSeconds\"");
    add("preference out of range", withInner(good, prefs, "LockAfterIdleSeconds", 86401), "\"LockAfterIdleSeconds\"");
    add("preference a fraction", withInner(good, prefs, "GeneratorLength", 2.5), "\"GeneratorLength\"");
    add("boolean preference as a number", withInner(good, prefs, "LockOnScreenLock", 1), "\"LockOnScreenLock\"");
    add("unknown character group", withInner(good, prefs, "GeneratorGroups", "lower,emoji"), "\"GeneratorGroups\"");
    add("unknown placeholder", withInner(good, prefs, "AutoTypeSequence", "{USER}{ENTER}"), "\"AutoTypeSequence\"");
}

void TestSettings::loadRefuses()
{
    QFETCH(QByteArray, content);
    QFETCH(core::Error::Kind, kind);
    QFETCH(QString, cause);

    QTemporaryDir dir;
    const QString path = dir.filePath("tresk.json");
    writeBytes(path, content);
    // Fixes the mode at 0600 whatever the umask, so the content is all that differs between the
    // rows.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // Taken before loading. Comparing the time as well as the bytes would show a rewrite that
    // happened to put the same content back.
    const QDateTime stamp = QFileInfo(path).lastModified();

    const auto err = errorFrom([&] { store::Settings::load(path); });
    // Must come before the lines below, which look inside err and need it to hold an error.
    QVERIFY2(err, "loaded a broken settings file");
    QCOMPARE(err->kind(), kind);
    QVERIFY2(err->text().contains(QDir::toNativeSeparators(path)), qPrintable(err->text()));
    QVERIFY2(err->text().contains(cause), qPrintable(err->text()));
    // Reading never writes: the user's file stays as it was, for repair by hand.
    QCOMPARE(readBytes(path), content);
    QCOMPARE(QFileInfo(path).lastModified(), stamp);
    // The folder still holds one entry, so load left no backup, lock or repaired copy beside the
    // file.
    QCOMPARE(tree(dir.path()), QStringList{"tresk.json"});
}

// Follows one settings object through two saves: first untouched, then with a single preference
// set. What is checked is the JSON on disk as well as the loaded values, since the defaults would
// hide a missing or a needless entry.
void TestSettings::preferencesKeepTheirPlaceAndTheSlots()
{
    TestVault vault;
    // A file without the object works on the defaults, and saving it does not add one.
    store::Settings s = vault.settings();
    QVERIFY(!s.preferences.inFile());
    QCOMPARE(s.preferences.clipboardClearSeconds(), 20);
    QCOMPARE(s.preferences.lockAfterIdleSeconds(), 300);
    QVERIFY(s.preferences.lockOnScreenLock());
    QTemporaryDir other;
    const QString copy = other.filePath("tresk.json");
    s.save(copy);
    QVERIFY(!readJson(copy).contains("Preferences"));

    // A value set is written alone; the slots come back byte for byte.
    s.preferences.set("ClipboardClearSeconds", "5");
    // The first save already made this file, so overwriting has to be asked for.
    s.save(copy, true);
    const QJsonObject root = readJson(copy);
    // The whole object is compared, so writing the defaults of the other preferences along with it
    // would fail here.
    QCOMPARE(root.value("Preferences").toObject(), (QJsonObject{{"ClipboardClearSeconds", 5}}));
    QCOMPARE(root.value("ProgramPassword"), readJson(vault.settingsPath()).value("ProgramPassword"));
    QCOMPARE(root.value("SecretSheetPassword"), readJson(vault.settingsPath()).value("SecretSheetPassword"));
    const store::Settings back = store::Settings::load(copy);
    QCOMPARE(back.preferences.clipboardClearSeconds(), 5);
    QCOMPARE(back.preferences.lockAfterIdleSeconds(), 300);
    QCOMPARE(back.unlock(ProgramPassword, copy).access, Unlocked::Access::Program);
}

// A missing file has a kind of its own, NotFound, so a caller can tell it from a damaged one. For
// a folder in the file's place the test asks only for an error that names the path and leaves the
// kind open.
void TestSettings::loadRefusesFolderAndMissingFile()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("tresk.json");
    auto err = errorFrom([&] { store::Settings::load(missing); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::NotFound);
    QVERIFY2(err->text().contains(missing) && err->text().contains("does not exist"), qPrintable(err->text()));
    // Asking for a file that is not there must not create it.
    QVERIFY(!QFileInfo::exists(missing));

    QVERIFY(QDir(dir.path()).mkdir("folder.json"));
    err = errorFrom([&] { store::Settings::load(dir.filePath("folder.json")); });
    QVERIFY(err);
    QVERIFY2(err->text().contains(dir.filePath("folder.json")), qPrintable(err->text()));
}

// Without DatabaseFile the vault is in the default place of whichever device reads the file, so
// one settings file serves them all; the older absolute form keeps its meaning.
void TestSettings::databaseFileLeftOutIsTheDefaultPlace()
{
    TestVault vault;
    // A null result means the variable was unset, which differs from set but empty. The last line
    // of the test needs that difference to restore the environment for the tests that follow.
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    // Two data folders stand for two devices reading the same settings file. Both lie below the
    // vault's temporary folder, so the expected path for the first is that folder plus
    // "/laptop/.local/share/tresk/Tresk.db".
    for (const char* home : {"/laptop/.local/share", "/home/someone-else/data"}) {
        qputenv("XDG_DATA_HOME", vault.dir().toUtf8() + home);
        // The removal is repeated in each round because the round before ended by saving an
        // explicit DatabaseFile.
        writeJson(vault.settingsPath(),
                  withField(readJson(vault.settingsPath()), "DatabaseFile", QJsonValue(QJsonValue::Undefined)));
        store::Settings s = store::Settings::load(vault.settingsPath());
        // The field itself stays empty; the default place is worked out on request. Storing it
        // here would tie the file to one device at the next save.
        QCOMPARE(s.databaseFile, QString());
        QCOMPARE(s.resolvedDatabaseFile(vault.settingsPath()), vault.dir() + home + "/tresk/Tresk.db");
        // This test puts no database at that path, so unlock only hands over the location and key
        // and does not open the file.
        QCOMPARE(s.unlock(ProgramPassword, vault.settingsPath()).connection->databaseFile,
                 vault.dir() + home + "/tresk/Tresk.db");
        // Saved again, it still names no file.
        s.save(vault.settingsPath(), /*overwrite=*/true);
        QVERIFY(!readJson(vault.settingsPath()).contains("DatabaseFile"));
        // An explicit path wins over the default place even while XDG_DATA_HOME points elsewhere.
        s.databaseFile = vault.databasePath();
        s.save(vault.settingsPath(), /*overwrite=*/true);
        QCOMPARE(store::Settings::load(vault.settingsPath()).resolvedDatabaseFile(vault.settingsPath()),
                 vault.databasePath());
    }
    oldData.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", oldData);
}

void TestSettings::relativeDatabaseFileResolvesAgainstSettingsFolder()
{
    TestVault vault;
    const QJsonObject root = readJson(vault.settingsPath());
    // The test vault keeps its database in a "data" folder beside the settings folder, so one step
    // up and down again reaches the same file.
    writeJson(vault.settingsPath(), withField(root, "DatabaseFile", "../data/Tresk.db"));
    const store::Settings s = vault.settings();
    // The text is kept as written and resolved separately, so saving the settings again would not
    // turn the relative path into an absolute one.
    QCOMPARE(s.databaseFile, QStringLiteral("../data/Tresk.db"));
    QCOMPARE(s.resolvedDatabaseFile(vault.settingsPath()), vault.databasePath());

    // Wherever the process runs from.
    const QString cwd = QDir::currentPath();
    // From the root folder, a path resolved against the working directory would become
    // /data/Tresk.db and miss the vault.
    QDir::setCurrent(QDir::rootPath());
    const Unlocked u = s.unlock(ProgramPassword, vault.settingsPath());
    // Put back before the checks, because a failing one returns at once and would leave later
    // tests running in the root folder.
    QDir::setCurrent(cwd);
    QVERIFY(u.connection);
    QCOMPARE(u.connection->databaseFile, vault.databasePath());
    QVERIFY(store::Database::open(*u.connection));
}

// Checks the weaker of the two ways in: a connection but no sheet. It then looks inside the slot
// itself, so the limit is shown to lie in what was sealed and not just in what unlock chooses to
// return.
void TestSettings::programPasswordOpensDatabaseOnly()
{
    TestVault vault;
    vault.add("a.example", "a@mail.example", "ana", "pw", "notes");
    const store::Settings s = vault.settings();
    const Unlocked u = s.unlock(ProgramPassword, vault.settingsPath());
    QCOMPARE(u.access, Unlocked::Access::Program);
    QVERIFY(u.connection);
    QVERIFY(!u.sheet);
    QCOMPARE(u.connection->databaseFile, vault.databasePath());
    // Thirty-two raw bytes, the same key that the sheet shows as 64 hex digits.
    QCOMPARE(u.connection->key->size(), size_t(32));
    QCOMPARE(u.connection->busyTimeoutMs, 30000);
    // Opening the database and counting the one record added above proves that the key is the
    // right one and not merely of the right size.
    auto db = store::Database::open(*u.connection);
    store::Recordset rs(*db);
    rs.open();
    QCOMPARE(rs.rowCount(), 1);

    // The program slot holds the database password and nothing else: not the recovery password.
    const core::SecureBytes key = store::deriveKey(ProgramPassword, s.kdf);
    const auto plain = store::openSlot(store::ProgramSlotName, s.programSlot, key);
    QVERIFY(plain);
    // The length is passed explicitly, as the decrypted bytes need not end in a zero.
    const QByteArray json(reinterpret_cast<const char*>(plain->data()), int(plain->size()));
    QCOMPARE(QJsonDocument::fromJson(json).object().keys(), QStringList{"DatabasePassword"});
    QVERIFY(!json.contains(SecretPassword.toUtf8()));
    QVERIFY(!json.contains(ProgramPassword.toUtf8()));
}

void TestSettings::secretPasswordRevealsAllThree()
{
    TestVault vault;
    const Unlocked u = vault.settings().unlock(SecretPassword, vault.settingsPath());
    QCOMPARE(u.access, Unlocked::Access::SecretSheet);
    QVERIFY(u.sheet);
    QCOMPARE(u.sheet->programPassword, ProgramPassword);
    QCOMPARE(u.sheet->secretSheetPassword, SecretPassword);
    // The digits are copied by hand from a printed or shown sheet into other tools, so both length
    // and letter case are fixed.
    QVERIFY2(QRegularExpression("^[0-9A-F]{64}$").match(u.sheet->databasePassword).hasMatch(),
             "the database password is not 64 upper-case hex digits");
    // The shown password is the key the connection uses, and the same the program password gives.
    QVERIFY(u.connection);
    // Decoding the 64 digits gives 32 bytes, which are compared with the key in the connection and
    // not with another text.
    const QByteArray raw = QByteArray::fromHex(u.sheet->databasePassword.toLatin1());
    QVERIFY(u.connection->key->equals(core::SecureBytes::fromBytes(raw.constData(), size_t(raw.size()))));
    QVERIFY(u.connection->key->equals(*vault.connection().key));
}

// Near misses of both passwords. They pin down that an answer counts exactly as typed, with no
// trimming, no case folding and no acceptance of a part or of a longer text that starts correctly.
void TestSettings::wrongAnswers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("empty") << QString();
    QTest::newRow("other") << QStringLiteral("letmein");
    QTest::newRow("one letter short") << ProgramPassword.chopped(1);
    QTest::newRow("upper case") << ProgramPassword.toUpper();
    QTest::newRow("capitalised") << QStringLiteral("Open sesame");
    QTest::newRow("leading space") << " " + ProgramPassword;
    QTest::newRow("trailing space") << ProgramPassword + " ";
    QTest::newRow("trailing line break") << ProgramPassword + "\n";
    QTest::newRow("secret lower case") << SecretPassword.toLower();
    QTest::newRow("secret leading space") << " " + SecretPassword;
    QTest::newRow("secret trailing tab") << SecretPassword + "\t";
    QTest::newRow("both joined") << ProgramPassword + SecretPassword;
}

void TestSettings::wrongAnswers()
{
    QFETCH(QString, answer);
    TestVault vault;
    // A wrong answer must come back as a result without access. Should unlock throw here, the test
    // fails, since nothing catches it.
    const Unlocked u = vault.settings().unlock(answer, vault.settingsPath());
    QCOMPARE(u.access, Unlocked::Access::None);
    QVERIFY(!u.connection);
    QVERIFY(!u.sheet);
}

// Each row damages one thing and states which passwords must still work. Damage to one slot must
// leave the other usable, while the salt feeds both derived keys and so takes both down.
void TestSettings::tamperedFile_data()
{
    QTest::addColumn<QString>("slot");   // entry changed; empty: the two slots swapped
    QTest::addColumn<QString>("member"); // what of it: nonce, ciphertext
    QTest::addColumn<int>("at");         // byte flipped; negative counts from the end
    QTest::addColumn<bool>("programOpens");
    QTest::addColumn<bool>("secretOpens");

    QTest::newRow("program ciphertext first byte") << "ProgramPassword"
                                                   << "ciphertext" << 0 << false << true;
    QTest::newRow("program tag last byte") << "ProgramPassword"
                                           << "ciphertext" << -1 << false << true;
    QTest::newRow("program nonce") << "ProgramPassword"
                                   << "nonce" << 5 << false << true;
    QTest::newRow("secret ciphertext") << "SecretSheetPassword"
                                       << "ciphertext" << 10 << true << false;
    QTest::newRow("secret nonce") << "SecretSheetPassword"
                                  << "nonce" << 23 << true << false;
    QTest::newRow("salt") << "kdf"
                          << "salt" << 0 << false << false;
    // Both boxes are intact and their keys can still be derived, since the key depends on the
    // password and kdf alone. They must fail all the same: a box opens only under the slot name it
    // was sealed for.
    QTest::newRow("slots swapped") << QString() << QString() << 0 << false << false;
}

void TestSettings::tamperedFile()
{
    QFETCH(QString, slot);
    QFETCH(QString, member);
    QFETCH(int, at);
    QFETCH(bool, programOpens);
    QFETCH(bool, secretOpens);

    TestVault vault;
    QJsonObject root = readJson(vault.settingsPath());
    if (slot.isEmpty()) {
        const QJsonValue p = root.value("ProgramPassword");
        root.insert("ProgramPassword", root.value("SecretSheetPassword"));
        root.insert("SecretSheetPassword", p);
    } else {
        // The base64 is decoded, changed and encoded again, so the file stays readable and the
        // damage sits in the bytes themselves.
        const QByteArray bytes = QByteArray::fromBase64(
            root.value(slot).toObject().value(member).toString().toLatin1());
        // A position of -1 becomes size - 1, the last byte; 23 in the secret nonce row is the last
        // of its 24 bytes.
        root = withInner(root, slot, member, b64(flipped(bytes, at < 0 ? int(bytes.size()) + at : at)));
    }
    writeJson(vault.settingsPath(), root);

    const store::Settings s = vault.settings(); // still well-formed
    // Both passwords are tried on the same damaged settings, so a row shows what is lost and also
    // what survives.
    const Unlocked p = s.unlock(ProgramPassword, vault.settingsPath());
    const Unlocked r = s.unlock(SecretPassword, vault.settingsPath());
    QCOMPARE(p.access, programOpens ? Unlocked::Access::Program : Unlocked::Access::None);
    QCOMPARE(r.access, secretOpens ? Unlocked::Access::SecretSheet : Unlocked::Access::None);
    QCOMPARE(bool(p.connection), programOpens);
    QCOMPARE(bool(r.sheet), secretOpens);
}

// Each plaintext gets a little further than a plain failure to parse: valid JSON without the
// field, valid hex of only 3 bytes, 64 characters that are not hex, and a field of the wrong type.
void TestSettings::damagedSlotPlaintextIsAnError_data()
{
    QTest::addColumn<QByteArray>("plaintext");
    QTest::newRow("not JSON") << QByteArray("DatabasePassword=00");
    QTest::newRow("no DatabasePassword") << QByteArray("{}");
    QTest::newRow("short key") << QByteArray("{\"DatabasePassword\":\"ABCDEF\"}");
    QTest::newRow("not hex") << QByteArray("{\"DatabasePassword\":\"") + QByteArray(64, 'Z') + "\"}";
    QTest::newRow("key a number") << QByteArray("{\"DatabasePassword\":12}");
}

void TestSettings::damagedSlotPlaintextIsAnError()
{
    // A slot that decrypts (so the answer was right) but holds nonsense is a damaged file, not a
    // wrong password.
    QFETCH(QByteArray, plaintext);
    TestVault vault;
    store::Settings s = vault.settings();
    // Sealed under the proper name with the key the right password gives, so decryption succeeds
    // and the fault can only be found in the content.
    s.programSlot = store::sealSlot(store::ProgramSlotName, plaintext, store::deriveKey(ProgramPassword, s.kdf));
    const auto err = errorFrom([&] { s.unlock(ProgramPassword, vault.settingsPath()); });
    QVERIFY(err);
    QCOMPARE(err->kind(), Error::Kind::Corrupt);
    // The message may end up on screen or in a log, so it must not repeat what the user typed.
    QVERIFY(!err->text().contains(ProgramPassword));
    // The other slot is untouched.
    QCOMPARE(s.unlock(SecretPassword, vault.settingsPath()).access, Unlocked::Access::SecretSheet);
}

// Rows with no existing file are refused for the passwords alone; the last two have good passwords
// and are refused for the file in the way.
void TestSettings::createRefuses_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("existing"); // file already there: settings, database or none
    QTest::addColumn<QString>("cause");

    QTest::newRow("empty program password") << QString() << "recover" << QString() << "empty";
    QTest::newRow("empty recovery password") << "main" << QString() << QString() << "empty";
    QTest::newRow("both empty") << QString() << QString() << QString() << "empty";
    QTest::newRow("equal passwords") << "same one"
                                     << "same one" << QString() << "must differ";
    QTest::newRow("settings file exists") << "main"
                                          << "recover"
                                          << "settings"
                                          << "already exists";
    QTest::newRow("database exists") << "main"
                                     << "recover"
                                     << "database"
                                     << "already exists";
}

void TestSettings::createRefuses()
{
    QFETCH(QString, program);
    QFETCH(QString, secret);
    QFETCH(QString, existing);
    QFETCH(QString, cause);

    QTemporaryDir dir;
    // None of these folders exist yet. A refusal must therefore come before any folder is made, or
    // the tree comparison below fails.
    const QString settingsPath = dir.filePath("config/tresk/tresk.json");
    const QString databasePath = dir.filePath("data/tresk/Tresk.db");
    QString blocker;
    if (existing == "settings")
        blocker = settingsPath;
    else if (existing == "database")
        blocker = databasePath;
    if (!blocker.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(blocker).absolutePath()));
        writeBytes(blocker, "precious");
    }
    // Taken after the blocking file is in place, so it is the state that a refused creation has to
    // leave behind.
    const QStringList before = tree(dir.path());

    // The minimum cost keeps a creation that wrongly succeeds from being slow as well.
    const auto err = errorFrom(
        [&] { store::createVault(settingsPath, databasePath, program, secret, store::KdfParams::minimum()); });
    QVERIFY2(err, "a vault was made");
    QCOMPARE(err->kind(), Error::Kind::BadInput);
    QVERIFY2(err->text().contains(cause), qPrintable(err->text()));
    if (!blocker.isEmpty()) {
        QVERIFY2(err->text().contains(blocker), qPrintable(err->text()));
        // The existing file must survive with its content, not just still be there.
        QCOMPARE(readBytes(blocker), QByteArray("precious"));
    }
    QCOMPARE(tree(dir.path()), before);
    // Every string contains the empty string, so this check would fail for the rows with an empty
    // program password.
    if (!program.isEmpty())
        QVERIFY(!err->text().contains(program));
}

void TestSettings::createFailingLateLeavesNothing()
{
    // The settings file cannot be written (its folder would be a file): the database made first
    // must go again, and so must the folders made for it.
    QTemporaryDir dir;
    // A plain file named "config" cannot serve as a folder, which makes the write fail for any
    // user, root included, where a read-only folder would not.
    writeBytes(dir.filePath("config"), "in the way");
    const QString settingsPath = dir.filePath("config/tresk.json");
    const QString databasePath = dir.filePath("data/tresk/Tresk.db");
    const auto err = errorFrom(
        [&] { store::createVault(settingsPath, databasePath, "main", "recover", store::KdfParams::minimum()); });
    QVERIFY(err);
    // Either path will do, as the failure may be reported for the folder or for the file within
    // it.
    QVERIFY2(err->text().contains(settingsPath) || err->text().contains(dir.filePath("config")),
             qPrintable(err->text()));
    // Only the blocking file is left: neither the database nor "data" or "data/tresk" may remain,
    // or a second attempt would be refused because the database already exists.
    QCOMPARE(tree(dir.path()), QStringList{"config"});
    QCOMPARE(readBytes(dir.filePath("config")), QByteArray("in the way"));
}

// The values are octal. With 0000 nothing is masked, so a file made with ordinary defaults would
// be open to everyone; with 0022 it would still be readable by others.
void TestSettings::createIsPrivateWhateverTheUmask_data()
{
    QTest::addColumn<int>("umask");
    QTest::newRow("0000") << 0;
    QTest::newRow("0022") << 022;
    QTest::newRow("0002") << 02;
}

void TestSettings::createIsPrivateWhateverTheUmask()
{
    QFETCH(int, umask);
    QTemporaryDir dir;
    const QString settingsPath = dir.filePath("home/.config/tresk/tresk.json");
    const QString databasePath = dir.filePath("home/.local/share/tresk/Tresk.db");
    // The umask belongs to the whole process. It is put back straight after the call and before
    // any check, and errorFrom holds a thrown error so that the restoring line is reached. The
    // leading colons are needed because the local variable has the same name.
    const mode_t old = ::umask(mode_t(umask));
    const auto err = errorFrom(
        [&] { store::createVault(settingsPath, databasePath, "main", "recover", store::KdfParams::minimum()); });
    ::umask(old);
    // On success err is empty, so its text may be read only when there is an error.
    QVERIFY2(!err, err ? qPrintable(err->text()) : "");

    QCOMPARE(modeOf(settingsPath), 0600);
    QCOMPARE(modeOf(databasePath), 0600);
    // The folders in between count too: each one that creation makes must be 0700, not just the
    // innermost.
    for (const char* folder :
         {"home", "home/.config", "home/.config/tresk", "home/.local", "home/.local/share", "home/.local/share/tresk"})
        QVERIFY2(modeOf(dir.filePath(folder)) == 0700, qPrintable(folder));
    // Nothing else was left beside them (no temporary or journal file).
    QCOMPARE(QDir(dir.filePath("home/.config/tresk")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"tresk.json"});
    // SQLite may keep journal files beside a database while it is in use, so a single entry shows
    // it was closed cleanly.
    QCOMPARE(
        QDir(dir.filePath("home/.local/share/tresk")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"Tresk.db"});

    // Both passwords work on what was written.
    const store::Settings s = store::Settings::load(settingsPath);
    // Loaded from disk, so the cost passed to createVault is shown to have been stored; without it
    // the same key could not be derived again.
    QCOMPARE(s.kdf.opslimit, quint64(crypto_pwhash_OPSLIMIT_MIN));
    QCOMPARE(s.unlock("main", settingsPath).access, Unlocked::Access::Program);
    QCOMPARE(s.unlock("recover", settingsPath).access, Unlocked::Access::SecretSheet);
}

// Shows that a user can reach the data without this program, using the recovery sheet and the
// ordinary sqlcipher shell. It depends on a tool outside the build, so it is skipped where that is
// not installed.
void TestSettings::stockShellOpensDatabase()
{
    const QString shell = QStringLiteral("/usr/bin/sqlcipher");
    if (!QFileInfo(shell).isExecutable())
        QSKIP("the sqlcipher shell is not installed");

    TestVault vault;
    // The quotes and the line break put text in the record that needs correct handling when
    // stored.
    vault.add("shell.example", "s@mail.example", "sam", "pw 'quoted'", "line one\nline two");
    const Unlocked u = vault.settings().unlock(SecretPassword, vault.settingsPath());
    QVERIFY(u.sheet);

    // What a user types with the password from the recovery sheet. The key goes in on standard
    // input, never on the command line.
    QProcess p;
    p.start(shell, {"-batch", vault.databasePath()});
    QVERIFY(p.waitForStarted());
    // The form x'...' hands SQLCipher the 64 hex digits as the raw key, with no passphrase
    // derivation. Key and page size must both come before the first query, because that is when
    // the first page is read and decrypted.
    p.write(QStringLiteral("PRAGMA key = \"x'%1'\";\n"
                           "PRAGMA cipher_page_size = 4096;\n"
                           "SELECT sql FROM sqlite_master WHERE name = 'Info';\n"
                           "SELECT ID || '|' || DomainName || '|' || AccountName FROM Info;\n")
                .arg(u.sheet->databasePassword)
                .toLatin1());
    // End of input is what makes the shell finish; with the channel left open the wait below would
    // run into its limit.
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString errors = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && errors.isEmpty(), qPrintable(errors));

    // Drops all white space, so the table definition is compared by its words and order and not by
    // its layout.
    const auto squeeze = [](QString s) { return s.simplified().remove(' '); };
    QVERIFY2(squeeze(out).contains(squeeze("CREATE TABLE Info ( ID INTEGER PRIMARY KEY AUTOINCREMENT,"
                                           " DomainName TEXT, EMail TEXT, AccountName TEXT, Password TEXT,"
                                           " MoreInformation TEXT )")),
             qPrintable(out));
    // The first record of a new table gets ID 1, and the query joins the columns with bars.
    QVERIFY2(out.contains("1|shell.example|sam"), qPrintable(out));

    // Without the key the shell cannot read it: the file really is encrypted.
    QProcess bare;
    bare.start(shell, {"-batch", vault.databasePath()});
    QVERIFY(bare.waitForStarted());
    bare.write("SELECT count(*) FROM Info;\n");
    bare.closeWriteChannel();
    QVERIFY(bare.waitForFinished(30000));
    // A readable table would print a count of 1, since one record was added.
    QVERIFY(!QString::fromUtf8(bare.readAllStandardOutput()).contains("1"));
    // Looks at the raw bytes as well, which does not depend on how the shell reports a file it
    // cannot read.
    QVERIFY(!readBytes(vault.databasePath()).contains("shell.example"));
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included after the
// class because Q_OBJECT is used in a source file and not in a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
