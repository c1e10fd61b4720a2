// SPDX-License-Identifier: GPL-3.0-or-later
#include "syncfolder.h"

#include "store/database.h"
#include "store/filesystem.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <cerrno>
#include <cstring>

namespace syncing {

using core::Error;

using namespace store;

namespace {

QRegularExpression conflictName(const QString& databaseFile)
{
    // Syncthing keeps the last extension: name.sync-conflict-YYYYMMDD-HHMMSS-DEVICE.ext
    const QFileInfo info(databaseFile);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    return QRegularExpression(QStringLiteral("^%1\\.sync-conflict-\\d{8}-\\d{6}-[A-Za-z0-9]+%2$")
                                  .arg(QRegularExpression::escape(base), QRegularExpression::escape(ext)));
}

enum class Match { None, Excluded, Included };

// What one .stignore line says of `rel` (the journal's path inside the folder): a negated line
// that matches keeps it in. Plain patterns and globs are understood.
Match matches(QString line, const QString& rel)
{
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1String("//")) || line.startsWith(QLatin1Char('#')))
        return Match::None;
    bool negated = false;
    for (;;) {
        if (line.startsWith(QLatin1String("(?d)")) || line.startsWith(QLatin1String("(?i)"))) {
            line = line.mid(4);
        } else if (line.startsWith(QLatin1Char('!'))) {
            negated = true;
            line = line.mid(1);
        } else {
            break;
        }
    }
    const bool anchored = line.startsWith(QLatin1Char('/'));
    if (anchored)
        line = line.mid(1);
    line.replace(QLatin1String("**"), QLatin1String("*"));
    const QRegularExpression glob(
        QRegularExpression::wildcardToRegularExpression(line, QRegularExpression::UnanchoredWildcardConversion));
    const QRegularExpression whole(QRegularExpression::anchoredPattern(glob.pattern()));
    bool hit;
    if (anchored || line.contains(QLatin1Char('/')))
        hit = whole.match(rel).hasMatch();
    else // an unanchored pattern matches a name at any level
        hit = whole.match(QFileInfo(rel).fileName()).hasMatch() || whole.match(rel).hasMatch();
    return !hit ? Match::None : negated ? Match::Included : Match::Excluded;
}

// The lines of an ignore file and of the files it includes ("#include NAME", relative to the
// including file, and only inside the folder, as Syncthing reads them), each file read once.
void includedLines(const QString& folder, const QString& file, QStringList& lines, QSet<QString>& seen, int depth = 0)
{
    const QString path = QDir::cleanPath(file);
    if (depth > 8 || seen.contains(path) || !path.startsWith(folder + QLatin1Char('/')))
        return;
    seen.insert(path);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return; // Syncthing itself reports an include it cannot read
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("#include ")))
            includedLines(folder, QFileInfo(path).absoluteDir().filePath(t.mid(9).trimmed()), lines, seen, depth + 1);
        else
            lines << line;
    }
}

// What the ignore file `text` of `folder` (with the files it includes) says of `rel`: Syncthing
// goes by the first line that matches.
Match firstMatch(const QString& folder, const QString& ignore, const QByteArray& text, const QString& rel)
{
    QStringList lines;
    QSet<QString> seen{QDir::cleanPath(ignore)};
    for (const QString& line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("#include ")))
            includedLines(QDir::cleanPath(folder), QDir(folder).filePath(t.mid(9).trimmed()), lines, seen);
        else
            lines << line;
    }
    Match first = Match::None;
    for (const QString& line : std::as_const(lines))
        if ((first = matches(line, rel)) != Match::None)
            break;
    return first;
}

// Whole or not at all, through the seam the power-cut tests watch: Syncthing must never read
// half an ignore list. A linked .stignore stays a link (the file it names is replaced), and the
// file keeps who may read it. Returns 0 or an errno value.
int writeIgnoreFile(const QString& ignore, const QByteArray& text)
{
    const QFileInfo info(ignore);
    const QString real = info.isSymLink() ? info.symLinkTarget() : ignore;
    const QFileDevice::Permissions mode = info.exists() ? QFile::permissions(real)
                                                        : QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                              | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (const int err = writeFileAtomically(real, text))
        return err;
    QFile::setPermissions(real, mode);
    return 0;
}

} // namespace

IgnoreVerdict ignoreVerdict(const QString& folder, const QString& rel)
{
    const QString ignore = QDir(folder).filePath(QStringLiteral(".stignore"));
    QFile f(ignore);
    if (!f.open(QIODevice::ReadOnly))
        return IgnoreVerdict::NotMentioned;
    switch (firstMatch(folder, ignore, f.readAll(), rel)) {
    case Match::Excluded: return IgnoreVerdict::Ignored;
    case Match::Included: return IgnoreVerdict::KeptIn;
    case Match::None: break;
    }
    return IgnoreVerdict::NotMentioned;
}

bool journalIgnored(const QString& folder, const QString& databaseFile)
{
    const QString journal = QFileInfo(databaseFile).absoluteFilePath() + QStringLiteral("-journal");
    const QString ignore = QDir(folder).filePath(QStringLiteral(".stignore"));
    QFile f(ignore);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return firstMatch(folder, ignore, f.readAll(), QDir(folder).relativeFilePath(journal)) == Match::Excluded;
}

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
            out.merged << copy;
            out.totals.added += r.added;
            out.totals.updated += r.updated;
            out.totals.deleted += r.deleted;
            out.totals.kept += r.kept;
            out.totals.changed = out.totals.changed || r.changed;
        } catch (const Error& e) {
            // Not the copy's fault: the caller follows the new file and merges again.
            if (e.kind() == Error::Kind::Replaced)
                throw;
            out.refused << e.text();
        }
    }
    return out;
}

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

QString ensureJournalIgnored(const QString& databaseFile, const QByteArray& extra, bool extraAtTop)
{
    const QString folder = syncthingFolder(databaseFile);
    if (folder.isEmpty())
        return {};
    const QString journal = QFileInfo(databaseFile).absoluteFilePath() + QStringLiteral("-journal");
    const QString rel = QDir(folder).relativeFilePath(journal);
    const QString ignore = QDir(folder).filePath(QStringLiteral(".stignore"));
    const QString pattern = QLatin1Char('/') + rel;
    // Either way the user can put the line there themselves, and needs to be told which.
    const auto cannotAdd = [&](const QString& what, const QString& why) {
        return Error(QStringLiteral("Could not %1 \"%2\" (%3). Add the line \"%4\" to it yourself, so that Syncthing "
                                    "never copies the database's journal file to another device.")
                         .arg(what, QDir::toNativeSeparators(ignore), why, pattern),
                     Error::Kind::ReadOnly);
    };
    QByteArray text;
    {
        QFile f(ignore);
        if (f.exists() && !f.open(QIODevice::ReadOnly))
            throw cannotAdd(QStringLiteral("read"), f.errorString());
        if (f.isOpen())
            text = f.readAll();
    }
    const Match first = firstMatch(folder, ignore, text, rel);
    if (first == Match::Excluded && extra.isEmpty())
        return {};
    const QByteArray added = first == Match::Excluded
                                 ? QByteArray()
                                 : "// Tresk: the database's rollback journal must never be copied to another device,\n"
                                   "// where it would be played back into that device's copy of the vault.\n"
                                       + pattern.toUtf8() + '\n';
    // Both in one write: a cut in between must leave the old list or the new one.
    QByteArray top, bottom;
    (first == Match::Included ? top : bottom) += added; // before a line that keeps the journal in
    (extraAtTop ? top : bottom) += extra;
    text.prepend(top);
    if (!bottom.isEmpty()) {
        if (!text.isEmpty() && !text.endsWith('\n'))
            text += '\n';
        text += bottom;
    }
    if (const int err = writeIgnoreFile(ignore, text))
        throw cannotAdd(QStringLiteral("write"), QString::fromLocal8Bit(strerror(err)));
    if (added.isEmpty())
        return {};
    return QStringLiteral("Tresk added \"%1\" to \"%2\", so that Syncthing never copies the database's journal file to "
                          "another device.")
        .arg(pattern, QDir::toNativeSeparators(ignore));
}

QStringList leftoverSyncthingFiles(const QString& databaseFile)
{
    const QFileInfo info(databaseFile);
    const QString base = info.completeBaseName();
    const QDir dir = info.absoluteDir();
    QStringList found;
    const QDateTime hourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const QString& n : dir.entryList({QStringLiteral(".syncthing.") + base + QStringLiteral("*.tmp"),
                                           QStringLiteral("~syncthing~") + base + QStringLiteral("*.tmp")},
                                          QDir::Files | QDir::Hidden, QDir::Name))
        if (QFileInfo(dir.filePath(n)).lastModified().toUTC() < hourAgo)
            found << dir.absoluteFilePath(n);
    return found;
}

ConflictWatcher::ConflictWatcher(const QString& databaseFile, QObject* parent)
    : QObject(parent), m_file(databaseFile), m_watcher(new QFileSystemWatcher(this)), m_settle(new QTimer(this))
{
    m_settle->setSingleShot(true);
    m_settle->setInterval(300);
    m_watcher->addPath(QFileInfo(databaseFile).absolutePath());
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &ConflictWatcher::folderChanged);
    connect(m_settle, &QTimer::timeout, this, [this] {
        if (!conflictCopies(m_file).isEmpty())
            emit conflictCopyAppeared();
        emit folderSettled();
    });
}

void ConflictWatcher::folderChanged()
{
    m_settle->start();
}

} // namespace syncing
