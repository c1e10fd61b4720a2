// SPDX-License-Identifier: GPL-3.0-or-later
// KeePass files against pykeepass and keepassxc-cli: each reads what Tresk writes, Tresk reads
// what each writes, and a file read and written again holds the same entries.

#include "peer.h"

#include "core/error.h"
#include "kdbx/crypto.h"
#include "kdbx/file.h"
#include "kdbx/key.h"
#include "kdbx/mapping.h"
#include "otp/otpsetting.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace testing_support;
using store::AccountRecord;

namespace {

// Holds characters outside ASCII and one outside the Basic Multilingual Plane (U+1F511, two QChars
// but four bytes in UTF-8), so a key derived from any encoding other than the peers' fails to open
// the file.
const QString Password = QStringLiteral("p\u00e4ss w\u00f6rd \U0001F511");

// A file that can't be opened gives the same empty array as an empty file. The tests rely on the
// next step to notice: kdbx::readFile() is expected to refuse empty input, as the "empty" row of
// the damage test checks.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True only when the file opened and took all the bytes. QFile's destructor flushes and closes on
// return, so a peer program can be started on the path straight afterwards.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A key file in each form KeePass knows.
QByteArray keyFileOf(const QString& form)
{
    // A fresh key on each call. The xml1, raw32 and hex64 forms carry these same 32 bytes in
    // different spellings: 44 base64 characters, 32 plain bytes or 64 hex digits. KeePass tells
    // the last two apart from other files by their length, which is why the fallback below is 1000
    // bytes long: it fits neither.
    const QByteArray key = kdbx::randomBytes(32);
    if (form == QLatin1String("xml1"))
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile><Meta><Version>1.00</Version></Meta><Key><Data>"
               + key.toBase64() + "</Data></Key></KeyFile>\n";
    if (form == QLatin1String("xml2"))
        return kdbx::newKeyFile();
    if (form == QLatin1String("raw32"))
        return key;
    if (form == QLatin1String("hex64"))
        return key.toHex();
    return kdbx::randomBytes(1000); // any other file stands for its hash
}

// The UUID of the KeePass entry a record came from, spelled as the peers' dumps spell it. The
// record carries that entry as XML text inside a JSON object among its extras; the XML has the
// UUID in base64, so 24 characters there become 32 hex digits here. The extra has to be present,
// so this is for records from recordsFromFile(), not for ones built by hand.
QString uuidHexOf(const AccountRecord& r)
{
    const QJsonObject keep =
        QJsonDocument::fromJson(r.extras.at(QString::fromLatin1(kdbx::ExtraKdbx)).toUtf8()).object();
    const kdbx::Node entry = kdbx::elementFromText(keep.value(QStringLiteral("entry")).toString());
    return QString::fromLatin1(QByteArray::fromBase64(entry.childText(u"UUID").toLatin1()).toHex());
}

// The records' fields against what a peer saw in the file: empty when they agree.
QString compareFields(const std::vector<AccountRecord>& records, const QJsonArray& dump)
{
    // The loop below walks the records only, so an entry that was lost on reading would go
    // unnoticed without this count.
    if (qsizetype(records.size()) != dump.size())
        return QStringLiteral("%1 records for %2 entries").arg(records.size()).arg(dump.size());
    // Looking entries up by UUID lets the records and the dump come in different orders.
    QHash<QString, QJsonObject> byUuid;
    for (const QJsonValue& v : dump)
        byUuid.insert(v.toObject().value(QStringLiteral("uuid")).toString(), v.toObject());
    for (const AccountRecord& r : records) {
        const QString uuid = uuidHexOf(r);
        if (!byUuid.contains(uuid))
            return QStringLiteral("record of entry %1, which the peer does not see").arg(uuid);
        const QJsonObject e = byUuid.value(uuid);
        // A key missing from the dump gives an empty string, so absent and empty values count as
        // the same on the peer's side.
        const auto s = [&](const char* k) { return e.value(QLatin1String(k)).toString(); };
        // An entry without a title is expected to show up in its record under its URL.
        const QString title = s("title").isEmpty() ? s("url") : s("title");
        const QString email = e.value(QStringLiteral("strings")).toObject().value(QStringLiteral("EMail")).toString();
        // The order has to follow the store::Field values from FieldDomainName on, since want[f -
        // 1] takes FieldDomainName to be 1: want[0] is the title, want[4] the notes. A field added
        // before FieldCount needs its value here at the matching place, or the index runs past the
        // list.
        const QStringList want{title, email, s("username"), s("password"), s("notes")};
        // value_or() makes a field that is not set equal to an empty one, because a KeePass file
        // need not tell the two apart.
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            if (r.values[size_t(f)].value_or(QString()) != want[f - 1])
                return QStringLiteral("entry %1: %2 is \"%3\", the peer has \"%4\"")
                    .arg(uuid, store::fieldNames()[f], r.values[size_t(f)].value_or(QString()), want[f - 1]);
        const auto otp = r.extras.find(QStringLiteral("otp"));
        // The peer's URI goes through OtpSetting so that a different spelling of the same setting
        // is no difference. The record's own value is compared as it stands, so reading a file
        // must already store it in toUri() form. No setting on either side compares as two empty
        // strings.
        const QString wantOtp = s("otp").isEmpty() ? QString() : otp::OtpSetting::fromUri(s("otp")).toUri();
        if ((otp == r.extras.end() ? QString() : otp->second) != wantOtp)
            return QStringLiteral("entry %1: the two-factor setting differs").arg(uuid);
    }
    return {};
}

// What make() hands back. An empty dump means that making the file failed; keyFile is empty when
// the file has no key file, and key holds just the parts the file was locked with.
struct Made {
    QString file, keyFile;
    kdbx::Key key;
    QJsonArray dump;
};

} // namespace

// Checks the path readFile(), recordsFromFile(), fileFromRecords(), writeFile() by comparing its
// results with what pykeepass and keepassxc-cli report for the same files. Where a test needs a
// foreign file it starts from make(), whose dump is the reference for everything after it. The
// temporary directory is shared by all tests and lives as long as the object, so each test, and
// each data row that writes files, needs file names of its own.
class TestKdbx : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // A file pykeepass makes with `entries` generated entries, and what pykeepass sees in it.
    Made make(const QString& name, const QString& cipher, const QString& kdf, const QString& keyForm, bool withPassword,
              int entries, const QString& format = QStringLiteral("4.0"))
    {
        // QVERIFY can't be used here, since on failure it returns without a value. A failure
        // therefore shows as an empty dump, with peer.py's message in the log, and the calling
        // test has to notice it.
        Made m;
        m.file = m_dir.filePath(name + QStringLiteral(".kdbx"));
        QStringList args{QStringLiteral("make"),     m.file, QStringLiteral("--cipher"),  cipher,
                         QStringLiteral("--kdf"),    kdf,    QStringLiteral("--entries"), QString::number(entries),
                         QStringLiteral("--format"), format};
        if (!keyForm.isEmpty()) {
            m.keyFile = m_dir.filePath(name + QStringLiteral(".key"));
            // The same bytes go to the file that the peer reads and to keyFileKey(), so both sides
            // derive their key from one source. Calling keyFileOf() a second time would give
            // another random key.
            const QByteArray contents = keyFileOf(keyForm);
            if (!writeAll(m.keyFile, contents))
                return m;
            args << QStringLiteral("--keyfile") << m.keyFile;
            m.key.keyFile = kdbx::keyFileKey(contents);
        }
        // Without a password the member is left alone instead of being set to an empty string: in
        // a KeePass composite key, an empty password and no password give different keys.
        if (withPassword)
            m.key.password = Password;
        QString error;
        m.dump = peer(args, withPassword ? Password : QString(), &error);
        if (m.dump.isEmpty())
            qWarning("peer.py make failed: %s", qPrintable(error));
        return m;
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips every test of the class, including those that would run
        // without the peers.
        if (!pykeepassInstalled())
            QSKIP("python3-pykeepass is not installed");
        if (keepassxcCli().isEmpty())
            QSKIP("keepassxc-cli is not installed (Debian package keepassxc)");
        QVERIFY(m_dir.isValid());
    }

    // Every cipher and key derivation with every form of key: Tresk reads what pykeepass wrote
    // field for field, writes it again, and both peers see exactly the entries of the first file
    // (History, attachments, custom strings, CustomData, groups, tags, UUIDs).
    void readsAndWritesBackWhatPeersSee_data()
    {
        QTest::addColumn<QString>("cipher");
        QTest::addColumn<QString>("kdf");
        QTest::addColumn<QString>("keyForm");
        QTest::addColumn<bool>("withPassword");
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("format");
        // Each of the 6 pairs of cipher and key derivation gets 1 row with a password alone and 10
        // with a key file (5 forms, with and without a password), which makes 66 rows; the 3.1
        // rows below add 11. The large files are made only for the password rows, as the key file
        // rows vary the key and not the contents.
        for (const char* cipher : {"aes", "chacha20"})
            for (const char* kdf : {"argon2d", "argon2id", "aeskdf"}) {
                QTest::addRow("%s %s password, 1000 entries", cipher, kdf)
                    << cipher << kdf << "" << true << 1000 << "4.0";
                for (const char* form : {"xml1", "xml2", "raw32", "hex64", "other"})
                    for (bool withPassword : {true, false})
                        QTest::addRow("%s %s %s%s", cipher, kdf, form, withPassword ? " + password" : "")
                            << cipher << kdf << form << withPassword << 12 << "4.0";
            }
        // KDBX 3.1 as pykeepass writes it: AES-256, AES-KDF, Salsa20 inside, attachments in Meta.
        QTest::addRow("3.1 password, 1000 entries") << "aes"
                                                    << "aeskdf"
                                                    << "" << true << 1000 << "3.1";
        for (const char* form : {"xml1", "xml2", "raw32", "hex64", "other"})
            for (bool withPassword : {true, false})
                QTest::addRow("3.1 %s%s", form, withPassword ? " + password" : "")
                    << "aes"
                    << "aeskdf" << form << withPassword << 12 << "3.1";
    }

    void readsAndWritesBackWhatPeersSee()
    {
        QFETCH(QString, cipher);
        QFETCH(QString, kdf);
        QFETCH(QString, keyForm);
        QFETCH(bool, withPassword);
        QFETCH(int, entries);
        QFETCH(QString, format);
        // Unique for each row, for example "aes-argon2d-xml1-1-4.0", as all files of a row are
        // named after it in the shared directory. The number of entries can stay out because only
        // rows with an empty key form use 1000.
        const QString name = QStringLiteral("%1-%2-%3-%4-%5").arg(cipher, kdf, keyForm).arg(withPassword).arg(format);
        const Made m = make(name, cipher, kdf, keyForm, withPassword, entries, format);
        // Also catches a failed make(), whose dump has 0 entries.
        QCOMPARE(m.dump.size(), entries);

        const kdbx::File read = kdbx::readFile(readAll(m.file), m.key);
        // The header values are checked against the row before the contents, so that a peer that
        // ignored an option can't make a row pass while it tests another combination.
        QCOMPARE(read.major, format == QLatin1String("3.1") ? quint16(3) : quint16(4));
        QCOMPARE(read.cipher, cipher == QLatin1String("aes") ? kdbx::Cipher::Aes256 : kdbx::Cipher::ChaCha20);
        QCOMPARE(read.kdf.kdf, kdf == QLatin1String("aeskdf")     ? kdbx::Kdf::AesKdf
                               : kdf == QLatin1String("argon2id") ? kdbx::Kdf::Argon2id
                                                                  : kdbx::Kdf::Argon2d);
        const std::vector<AccountRecord> records = kdbx::recordsFromFile(read);
        const QString fieldDiff = compareFields(records, m.dump);
        QVERIFY2(fieldDiff.isEmpty(), qPrintable(fieldDiff));

        const QString again = m_dir.filePath(name + QStringLiteral("-again.kdbx"));
        // The file that was read serves as the base for the new one: it supplies what the records
        // don't hold, such as the cipher and the key derivation settings compared at the end.
        QVERIFY(writeAll(again, kdbx::writeFile(kdbx::fileFromRecords(records, read), m.key)));
        QString error;
        QStringList dumpArgs{QStringLiteral("dump"), again};
        if (!m.keyFile.isEmpty())
            dumpArgs << QStringLiteral("--keyfile") << m.keyFile;
        // The peer opens the new file with the password and key file of the first one, so this
        // also shows that the key was used the same way for writing as for reading.
        const QJsonArray seen = peer(dumpArgs, withPassword ? Password : QString(), &error);
        QVERIFY2(!seen.isEmpty(), qPrintable(error));
        const QString diff = firstDifference(m.dump, seen);
        QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("pykeepass: ") + diff));

        const QJsonArray kxc = keepassxcView(again, withPassword ? Password : QString(), m.keyFile,
                                             m_dir.filePath(name + QStringLiteral(".xml")), &error);
        QVERIFY2(!kxc.isEmpty(), qPrintable(error));
        const QString kdiff = firstDifference(namesOnly(m.dump), kxc);
        QVERIFY2(kdiff.isEmpty(), qPrintable(QStringLiteral("keepassxc-cli: ") + kdiff));

        // The cipher and key derivation the file had are the ones it keeps.
        const kdbx::File written = kdbx::readFile(readAll(again), m.key);
        QCOMPARE(written.cipher, read.cipher);
        QCOMPARE(written.kdf.kdf, read.kdf.kdf);
        QCOMPARE(written.kdf.rounds, read.kdf.rounds);
        QCOMPARE(written.kdf.memoryBytes, read.kdf.memoryBytes);
        // Holds for the 3.1 rows too: they are read as major version 3 and written as 4, with
        // cipher and key derivation kept.
        QCOMPARE(written.major, quint16(4));
    }

    // keepassxc-cli's own files (its import and db-create, with and without a key file): Tresk
    // reads the fields KeePassXC shows, and KeePassXC sees the same entries in what Tresk writes.
    void readsWhatKeepassxcWrites()
    {
        const Made m = make(QStringLiteral("for-keepassxc"), QStringLiteral("aes"), QStringLiteral("argon2d"), {}, true,
                            1000);
        QCOMPARE(m.dump.size(), 1000);
        QString error;
        const QString xml = m_dir.filePath(QStringLiteral("for-keepassxc.xml"));
        // Besides returning the entries, this leaves KeePassXC's XML export at the path xml, which
        // the import below takes as its input. The call has to come first.
        const QJsonArray original = keepassxcView(m.file, Password, {}, xml, &error);
        QVERIFY2(!original.isEmpty(), qPrintable(error));
        const QString theirs = m_dir.filePath(QStringLiteral("keepassxc-made.kdbx"));
        // The import sets a new password and wants it repeated, hence the two lines on standard
        // input. The value after -t is the target decryption time in milliseconds, kept low so
        // that each opening is quick.
        PeerResult r = runProgram(keepassxcCli(), {"import", "-q", "-p", "-t", "100", xml, theirs},
                                  Password.toUtf8() + '\n' + Password.toUtf8() + '\n');
        QVERIFY2(r.code == 0, r.err.constData());
        kdbx::Key key;
        key.password = Password;
        const kdbx::File read = kdbx::readFile(readAll(theirs), key);
        const QJsonArray seen = keepassxcView(theirs, Password, {}, m_dir.filePath(QStringLiteral("k1.xml")), &error);
        QVERIFY2(!seen.isEmpty(), qPrintable(error));
        const std::vector<AccountRecord> records = kdbx::recordsFromFile(read);
        // The reference is what KeePassXC shows for the file it wrote itself, not the pykeepass
        // dump it started from, so a change made by the import is not blamed on the reader.
        const QString fieldDiff = compareFields(records, seen);
        QVERIFY2(fieldDiff.isEmpty(), qPrintable(fieldDiff));

        const QString again = m_dir.filePath(QStringLiteral("keepassxc-again.kdbx"));
        QVERIFY(writeAll(again, kdbx::writeFile(kdbx::fileFromRecords(records, read), key)));
        const QJsonArray seenAgain = keepassxcView(again, Password, {}, m_dir.filePath(QStringLiteral("k2.xml")),
                                                   &error);
        const QString diff = firstDifference(seen, seenAgain);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QCOMPARE(kdbx::readFile(readAll(again), key).kdf.kdf, read.kdf.kdf);

        // A key file KeePassXC made, no password.
        const QString keyed = m_dir.filePath(QStringLiteral("keepassxc-keyed.kdbx"));
        const QString keyFile = m_dir.filePath(QStringLiteral("keepassxc.key"));
        r = runProgram(keepassxcCli(), {"db-create", "-q", "--set-key-file", keyFile, "-t", "100", keyed}, {});
        QVERIFY2(r.code == 0, r.err.constData());
        // The key file alone opens the database, so with --no-password the one line on standard
        // input answers -p, the prompt for the entry's password. The last argument is the entry's
        // title, which is expected in FieldDomainName below.
        r = runProgram(keepassxcCli(),
                       {"add", "-q", "-k", keyFile, "--no-password", "-u", "m\u00e9", "--url", "https://x.example",
                        "--notes", "two\nlines", "-p", keyed, "Caf\u00e9"},
                       "s3cr\u00eat\n");
        QVERIFY2(r.code == 0, r.err.constData());
        kdbx::Key byFile;
        byFile.keyFile = kdbx::keyFileKey(readAll(keyFile));
        const std::vector<AccountRecord> one = kdbx::recordsFromFile(kdbx::readFile(readAll(keyed), byFile));
        QCOMPARE(one.size(), size_t(1));
        QCOMPARE(one[0].values[store::FieldDomainName], QStringLiteral("Caf\u00e9"));
        QCOMPARE(one[0].values[store::FieldAccountName], QStringLiteral("m\u00e9"));
        QCOMPARE(one[0].values[store::FieldPassword], QStringLiteral("s3cr\u00eat"));
        QCOMPARE(one[0].values[store::FieldMoreInformation], QStringLiteral("two\nlines"));
    }

    // A record changed in Tresk changes its entry and nothing else: the version it replaced goes
    // to the entry's History, and a record new in Tresk becomes a new entry.
    void changesOnlyWhatThePersonChanged()
    {
        const Made m = make(QStringLiteral("edit"), QStringLiteral("aes"), QStringLiteral("argon2id"), {}, true, 30);
        const kdbx::File read = kdbx::readFile(readAll(m.file), m.key);
        std::vector<AccountRecord> records = kdbx::recordsFromFile(read);
        QVERIFY(records.size() == 30);
        // The characters <, >, & and the quotation marks have a meaning in XML, so the password
        // survives only if the writer escapes them and the reader undoes it.
        records[3].values[store::FieldPassword] = QStringLiteral("n\u00e9w <pass> & \"word\"");
        // An XML parser turns a literal CR LF into a single LF. The carriage return comes back
        // only if it is written as a character reference.
        records[7].values[store::FieldMoreInformation] = QStringLiteral("new notes\r\nwith CR LF");
        records[9].extras[QStringLiteral("otp")] =
            otp::OtpSetting::fromUri(QStringLiteral("otpauth://totp/X:y?secret=GEZDGNBVGY3TQOJQ")).toUri();
        // Noted by UUID because the written file need not keep the order of the records. This has
        // to happen while the indexes are known, and only for records that came from the file:
        // fresh has no entry to take a UUID from.
        const QString changed[] = {uuidHexOf(records[3]), uuidHexOf(records[7]), uuidHexOf(records[9])};
        AccountRecord fresh;
        fresh.values[store::FieldDomainName] = QStringLiteral("fresh.example");
        fresh.values[store::FieldEMail] = QStringLiteral("me@fresh.example");
        fresh.values[store::FieldAccountName] = QStringLiteral("me");
        fresh.values[store::FieldPassword] = QStringLiteral("pw");
        fresh.values[store::FieldMoreInformation] = QString();
        records.push_back(fresh);

        const QString again = m_dir.filePath(QStringLiteral("edit-again.kdbx"));
        QVERIFY(writeAll(again, kdbx::writeFile(kdbx::fileFromRecords(records, read), m.key)));
        QString error;
        const QJsonArray seen = peer({QStringLiteral("dump"), again}, Password, &error);
        QCOMPARE(seen.size(), 31);
        QHash<QString, QJsonObject> before, after;
        // The old entries by UUID. An entry of the new file that is not found here can only be the
        // added one, so this tells new entries from existing ones in the loop below.
        for (const QJsonValue& v : m.dump)
            before.insert(v.toObject().value(QStringLiteral("uuid")).toString(), v.toObject());
        int news = 0;
        for (const QJsonValue& v : seen) {
            const QJsonObject e = v.toObject();
            const QString uuid = e.value(QStringLiteral("uuid")).toString();
            if (!before.contains(uuid)) {
                ++news;
                QCOMPARE(e.value(QStringLiteral("title")).toString(), QStringLiteral("fresh.example"));
                // The record's one domain name is expected in both the title and the URL of the
                // new entry.
                QCOMPARE(e.value(QStringLiteral("url")).toString(), QStringLiteral("fresh.example"));
                QCOMPARE(e.value(QStringLiteral("strings")).toObject().value(QStringLiteral("EMail")).toString(),
                         QStringLiteral("me@fresh.example"));
                QCOMPARE(e.value(QStringLiteral("password")).toString(), QStringLiteral("pw"));
                continue;
            }
            const QJsonObject old = before.value(uuid);
            if (!std::count(std::begin(changed), std::end(changed), uuid)) {
                // The whole object is compared, its History included, so an entry nobody touched
                // must not gain a version.
                QCOMPARE(e, old);
                continue;
            }
            // Its replaced version is the last in History; every other value stays.
            const QJsonArray history = e.value(QStringLiteral("history")).toArray();
            // Exactly one more version than before: an entry with 2 old versions must now have 3,
            // and one without History must have 1.
            QCOMPARE(history.size(), old.value(QStringLiteral("history")).toArray().size() + 1);
            QJsonObject last = history.last().toObject(), oldTop = old;
            // These keys are taken out of both sides because they belong to an entry's place in
            // the file and not to the contents of a version. What is left of the last version must
            // equal the entry as it was before the edit.
            for (const char* k : {"uuid", "path", "history"}) {
                last.remove(QLatin1String(k));
                oldTop.remove(QLatin1String(k));
            }
            QCOMPARE(last, oldTop);
            // Password, notes and otp are missing from this list because they are the three values
            // edited above, one in each changed record.
            for (const char* k : {"title", "username", "url", "strings", "attachments", "tags", "customdata"})
                QCOMPARE(e.value(QLatin1String(k)), old.value(QLatin1String(k)));
        }
        // With 31 entries in all, exactly one new entry means that the 30 old ones are still there
        // under their UUIDs.
        QCOMPARE(news, 1);
        // Gives an empty object for a UUID that is not there, so the comparisons below fail on an
        // empty string instead of crashing.
        const auto find = [&](const QString& uuid) {
            for (const QJsonValue& v : seen)
                if (v.toObject().value(QStringLiteral("uuid")).toString() == uuid)
                    return v.toObject();
            return QJsonObject();
        };
        QCOMPARE(find(changed[0]).value(QStringLiteral("password")).toString(),
                 QStringLiteral("n\u00e9w <pass> & \"word\""));
        QCOMPARE(find(changed[1]).value(QStringLiteral("notes")).toString(), QStringLiteral("new notes\r\nwith CR LF"));
        QVERIFY(find(changed[2]).value(QStringLiteral("otp")).toString().contains(QLatin1String("GEZDGNBVGY3TQOJQ")));
    }

    // Damaged files and wrong keys: an error a person understands, of the kind that says which.
    void damagedFilesGiveClearErrors_data()
    {
        // The damage column is a small command that the test takes apart: "truncate" and "flip"
        // with a position, or "password" and "keyfile" alone. A position counts from the start of
        // the file, from the end if negative, or from the first byte after the header if it begins
        // with "header+". There a KDBX 4 file has 32 bytes of SHA-256, 32 bytes of HMAC, then
        // blocks of 32 bytes of HMAC, 4 bytes of size and the data; so header+40 is in the
        // header's HMAC and header+97 in the first block's size.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("kind");
        const int corrupt = int(core::Error::Kind::Corrupt), wrong = int(core::Error::Kind::WrongKey),
                  bad = int(core::Error::Kind::BadInput);
        QTest::newRow("empty") << "truncate 0" << bad;
        QTest::newRow("signature only") << "truncate 8" << bad;
        QTest::newRow("inside the header") << "truncate 60" << corrupt;
        QTest::newRow("before the header's check sum") << "truncate header+10" << corrupt;
        QTest::newRow("inside the first block") << "truncate header+100" << corrupt;
        QTest::newRow("the last byte") << "truncate -1" << corrupt;
        QTest::newRow("signature") << "flip 1" << bad;
        QTest::newRow("a header field") << "flip 30" << corrupt;
        QTest::newRow("the header's check sum") << "flip header+3" << corrupt;
        // This code depends on the key, so with the header's check sum intact a mismatch looks
        // just like a wrong password and is reported as one. Once it matches, the key is known to
        // be right, and a bad block further on counts as damage.
        QTest::newRow("the header's authentication code") << "flip header+40" << wrong;
        QTest::newRow("a block's authentication code") << "flip header+70" << corrupt;
        QTest::newRow("a block's size") << "flip header+97" << corrupt;
        QTest::newRow("the payload") << "flip -200" << corrupt;
        QTest::newRow("the final block") << "flip -2" << corrupt;
        QTest::newRow("wrong password") << "password" << wrong;
        QTest::newRow("a key file it does not need") << "keyfile" << wrong;
    }

    void damagedFilesGiveClearErrors()
    {
        QFETCH(QString, damage);
        QFETCH(int, kind);
        // Static, so the file is made once and shared by all 16 rows. Each row damages its own
        // copy of the bytes and of the key.
        static const Made m = make(QStringLiteral("damage"), QStringLiteral("aes"), QStringLiteral("argon2d"), {}, true,
                                   40);
        QByteArray bytes = readAll(m.file);
        // The field that ends a KDBX 4 header: the id 0, the size 4 in four little-endian bytes
        // and the data CR LF CR LF, 9 bytes in all. Adding 9 gives the first byte after the
        // header. The length has to be passed because the bytes begin with a zero, where a C
        // string would end.
        const qsizetype header = bytes.indexOf(QByteArray("\x00\x04\x00\x00\x00\r\n\r\n", 9)) + 9;
        // If the field is not found, indexOf() gives -1 and header becomes 8, so this check also
        // stops a row whose file could not be made.
        QVERIFY(header > 9);
        const QStringList words = damage.split(QLatin1Char(' '));
        // For example, "header+40" gives header + 40, "30" gives 30, and "-2" gives the last byte
        // but one.
        const auto at = [&](const QString& where) {
            if (where.startsWith(QLatin1String("header+")))
                return header + where.mid(7).toLongLong();
            const qsizetype n = where.toLongLong();
            return n < 0 ? bytes.size() + n : n;
        };
        kdbx::Key key = m.key;
        // A flip inverts one bit, so the byte is certain to differ from before. The last branch
        // adds a key file to the correct password, which makes another composite key.
        if (words[0] == QLatin1String("truncate"))
            bytes.truncate(at(words[1]));
        else if (words[0] == QLatin1String("flip"))
            bytes[at(words[1])] = char(bytes[at(words[1])] ^ 0x10);
        else if (words[0] == QLatin1String("password"))
            key.password = QStringLiteral("not it");
        else
            key.keyFile = kdbx::keyFileKey("some file");
        try {
            kdbx::readFile(bytes, key);
            QFAIL("a damaged file was read");
        } catch (const core::Error& e) {
            QVERIFY2(int(e.kind()) == kind, qPrintable(e.text()));
            QVERIFY(e.text().contains(QLatin1String("KeePass")));
            QVERIFY(!e.text().contains(Password));
        }
    }

    // Twofish is refused by name, with what to do instead.
    void twofishIsRefused()
    {
        const Made m = make(QStringLiteral("twofish"), QStringLiteral("aes"), QStringLiteral("argon2d"), {}, true, 1);
        QByteArray bytes = readAll(m.file);
        const QByteArray aes = QByteArray::fromHex("31c1f2e6bf714350be5805216afc5aff");
        const qsizetype at = bytes.indexOf(aes);
        QVERIFY(at > 0);
        bytes.replace(at, 16, QByteArray::fromHex("ad68f29f576f4bb9a36ad47af965346c"));
        // As KeePass would have written it: the header's check sum over the new header.
        const qsizetype header = bytes.indexOf(QByteArray("\x00\x04\x00\x00\x00\r\n\r\n", 9)) + 9;
        // Without the new check sum the file would count as corrupt, like the "a header field"
        // row, and never get as far as its cipher. The header's HMAC is not renewed, so the
        // refusal asked for below must come before the key is checked.
        bytes.replace(header, 32, kdbx::sha256(bytes.left(header)));
        try {
            kdbx::readFile(bytes, m.key);
            QFAIL("a Twofish file was read");
        } catch (const core::Error& e) {
            QCOMPARE(e.kind(), core::Error::Kind::BadInput);
            QVERIFY2(e.text().contains(QLatin1String("Twofish")) && e.text().contains(QLatin1String("AES-256")),
                     qPrintable(e.text()));
        }
    }

    // A KeePass XML key file whose hash does not match its key is damaged, not another key.
    void keyFileWithWrongHashIsRefused()
    {
        QByteArray file = kdbx::newKeyFile();
        const qsizetype at = file.indexOf("Hash=\"") + 6;
        // Always puts a different digit there, and one that is still valid hex, so the file stays
        // well formed and only the hash is wrong.
        file[at] = file[at] == 'A' ? 'B' : 'A';
        QVERIFY_THROWS_EXCEPTION(core::Error, kdbx::keyFileKey(file));
        const QByteArray good = kdbx::newKeyFile();
        // Takes the key from the file's text without the code under test: whatever follows the
        // first "> has its white space removed, and the first 64 hex digits are the 32 bytes of
        // the key.
        const QByteArray hex = good.mid(good.indexOf("\">") + 2).simplified().replace(' ', "").left(64);
        QCOMPARE(kdbx::keyFileKey(good), QByteArray::fromHex(hex));
    }

    // A KDBX 4.1 file stays 4.1; nothing is ever written older than 4.0.
    void formatVersionIsNeverLowered()
    {
        kdbx::File f = kdbx::fileFromRecords({}, kdbx::File{});
        // 1 MiB and a single pass keep the key derivation quick; the test is about version numbers
        // only.
        f.kdf.memoryBytes = 1 << 20;
        f.kdf.iterations = 1;
        f.major = 4;
        f.minor = 1;
        kdbx::Key key;
        key.password = Password;
        const kdbx::File read = kdbx::readFile(kdbx::writeFile(f, key), key);
        QCOMPARE(read.major, quint16(4));
        QCOMPARE(read.minor, quint16(1));
        const kdbx::File again = kdbx::fileFromRecords({}, read);
        QCOMPARE(again.minor, quint16(1));
        kdbx::File old;
        old.major = 3;
        old.minor = 1;
        QCOMPARE(kdbx::fileFromRecords({}, old).major, quint16(4));
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc file has to be included below
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestKdbx)
#include "test_kdbx.moc"
