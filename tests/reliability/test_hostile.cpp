// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile files. Every single-byte change and every truncation of the settings file, and a sample
// of byte changes of the database file, end in a clear core::Error naming the file (or, for the
// settings, in the password simply not opening it), never in a crash, a hang, wrong data or a
// write to either file.

#include "files.h"
#include "helperprocess.h"
#include "testvault.h"

#include "store/recordset.h"
#include "store/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace reliability;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

struct Stamp {
    qint64 size = -1;
    qint64 mtimeNs = -1;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

} // namespace

class TestHostile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void settingsByteChanges();
    void settingsTruncations();
    void databaseByteChanges();

private:
    // What a start with this settings file comes to; an empty string when it is a clear refusal
    // or the vault as it was, else what went wrong.
    QString startWithSettings(const QByteArray& bytes);

    std::unique_ptr<testing_support::TestVault> m_vault;
    // Variants go to a copy of the settings file (its DatabaseFile is absolute), on a RAM disk
    // when there is one: some two hundred thousand of them are written.
    std::unique_ptr<QTemporaryDir> m_variantDir;
    QString m_variantPath;
    QByteArray m_settings;
    QByteArray m_database;
    Stamp m_databaseStamp;
    std::map<qint64, Values> m_rows;
    int m_refused = 0, m_wrongPassword = 0, m_opened = 0;
};

void TestHostile::initTestCase()
{
    m_vault = std::make_unique<testing_support::TestVault>();
    m_vault->fill(12);
    m_settings = readFile(m_vault->settingsPath());
    m_database = readFile(m_vault->databasePath());
    QVERIFY(!m_settings.isEmpty() && !m_database.isEmpty());
    m_databaseStamp = stamp(m_vault->databasePath());
    m_variantDir = QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                       ? std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/tresk-hostile-XXXXXX"))
                       : std::make_unique<QTemporaryDir>();
    QVERIFY(m_variantDir->isValid());
    m_variantPath = m_variantDir->filePath(QStringLiteral("tresk.json"));
    auto db = m_vault->openDatabase();
    m_rows = readAll(*db);
}

QString TestHostile::startWithSettings(const QByteArray& bytes)
{
    const QString path = m_variantPath;
    if (!writeFile(path, bytes))
        return QStringLiteral("cannot write the variant");
    const Stamp settingsStamp = stamp(path);
    QString problem;
    try {
        const store::Settings s = store::Settings::load(path);
        // The recovery answer tries both slots: the program slot first, then the sheet's.
        const store::Unlocked u = s.unlock(testing_support::SecretPassword, path);
        if (u.access == store::Unlocked::Access::None) {
            ++m_wrongPassword;
        } else if (u.access != store::Unlocked::Access::SecretSheet || !u.sheet) {
            problem = QStringLiteral("the recovery answer opened the program slot");
        } else {
            try {
                auto db = store::Database::open(*u.connection);
                if (readAll(*db) != m_rows)
                    problem = QStringLiteral("the vault opened with other records");
                else
                    ++m_opened;
            } catch (const core::Error& e) {
                // Only the path can have changed: then that other file does not open.
                if (!e.text().contains(QStringLiteral("Could not open the database")))
                    problem = QStringLiteral("unclear error: ") + e.text();
                ++m_refused;
            }
        }
    } catch (const core::Error& e) {
        if (!e.text().contains(QDir::toNativeSeparators(path)))
            problem = QStringLiteral("the error does not name the settings file: ") + e.text();
        ++m_refused;
    }
    if (problem.isEmpty() && (stamp(path) != settingsStamp || readFile(path) != bytes))
        problem = QStringLiteral("the settings file was written");
    if (problem.isEmpty() && stamp(m_vault->databasePath()) != m_databaseStamp)
        problem = QStringLiteral("the database was written");
    return problem;
}

void TestHostile::settingsByteChanges()
{
    for (int i = 0; i < m_settings.size(); ++i) {
        for (int b = 0; b < 256; ++b) {
            if (char(b) == m_settings[i])
                continue;
            QByteArray variant = m_settings;
            variant[i] = char(b);
            const QString problem = startWithSettings(variant);
            if (!problem.isEmpty())
                QFAIL(qPrintable(QStringLiteral("byte %1 set to %2: %3").arg(i).arg(b).arg(problem)));
        }
    }
    QCOMPARE(readFile(m_vault->databasePath()), m_database);
    qInfo("%d refused, %d did not open with the password, %d opened the vault unchanged", m_refused, m_wrongPassword,
          m_opened);
}

void TestHostile::settingsTruncations()
{
    for (int n = 0; n < m_settings.size(); ++n) {
        const QString problem = startWithSettings(m_settings.left(n));
        if (!problem.isEmpty())
            QFAIL(qPrintable(QStringLiteral("cut to %1 bytes: %2").arg(n).arg(problem)));
    }
    QCOMPARE(readFile(m_vault->databasePath()), m_database);
}

void TestHostile::databaseByteChanges()
{
    const QString dbPath = m_vault->databasePath();
    const QByteArray settingsBefore = readFile(m_vault->settingsPath());
    const Stamp settingsStamp = stamp(m_vault->settingsPath());
    const store::ConnectionSettings conn = m_vault->connection();

    // The first page's header and salt byte by byte, then positions spread over every page, with
    // a fixed seed so that a failure can be repeated.
    std::vector<int> positions;
    for (int i = 0; i < 128; ++i)
        positions.push_back(i);
    QRandomGenerator rng(20261222);
    for (int i = 0; i < 600; ++i)
        positions.push_back(int(rng.bounded(quint32(m_database.size()))));

    int refused = 0, unchanged = 0, foundByCheck = 0;
    for (const int pos : positions) {
        QByteArray variant = m_database;
        variant[pos] = char(variant[pos] ^ char(rng.bounded(1, 256)));
        QVERIFY(writeFile(dbPath, variant));
        const Stamp before = stamp(dbPath);
        try {
            auto db = store::Database::open(conn);
            store::Recordset rs(*db);
            rs.open();
            // A change in a page that opening does not read (the next ID's page, a free page) is
            // found when that page is used; until then every record reads as it was.
            QVERIFY2(readAll(*db) == m_rows, qPrintable(QStringLiteral("byte %1: other records").arg(pos)));
            if (integrityCheck(*db) == QLatin1String("ok"))
                ++unchanged;
            else
                ++foundByCheck;
        } catch (const core::Error& e) {
            QVERIFY2(e.text().contains(QDir::toNativeSeparators(dbPath)), qPrintable(e.text()));
            QVERIFY2(e.kind() == core::Error::Kind::WrongKey || e.kind() == core::Error::Kind::Corrupt,
                     qPrintable(e.text()));
            ++refused;
        }
        QVERIFY2(stamp(dbPath) == before && readFile(dbPath) == variant,
                 qPrintable(QStringLiteral("byte %1: the database was written").arg(pos)));
        QVERIFY(!QFile::exists(dbPath + QStringLiteral("-journal")));
    }
    QVERIFY(writeFile(dbPath, m_database));
    QCOMPARE(readFile(m_vault->settingsPath()), settingsBefore);
    QCOMPARE(stamp(m_vault->settingsPath()), settingsStamp);
    qInfo("%d byte changes refused at opening, %d found only by the integrity check, %d went unread", refused,
          foundByCheck, unchanged);
}

QTEST_GUILESS_MAIN(TestHostile)
#include "test_hostile.moc"
