/*
 * Deals with what Syncthing does to a database kept in a synchronised folder. Conflict copies are
 * recognised by name beside the database, merged into the open one and then deleted, while
 * ConflictWatcher only signals that such copies exist and leaves the merging to its listener.
 * Separately, the rollback journal is kept from being synchronised by adding a line to the
 * .stignore of the nearest enclosing Syncthing folder, unless a line there already covers it.
 */
#include "syncfolder.h"

#include "database.h"
#include "filesystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

#include <cstring>

namespace store {

namespace {

QRegularExpression conflictName(const QString& databaseFile)
{
    // Syncthing keeps the last extension: name.sync-conflict-YYYYMMDD-HHMMSS-DEVICE.ext
    const QFileInfo info(databaseFile);
    const QString name = info.fileName();
    // The test is dot > 0, not >= 0, so a name whose only dot comes first counts as all base.
    // "Tresk.db" splits into "Tresk" and ".db", with the dot kept in ext. Both parts are escaped
    // below because they may hold characters special to a regular expression.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    return QRegularExpression(QStringLiteral("^%1\\.sync-conflict-\\d{8}-\\d{6}-[A-Za-z0-9]+%2$")
                                  .arg(QRegularExpression::escape(base), QRegularExpression::escape(ext)));
}

// Whether one .stignore line excludes `rel` (the journal's path inside the folder). Plain
// patterns and globs are understood; a negated line never counts as excluding.
bool excludes(QString line, const QString& rel)
{
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1String("//")) || line.startsWith(QLatin1Char('#'))
        || line.startsWith(QLatin1Char('!')))
        return false;
    // Both prefixes are four characters long and may be stacked in either order, so they are
    // stripped until none is left.
    while (line.startsWith(QLatin1String("(?d)")) || line.startsWith(QLatin1String("(?i)")))
        line = line.mid(4);
    const bool anchored = line.startsWith(QLatin1Char('/'));
    if (anchored)
        line = line.mid(1);
    line.replace(QLatin1String("**"), QLatin1String("*"));
    const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(
        line, QRegularExpression::UnanchoredWildcardConversion));
    const QRegularExpression whole(QRegularExpression::anchoredPattern(glob.pattern()));
    // With rel "v/Tresk.db-journal", the pattern "/Tresk.db-journal" does not match, as it is tied
    // to the folder's root, but "*.db-journal" does, through the file name alone.
    if (anchored || line.contains(QLatin1Char('/')))
        return whole.match(rel).hasMatch();
    // An unanchored pattern matches a name at any level.
    return whole.match(QFileInfo(rel).fileName()).hasMatch() || whole.match(rel).hasMatch();
}

} // namespace

// Looks only in the database's own folder. Sorting by name puts the copies in order of their time
// stamps, since those have a fixed width, so older copies are merged first.
QStringList conflictCopies(const QString& databaseFile)
{
    const QFileInfo info(databaseFile);
    const QRegularExpression re = conflictName(databaseFile);
    QStringList found;
    const QStringList names = QDir(info.absolutePath()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& n : names)
        if (re.match(n).hasMatch())
            found << info.absoluteDir().absoluteFilePath(n);
    return found;
}

// Each copy is handled on its own: a store::Error puts its text in refused and the loop goes on
// with the next. A copy is deleted only after mergeFile has returned, so a refused merge leaves it
// on disk for another try.
ConflictMerge mergeConflictCopies(Database& db)
{
    ConflictMerge out;
    for (const QString& copy : conflictCopies(db.fileName())) {
        try {
            const MergeResult r = mergeFile(db, copy);
            // Through the file system seam, so that a simulated power cut can fall between commit and deletion.
            if (const int err = FileSystem::current().remove(copy))
                throw Error(QStringLiteral("Merged \"%1\", but could not delete it: %2.")
                                .arg(QDir::toNativeSeparators(copy), QString::fromLocal8Bit(strerror(err))));
            // Reached only once the copy is gone. If the deletion failed, the copy is listed as
            // refused and its counts are left out, although its records were merged.
            out.merged << copy;
            out.totals.added += r.added;
            out.totals.updated += r.updated;
            out.totals.deleted += r.deleted;
            out.totals.kept += r.kept;
            out.totals.changed = out.totals.changed || r.changed;
        } catch (const Error& e) {
            out.refused << e.text();
        }
    }
    return out;
}

// Climbs from the database's folder and stops at the first one holding .stfolder, so the innermost
// wins when they are nested. Empty means that no folder up to the root has it.
QString syncthingFolder(const QString& databaseFile)
{
    QDir dir = QFileInfo(databaseFile).absoluteDir();
    for (;;) {
        if (QFileInfo::exists(dir.filePath(QStringLiteral(".stfolder"))))
            return dir.absolutePath();
        if (dir.isRoot() || !dir.cdUp())
            return {};
    }
}

// Returns a message to show when a line was added, and an empty string when there was nothing to
// do. For /s/v/Tresk.db with /s as the Syncthing folder, the line is "/v/Tresk.db-journal".
QString ensureJournalIgnored(const QString& databaseFile)
{
    const QString folder = syncthingFolder(databaseFile);
    if (folder.isEmpty())
        return {};
    const QString journal = QFileInfo(databaseFile).absoluteFilePath() + QStringLiteral("-journal");
    const QString rel = QDir(folder).relativeFilePath(journal);
    const QString ignore = QDir(folder).filePath(QStringLiteral(".stignore"));
    QByteArray text;
    {
        QFile f(ignore);
        // A file that is missing is fine and gets created below. One that exists but cannot be
        // read must stop here: going on with empty text would replace the user's own patterns.
        if (f.exists() && !f.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("Could not read \"%1\": %2.").arg(QDir::toNativeSeparators(ignore), f.errorString()),
                        Error::Kind::ReadOnly);
        if (f.isOpen())
            text = f.readAll();
    }
    for (const QString& line : QString::fromUtf8(text).split(QLatin1Char('\n')))
        if (excludes(line, rel))
            return {};
    const QString pattern = QLatin1Char('/') + rel;
    // Without this newline the added text would run on from the user's last pattern and change it.
    if (!text.isEmpty() && !text.endsWith('\n'))
        text += '\n';
    text += "// Tresk: the database's rollback journal must never be copied to another device,\n"
            "// where it would be played back into that device's copy of the vault.\n";
    text += pattern.toUtf8() + '\n';
    // QSaveFile puts the new text in place only at commit, so a failed write leaves the earlier
    // .stignore whole.
    QSaveFile out(ignore);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        throw Error(QStringLiteral("Could not add \"%1\" to \"%2\" (%3). Add that line yourself, so that Syncthing never "
                                   "copies the database's journal file to another device.")
                        .arg(pattern, QDir::toNativeSeparators(ignore), out.errorString()),
                    Error::Kind::ReadOnly);
    return QStringLiteral("Tresk added \"%1\" to \"%2\", so that Syncthing never copies the database's journal file to "
                          "another device.")
        .arg(pattern, QDir::toNativeSeparators(ignore));
}

// Watches the folder, not the database file, because a conflict copy arrives as a new name. Copies
// already there at construction are not announced until something in the folder changes.
ConflictWatcher::ConflictWatcher(const QString& databaseFile, QObject* parent)
    : QObject(parent), m_file(databaseFile), m_watcher(new QFileSystemWatcher(this)), m_settle(new QTimer(this))
{
    m_settle->setSingleShot(true);
    m_settle->setInterval(300);
    m_watcher->addPath(QFileInfo(databaseFile).absolutePath());
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &ConflictWatcher::folderChanged);
    connect(m_settle, &QTimer::timeout, this, [this] {
        // The folder changes for many reasons, so the names are looked up again before anything is
        // emitted.
        if (!conflictCopies(m_file).isEmpty())
            emit conflictCopyAppeared();
    });
}

void ConflictWatcher::folderChanged()
{
    // start() on a running timer begins the wait again: changes at 0, 200 and 400 ms lead to a
    // single look at 700 ms.
    m_settle->start();
}

} // namespace store
