// SPDX-License-Identifier: GPL-3.0-or-later
// KeePass files against pykeepass and keepassxc-cli: each reads what Tresk writes, Tresk reads
// what each writes, and a file read and written again holds the same entries.

#include "peer.h"

#include "core/error.h"
#include "kdbx/crypto.h"
#include "kdbx/file.h"
#include "kdbx/key.h"
#include "kdbx/mapping.h"
#include "passwords/otpsetting.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace testing_support;
using store::AccountRecord;

namespace {

const QString Password = QStringLiteral("p\u00e4ss w\u00f6rd \U0001F511");

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A key file in each form KeePass knows.
QByteArray keyFileOf(const QString& form)
{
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
    if (qsizetype(records.size()) != dump.size())
        return QStringLiteral("%1 records for %2 entries").arg(records.size()).arg(dump.size());
    QHash<QString, QJsonObject> byUuid;
    for (const QJsonValue& v : dump)
        byUuid.insert(v.toObject().value(QStringLiteral("uuid")).toString(), v.toObject());
    for (const AccountRecord& r : records) {
        const QString uuid = uuidHexOf(r);
        if (!byUuid.contains(uuid))
            return QStringLiteral("record of entry %1, which the peer does not see").arg(uuid);
        const QJsonObject e = byUuid.value(uuid);
        const auto s = [&](const char* k) { return e.value(QLatin1String(k)).toString(); };
        const QString title = s("title").isEmpty() ? s("url") : s("title");
        const QString email = e.value(QStringLiteral("strings")).toObject().value(QStringLiteral("EMail")).toString();
        const QStringList want{title, email, s("username"), s("password"), s("notes")};
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            if (r.values[size_t(f)].value_or(QString()) != want[f - 1])
                return QStringLiteral("entry %1: %2 is \"%3\", the peer has \"%4\"")
                    .arg(uuid, store::fieldNames()[f], r.values[size_t(f)].value_or(QString()), want[f - 1]);
        const auto otp = r.extras.find(QStringLiteral("otp"));
        const QString wantOtp = s("otp").isEmpty() ? QString() : otp::OtpSetting::fromUri(s("otp")).toUri();
        if ((otp == r.extras.end() ? QString() : otp->second) != wantOtp)
            return QStringLiteral("entry %1: the two-factor setting differs").arg(uuid);
    }
    return {};
}

struct Made {
    QString file, keyFile;
    kdbx::Key key;
    QJsonArray dump;
};

} // namespace

class TestKdbx : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // A file pykeepass makes with `entries` generated entries, and what pykeepass sees in it.
    Made make(const QString& name, const QString& cipher, const QString& kdf, const QString& keyForm, bool withPassword,
              int entries)
    {
        Made m;
        m.file = m_dir.filePath(name + QStringLiteral(".kdbx"));
        QStringList args{QStringLiteral("make"),  m.file, QStringLiteral("--cipher"),  cipher,
                         QStringLiteral("--kdf"), kdf,    QStringLiteral("--entries"), QString::number(entries)};
        if (!keyForm.isEmpty()) {
            m.keyFile = m_dir.filePath(name + QStringLiteral(".key"));
            const QByteArray contents = keyFileOf(keyForm);
            if (!writeAll(m.keyFile, contents))
                return m;
            args << QStringLiteral("--keyfile") << m.keyFile;
            m.key.keyFile = kdbx::keyFileKey(contents);
        }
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
        for (const char* cipher : {"aes", "chacha20"})
            for (const char* kdf : {"argon2d", "argon2id", "aeskdf"}) {
                QTest::addRow("%s %s password, 1000 entries", cipher, kdf) << cipher << kdf << "" << true << 1000;
                for (const char* form : {"xml1", "xml2", "raw32", "hex64", "other"})
                    for (bool withPassword : {true, false})
                        QTest::addRow("%s %s %s%s", cipher, kdf, form, withPassword ? " + password" : "")
                            << cipher << kdf << form << withPassword << 12;
            }
    }

    void readsAndWritesBackWhatPeersSee()
    {
        QFETCH(QString, cipher);
        QFETCH(QString, kdf);
        QFETCH(QString, keyForm);
        QFETCH(bool, withPassword);
        QFETCH(int, entries);
        const QString name = QStringLiteral("%1-%2-%3-%4").arg(cipher, kdf, keyForm).arg(withPassword);
        const Made m = make(name, cipher, kdf, keyForm, withPassword, entries);
        QCOMPARE(m.dump.size(), entries);

        const kdbx::File read = kdbx::readFile(readAll(m.file), m.key);
        QCOMPARE(read.cipher, cipher == QLatin1String("aes") ? kdbx::Cipher::Aes256 : kdbx::Cipher::ChaCha20);
        QCOMPARE(read.kdf.kdf, kdf == QLatin1String("aeskdf")     ? kdbx::Kdf::AesKdf
                               : kdf == QLatin1String("argon2id") ? kdbx::Kdf::Argon2id
                                                                  : kdbx::Kdf::Argon2d);
        const std::vector<AccountRecord> records = kdbx::recordsFromFile(read);
        const QString fieldDiff = compareFields(records, m.dump);
        QVERIFY2(fieldDiff.isEmpty(), qPrintable(fieldDiff));

        const QString again = m_dir.filePath(name + QStringLiteral("-again.kdbx"));
        QVERIFY(writeAll(again, kdbx::writeFile(kdbx::fileFromRecords(records, read), m.key)));
        QString error;
        QStringList dumpArgs{QStringLiteral("dump"), again};
        if (!m.keyFile.isEmpty())
            dumpArgs << QStringLiteral("--keyfile") << m.keyFile;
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
        QVERIFY(written.major >= 4);
    }
};

QTEST_GUILESS_MAIN(TestKdbx)
#include "test_kdbx.moc"
