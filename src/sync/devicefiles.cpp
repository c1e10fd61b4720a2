// SPDX-License-Identifier: GPL-3.0-or-later
#include "devicefiles.h"

#include "core/secure.h"
#include "store/database.h"
#include "store/filesystem.h"
#include "syncfolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace syncing {

using core::Error;
using core::SecureBytes;
using namespace store;

namespace {

// Set while this thread writes a device file or a new Tresk.db: the commits on those files are
// not the vault's own writes.
thread_local bool t_busy = false;
QString g_problem;

struct Busy {
    bool was = t_busy;
    Busy() { t_busy = true; }
    ~Busy() { t_busy = was; }
};

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

QPair<QString, QString> baseAndExt(const QString& databaseFile)
{
    const QString name = QFileInfo(databaseFile).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? qMakePair(name.left(dot), name.mid(dot)) : qMakePair(name, QString());
}

// Tresk's temporary files beside the database all start with this (and are ignored with it).
QString hiddenPrefix(const QString& databaseFile)
{
    return QFileInfo(databaseFile)
        .absoluteDir()
        .filePath(QLatin1Char('.') + QFileInfo(databaseFile).fileName() + QLatin1Char('.'));
}

QString randomTail()
{
    return QString::number(QRandomGenerator::global()->generate64(), 16);
}

// The folder-relative path Syncthing's patterns see.
QString relativeIn(const QString& folder, const QString& file)
{
    return QDir(folder).relativeFilePath(QFileInfo(file).absoluteFilePath());
}

QByteArray stampOf(const struct stat& st)
{
    return QByteArray::number(quint64(st.st_ino)) + ':' + QByteArray::number(qint64(st.st_size)) + ':'
           + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qint64(st.st_mtim.tv_nsec));
}

// Holds the folder's publishing lock: two programs of this device (the window and a tresk-cli
// command) write the device file one after the other, the later copy last.
class PublishLock {
public:
    explicit PublishLock(const QString& path)
    {
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            throw Error(QStringLiteral("Could not make the file \"%1\": %2.").arg(shown(path), errnoText(errno)),
                        Error::Kind::ReadOnly);
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~PublishLock() { ::close(m_fd); }
    PublishLock(const PublishLock&) = delete;
    PublishLock& operator=(const PublishLock&) = delete;

private:
    int m_fd = -1;
};

// Copies `db` as it is now into the new file `target` (same key and page size).
void exportInto(Database& db, const QString& target)
{
    FileSystem& fs = FileSystem::current();
    if (const int err = fs.writeNew(target, QByteArray()))
        throw Error(QStringLiteral("Could not create the file \"%1\": %2.").arg(shown(target), errnoText(err)),
                    Error::Kind::ReadOnly);
    {
        const SecureBytes literal = rawKeyLiteral(*db.connection().key);
        Statement attach(db, "ATTACH DATABASE ? AS device KEY ?");
        attach.bindText(1, target.toUtf8());
        attach.bindText(2,
                        QByteArrayView(reinterpret_cast<const char*>(literal.data()), qsizetype(literal.size() - 1)));
        attach.run(QStringLiteral("copy"));
    }
    try {
        db.exec("PRAGMA device.cipher_page_size = 4096", QStringLiteral("copy"));
        // One read transaction: the copy is the vault at one moment, whoever writes meanwhile.
        Transaction read(db, Transaction::Kind::Deferred);
        {
            Statement exportAll(db, "SELECT sqlcipher_export('device')");
            exportAll.step();
        }
        db.exec("PRAGMA device.user_version = " + QByteArray::number(db.schema()), QStringLiteral("copy"));
        read.commit();
    } catch (...) {
        db.execQuietly("ROLLBACK");
        db.execQuietly("DETACH DATABASE device");
        throw;
    }
    db.exec("DETACH DATABASE device", QStringLiteral("copy"));
    if (const int err = fs.sync(target))
        throw Error(QStringLiteral("Could not write the file \"%1\": %2.").arg(shown(target), errnoText(err)),
                    Error::Kind::ReadOnly);
}

void removeQuietly(const QString& file)
{
    FileSystem::current().remove(file);
    FileSystem::current().remove(file + QStringLiteral("-journal"));
}

// What a write of Tresk's own left beside the database when the machine stopped in its middle.
// Called with the publishing lock held, so no other program of this device is writing one.
void removeLeftovers(const QString& databaseFile)
{
    const QFileInfo prefix(hiddenPrefix(databaseFile));
    const QDir dir = prefix.absoluteDir();
    for (const char* kind : {"publish-*", "new-*"})
        for (const QString& n : dir.entryList({prefix.fileName() + QLatin1String(kind)}, QDir::Files | QDir::Hidden))
            FileSystem::current().remove(dir.filePath(n));
}

QString wrongKeyText(const QString& file, const struct stat& st)
{
    const QString when = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return QStringLiteral("The file \"%1\" holds the entries saved on device %2 up to %3, but it does not open with "
                          "this vault's database key. If the vault was given a new key on that device (tresk-cli "
                          "passwd --new-database-key), copy that device's settings file tresk.json to this one. "
                          "Otherwise open it with the settings file from before the new key: \"tresk-cli merge "
                          "--old-settings OLD-SETTINGS-FILE %1\".")
        .arg(shown(file), deviceOfFile(file), when);
}

// Makes a missing Tresk.db from the newest device file that opens with the key: a device that
// joins a folder finds only the others' files there.
void makeViewFromDeviceFiles(const ConnectionSettings& settings)
{
    const QString view = settings.databaseFile;
    if (syncthingFolder(view).isEmpty())
        return;
    QStringList files = deviceFiles(view);
    if (files.isEmpty())
        return;
    ensureViewIgnored(view);
    if (!splitByDevice(view))
        return;
    std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
        return QFileInfo(a).lastModified() > QFileInfo(b).lastModified();
    });
    Busy busy;
    FileSystem& fs = FileSystem::current();
    PublishLock lock(hiddenPrefix(view) + QStringLiteral("lock"));
    removeLeftovers(view);
    for (const QString& file : std::as_const(files)) {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = in.readAll();
        const QString temp = hiddenPrefix(view) + QStringLiteral("new-") + randomTail();
        if (fs.writeNew(temp, bytes) != 0 || fs.sync(temp) != 0) {
            removeQuietly(temp);
            continue;
        }
        ConnectionSettings c = settings;
        c.databaseFile = temp;
        try {
            Database::open(c); // upgrades an older file's schema, on the copy
        } catch (const Error&) {
            removeQuietly(temp);
            continue;
        }
        // link() and not rename(): a Tresk.db another program made meanwhile is never replaced.
        const int linked = ::link(QFile::encodeName(temp).constData(), QFile::encodeName(view).constData());
        removeQuietly(temp);
        if (linked == 0)
            syncDir(QFileInfo(view).absolutePath());
        return;
    }
}

} // namespace

QString deviceId(const QString& databaseFile)
{
    QByteArray machine = QSysInfo::machineUniqueId();
    if (machine.isEmpty())
        machine = QSysInfo::machineHostName().toUtf8();
    const QFileInfo info(databaseFile);
    QString folder = info.absoluteDir().canonicalPath();
    if (folder.isEmpty())
        folder = info.absolutePath();
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData("tresk-device-1\n");
    h.addData(machine);
    h.addData("\n");
    h.addData(folder.toUtf8());
    h.addData("\n");
    h.addData(info.fileName().toUtf8());
    return QString::fromLatin1(h.result().left(8).toHex());
}

QString deviceFileOf(const QString& databaseFile, const QString& id)
{
    const auto [base, ext] = baseAndExt(databaseFile);
    return QFileInfo(databaseFile).absoluteDir().filePath(base + QLatin1Char('.') + id + ext);
}

QString ownDeviceFile(const QString& databaseFile)
{
    return deviceFileOf(databaseFile, deviceId(databaseFile));
}

QStringList deviceFiles(const QString& databaseFile)
{
    const auto [base, ext] = baseAndExt(databaseFile);
    const QRegularExpression re(
        QStringLiteral("^%1\\.[0-9a-f]{16}%2$").arg(QRegularExpression::escape(base), QRegularExpression::escape(ext)));
    const QDir dir = QFileInfo(databaseFile).absoluteDir();
    QStringList found;
    for (const QString& n : dir.entryList(QDir::Files, QDir::Name))
        if (re.match(n).hasMatch())
            found << dir.absoluteFilePath(n);
    return found;
}

QString deviceOfFile(const QString& deviceFile)
{
    const QString name = QFileInfo(deviceFile).fileName();
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\.([0-9a-f]{16})\\.[^.]*$")).match(name);
    return m.hasMatch() ? m.captured(1) : name;
}

bool splitByDevice(const QString& databaseFile)
{
    const QString folder = syncthingFolder(databaseFile);
    return !folder.isEmpty() && ignoreVerdict(folder, relativeIn(folder, databaseFile)) == IgnoreVerdict::Ignored
           && ignoreVerdict(folder, relativeIn(folder, hiddenPrefix(databaseFile) + QStringLiteral("lock")))
                  == IgnoreVerdict::Ignored;
}

QString ensureViewIgnored(const QString& databaseFile)
{
    const QString folder = syncthingFolder(databaseFile);
    if (folder.isEmpty())
        return {};
    const QString view = QLatin1Char('/') + relativeIn(folder, databaseFile);
    const QString hidden = QLatin1Char('/') + relativeIn(folder, hiddenPrefix(databaseFile)) + QLatin1Char('*');
    const IgnoreVerdict viewVerdict = ignoreVerdict(folder, view.mid(1));
    const IgnoreVerdict hiddenVerdict = ignoreVerdict(folder, hidden.mid(1).chopped(1) + QStringLiteral("lock"));
    // A line of the person's keeps the vault one shared file: theirs to decide.
    if (viewVerdict == IgnoreVerdict::KeptIn
        || (viewVerdict == IgnoreVerdict::Ignored && hiddenVerdict == IgnoreVerdict::Ignored))
        return {};
    QByteArray lines = "// Tresk: this device's view of the vault and Tresk's temporary files stay on this device;\n"
                       "// each device shares only its own copy, named by the device (Tresk's docs/devices.md).\n";
    if (viewVerdict != IgnoreVerdict::Ignored)
        lines += view.toUtf8() + '\n';
    if (hiddenVerdict != IgnoreVerdict::Ignored)
        lines += hidden.toUtf8() + '\n';
    const QString ignore = QDir(folder).filePath(QStringLiteral(".stignore"));
    QString journal;
    try {
        journal = ensureJournalIgnored(databaseFile, lines, hiddenVerdict == IgnoreVerdict::KeptIn);
    } catch (const Error& e) {
        throw Error(e.text()
                        + QStringLiteral(" Add the lines \"%1\" and \"%2\" too, so that each device shares only a "
                                         "copy of the vault of its own.")
                              .arg(view, hidden),
                    e.kind());
    }
    return (journal.isEmpty() ? QString() : journal + QLatin1Char(' '))
           + QStringLiteral("Tresk added \"%1\" and \"%2\" to \"%3\": from now on this device shares its changes as "
                            "\"%4\", a file no other device writes.")
                 .arg(view, hidden, shown(ignore), QFileInfo(ownDeviceFile(databaseFile)).fileName());
}

void publishDeviceFile(Database& db)
{
    const QString view = db.fileName();
    if (!splitByDevice(view))
        return;
    Busy busy;
    const QString own = ownDeviceFile(view);
    PublishLock lock(hiddenPrefix(view) + QStringLiteral("lock"));
    removeLeftovers(view);
    const QString temp = hiddenPrefix(view) + QStringLiteral("publish-") + randomTail();
    try {
        exportInto(db, temp);
        FileSystem& fs = FileSystem::current();
        if (const int err = fs.rename(temp, own))
            throw Error(QStringLiteral("Could not write \"%1\": %2.").arg(shown(own), errnoText(err)),
                        Error::Kind::ReadOnly);
        fs.syncFolder(QFileInfo(own).absolutePath());
    } catch (...) {
        removeQuietly(temp);
        throw;
    }
    FileSystem::current().remove(temp + QStringLiteral("-journal"));
}

DeviceMerge mergeDeviceFiles(Database& db, DeviceFileStamps* stamps)
{
    DeviceMerge out;
    const QString view = db.fileName();
    if (!splitByDevice(view))
        return out;
    const QString own = ownDeviceFile(view);
    FileSystem& fs = FileSystem::current();
    for (const QString& file : deviceFiles(view)) {
        if (file == own)
            continue;
        struct stat st {};
        if (::stat(QFile::encodeName(file).constData(), &st) != 0)
            continue; // gone since the listing
        const QByteArray stamp = stampOf(st);
        if (stamps && stamps->value(file) == stamp)
            continue;
        // Syncthing renames a new version over the file whenever it likes: what is read is the
        // bytes of one version, merged from a private copy.
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            out.refused << QStringLiteral("Could not read \"%1\": %2.").arg(shown(file), in.errorString());
            continue;
        }
        const QByteArray bytes = in.readAll();
        in.close();
        QTemporaryDir dir;
        if (!dir.isValid())
            throw Error(QStringLiteral("Could not make a temporary folder to read \"%1\".").arg(shown(file)),
                        Error::Kind::ReadOnly);
        const QString copyFile = dir.filePath(QStringLiteral("device.db"));
        if (const int err = fs.writeNew(copyFile, bytes))
            throw Error(QStringLiteral("Could not copy \"%1\": %2.").arg(shown(file), errnoText(err)),
                        Error::Kind::ReadOnly);
        ConnectionSettings c = db.connection();
        c.databaseFile = copyFile;
        std::unique_ptr<Database> copy;
        try {
            Busy busy; // an older file's schema is upgraded on the copy, which is no device file
            copy = Database::open(c);
        } catch (const Error& e) {
            if (stamps)
                (*stamps)[file] = stamp; // said once per version of the file
            out.refused << (e.kind() == Error::Kind::WrongKey
                                ? wrongKeyText(file, st)
                                : QStringLiteral("Could not read \"%1\": %2").arg(shown(file), e.text()));
            continue;
        }
        const MergeResult r = merge(db, *copy);
        copy.reset();
        out.merged << file;
        out.totals.added += r.added;
        out.totals.updated += r.updated;
        out.totals.deleted += r.deleted;
        out.totals.kept += r.kept;
        out.totals.changed = out.totals.changed || r.changed;
        if (stamps)
            (*stamps)[file] = stamp;
        // A device not heard of for long, whose file adds nothing any more: its entries live on
        // in every file that merged it. Should it come back, it writes its file anew.
        const qint64 ageDays = (QDateTime::currentSecsSinceEpoch() - qint64(st.st_mtim.tv_sec)) / 86400;
        if (!r.changed && ageDays >= RetireAfterDays) {
            if (!QFileInfo::exists(own))
                publishDeviceFile(db);
            if (QFileInfo::exists(own) && fs.remove(file) == 0)
                fs.syncFolder(QFileInfo(file).absolutePath());
        }
    }
    // The first open of a vault shared as one file before: this device's file holds it all. Like
    // the copy after a write, a failure here is said and leaves the vault as it is.
    if (!QFileInfo::exists(own)) {
        try {
            publishDeviceFile(db);
        } catch (const Error& e) {
            g_problem = e.text();
        }
    }
    return out;
}

QStringList deviceFilesUnderOtherKeys(const ConnectionSettings& connection)
{
    QStringList out;
    for (const QString& file : deviceFiles(connection.databaseFile)) {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = in.readAll();
        QTemporaryDir dir;
        const QString copyFile = dir.filePath(QStringLiteral("device.db"));
        if (!dir.isValid() || FileSystem::current().writeNew(copyFile, bytes) != 0) {
            out << file; // cannot tell: keep the old keys
            continue;
        }
        ConnectionSettings c = connection;
        c.databaseFile = copyFile;
        c.previousKeys.clear();
        try {
            Busy busy;
            Database::open(c);
        } catch (const Error&) {
            out << file;
        }
    }
    return out;
}

void keepDeviceFiles()
{
    Database::setDeviceFiles(
        [](Database& db) {
            if (t_busy)
                return;
            try {
                publishDeviceFile(db);
            } catch (const Error& e) {
                g_problem = e.text();
            } catch (...) {
                g_problem = QStringLiteral("Could not write this device's copy of the vault.");
            }
        },
        [](const ConnectionSettings& settings) {
            try {
                makeViewFromDeviceFiles(settings);
            } catch (...) {
                // Opening then says that the file does not exist.
            }
        });
}

QString takeDeviceFileProblem()
{
    return std::exchange(g_problem, QString());
}

} // namespace syncing
