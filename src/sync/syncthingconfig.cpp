// SPDX-License-Identifier: GPL-3.0-or-later
#include "syncthingconfig.h"

#include "syncfolder.h"

#include "core/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace syncing {

using core::Error;

namespace {

// How much Syncthing may wait before it notices a change: beyond this, both devices changing the
// vault before either has the other's version is no longer rare.
constexpr int MaxWatcherDelayS = 10;

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// isEmpty() to fall through to the next place.
QString env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// The initial values stand for whatever the configuration leaves out: readFolder() overwrites a
// field only when it finds the matching attribute or element.
struct Folder {
    QString id, label, path;
    int maxConflicts = 10;  // Syncthing's default
    QString versioning;     // the versioning type; empty for none
    bool watcher = true;    // fsWatcherEnabled
    int watcherDelayS = 10; // fsWatcherDelayS
    int rescanIntervalS = 3600;
};

// "~/Sync/" becomes "/home/u/Sync": mid(1) drops the tilde but keeps the slash after it, and
// cleanPath() drops the trailing one. A form such as "~bob/x" is not expanded.
QString expandHome(QString path)
{
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    return QDir::cleanPath(path);
}

// Resolves symbolic links, so that a vault reached through a link still compares equal, as text,
// to the folder that really holds it. canonicalFilePath() is empty for a path that does not exist;
// then the cleaned absolute path serves instead.
QString canonical(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : c;
}

// Expects the reader to stand on a <folder> start tag and leaves it on the matching end tag, so
// the caller's loop goes on with the next sibling. A parse error is not reported here: it stays in
// the reader, where checkSyncthing() finds it after its loop.
Folder readFolder(QXmlStreamReader& xml)
{
    Folder f;
    // Taken before the loop below, because the reader offers only the attributes of the element it
    // currently stands on.
    const QXmlStreamAttributes a = xml.attributes();
    f.id = a.value(QLatin1String("id")).toString();
    f.label = a.value(QLatin1String("label")).toString();
    f.path = expandHome(a.value(QLatin1String("path")).toString());
    // Without the hasAttribute() tests, a missing attribute would read as "not true" or as 0 and
    // replace the defaults of Folder.
    if (a.hasAttribute(QLatin1String("fsWatcherEnabled")))
        f.watcher = a.value(QLatin1String("fsWatcherEnabled")) == QLatin1String("true");
    if (a.hasAttribute(QLatin1String("fsWatcherDelayS")))
        f.watcherDelayS = a.value(QLatin1String("fsWatcherDelayS")).toInt();
    if (a.hasAttribute(QLatin1String("rescanIntervalS")))
        f.rescanIntervalS = a.value(QLatin1String("rescanIntervalS")).toInt();
    // Ends at the end tag of the folder. That works only if every branch consumes its child
    // completely, through readElementText() or skipCurrentElement(); otherwise the loop would
    // descend into the child and stop at the wrong end tag.
    while (xml.readNextStartElement()) {
        const auto name = xml.name();
        if (name == QLatin1String("maxConflicts")) {
            bool ok = false;
            const int n = xml.readElementText().trimmed().toInt(&ok);
            // Text that is not a number keeps the default of 10.
            if (ok)
                f.maxConflicts = n;
        } else if (name == QLatin1String("versioning")) {
            // The type must be read before the element is skipped. An element without a type
            // leaves the string empty, which counts as versioning being off.
            f.versioning = xml.attributes().value(QLatin1String("type")).toString();
            xml.skipCurrentElement();
        } else if (name == QLatin1String("fsWatcherDelayS")) { // newer files write it as an element
            f.watcherDelayS = xml.readElementText().trimmed().toInt();
        } else {
            xml.skipCurrentElement();
        }
    }
    return f;
}

} // namespace

// Returns the config.xml of the first directory in the list that has one, or an empty string. The
// order of the list is therefore the order of preference.
QString syncthingConfigFile(QStringList* looked)
{
    QStringList dirs;
    if (!env("STCONFDIR").isEmpty())
        dirs << env("STCONFDIR");
    // The fallback under the home directory is used only when XDG_STATE_HOME is empty, whereas
    // ~/.config further down is searched even when XDG_CONFIG_HOME is set.
    dirs << (env("XDG_STATE_HOME").isEmpty() ? QDir::homePath() + QStringLiteral("/.local/state")
                                             : env("XDG_STATE_HOME"))
                + QStringLiteral("/syncthing");
    if (!env("XDG_CONFIG_HOME").isEmpty())
        dirs << env("XDG_CONFIG_HOME") + QStringLiteral("/syncthing");
    dirs << QDir::homePath() + QStringLiteral("/.config/syncthing");
    // XDG_CONFIG_HOME set to ~/.config would list the same directory twice; the first occurrence
    // stays, so the order is kept.
    dirs.removeDuplicates();
    // Filled before the search, so the caller can name the places looked at even when nothing was
    // found.
    if (looked)
        *looked = dirs;
    for (const QString& d : std::as_const(dirs))
        if (QFileInfo(d + QStringLiteral("/config.xml")).isFile())
            return QDir::cleanPath(d + QStringLiteral("/config.xml"));
    return {};
}

// Parses the folders, picks the one that holds the vault, then tests its settings one by one,
// adding a sentence to `risks` for each finding. Throws NotFound when the file cannot be opened
// and Corrupt when it does not parse as a Syncthing configuration.
SyncthingCheck checkSyncthing(const QString& configFile, const QString& databaseFile)
{
    const QString shown = QDir::toNativeSeparators(configFile);
    QFile file(configFile);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(
            QStringLiteral("Could not read Syncthing's configuration \"%1\": %2.").arg(shown, file.errorString()),
            Error::Kind::NotFound);
    QXmlStreamReader xml(&file);
    std::vector<Folder> folders;
    bool isConfiguration = false;
    if (xml.readNextStartElement() && xml.name() == QLatin1String("configuration")) {
        isConfiguration = true;
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("folder"))
                folders.push_back(readFolder(xml));
            else // <defaults> holds a template folder, not a shared one
                xml.skipCurrentElement();
        }
    }
    // Tested after the loop because readNextStartElement() returns false both at the end of the
    // element and on an error: a file cut short would otherwise pass for one with fewer folders.
    if (!isConfiguration || xml.hasError())
        throw Error(QStringLiteral("Could not read Syncthing's configuration \"%1\": it is not a Syncthing "
                                   "config.xml%2.")
                        .arg(shown, xml.hasError() ? QStringLiteral(" (%1)").arg(xml.errorString()) : QString()),
                    Error::Kind::Corrupt);

    SyncthingCheck out;
    const QString vault = canonical(databaseFile);
    // Points into `folders`, which must not grow or shrink from here on.
    const Folder* holder = nullptr;
    for (const Folder& f : folders) {
        // The added slash keeps "/home/u/Sync" from claiming "/home/u/Sync2/Tresk.db". Every path
        // that passes is a prefix of the same vault path, so the longest is the deepest:
        // "/home/u/Sync/Vault" wins over "/home/u/Sync" in either order.
        const QString path = canonical(f.path);
        // The innermost folder that holds the vault is the one that syncs it.
        if (vault.startsWith(path + QLatin1Char('/')) && (!holder || path.size() > canonical(holder->path).size()))
            holder = &f;
    }
    // No folder holds the vault: the result goes back without a label, a path or risks.
    if (!holder)
        return out;
    const Folder& f = *holder;
    out.folderLabel = f.label.isEmpty() ? f.id : f.label;
    out.folderPath = f.path;
    const QString name = out.folderLabel;
    // Only -1 passes. 0 is worded as "no conflict copies", 1 as "at most 1 conflict copy", 10 as
    // "at most 10 conflict copies".
    if (f.maxConflicts != -1)
        out.risks << QStringLiteral("The folder \"%1\" keeps %2 (maxConflicts %3): Syncthing deletes older ones, and "
                                    "with them any change to the vault only they hold. Set \"Max Conflicts\" to -1 "
                                    "(keep them all).")
                         .arg(name, f.maxConflicts <= 0 ? QStringLiteral("no conflict copies")
                                                        : QStringLiteral("at most %1 conflict %2")
                                                              .arg(f.maxConflicts)
                                                              .arg(f.maxConflicts == 1 ? "copy" : "copies"))
                         .arg(f.maxConflicts);
    if (f.versioning.isEmpty())
        out.risks << QStringLiteral("The folder \"%1\" keeps no older versions of its files (File Versioning is "
                                    "off): a vault replaced before Tresk merged it is gone. Choose \"Simple File "
                                    "Versioning\".")
                         .arg(name);
    // journalIgnored() is also false when .stignore cannot be opened, so a folder without one is
    // reported too.
    if (!journalIgnored(f.path, databaseFile)) {
        // The same form of line that ensureJournalIgnored() writes: for the folder "/home/u/Sync"
        // and the vault "/home/u/Sync/a/Tresk.db" it is "/a/Tresk.db-journal". The leading slash
        // ties it to the top of the folder.
        const QString pattern = QLatin1Char('/')
                                + QDir(f.path).relativeFilePath(QFileInfo(databaseFile).absoluteFilePath())
                                + QStringLiteral("-journal");
        out.risks << QStringLiteral("The folder \"%1\" does not ignore the database's journal: a write under way "
                                    "could reach another device and be played back into its vault. Add the line "
                                    "\"%2\" to \"%3\" (Tresk adds it the next time it writes).")
                         .arg(name, pattern,
                              QDir::toNativeSeparators(QDir(f.path).filePath(QStringLiteral(".stignore"))));
    }
    const QString view = QDir(f.path).relativeFilePath(QFileInfo(databaseFile).absoluteFilePath());
    // KeptIn means that the first matching line is a negated one. A vault file that is ignored, or
    // that no line mentions, adds no risk here.
    if (ignoreVerdict(f.path, view) == IgnoreVerdict::KeptIn)
        out.risks << QStringLiteral("The folder \"%1\" shares \"%2\" as one file that every device writes (a line of "
                                    "\"%3\" keeps it in): devices saving at the same time make Syncthing keep one "
                                    "version as a conflict copy, and colliding copies lose values. Remove that line; "
                                    "Tresk then shares each device's changes in a file of its own.")
                         .arg(name, view, QDir::toNativeSeparators(QDir(f.path).filePath(QStringLiteral(".stignore"))));
    // Only files unchanged for an hour are listed, so a transfer still under way is not reported
    // as a leftover.
    const QStringList leftovers = leftoverSyncthingFiles(databaseFile);
    if (!leftovers.isEmpty()) {
        QStringList names;
        for (const QString& left : leftovers)
            names << QLatin1Char('"') + QFileInfo(left).fileName() + QLatin1Char('"');
        out.risks << QStringLiteral("The folder \"%1\" holds %2 that Syncthing left from transfers cut short (%3): "
                                    "each is a whole copy of the vault, encrypted. Syncthing deletes them after a day "
                                    "(Keep Temporary Files); with Syncthing stopped, you may delete them yourself.")
                         .arg(name,
                              leftovers.size() == 1
                                  ? QStringLiteral("a temporary file of the vault")
                                  : QStringLiteral("%1 temporary files of the vault").arg(leftovers.size()),
                              names.join(QStringLiteral(", ")));
    }
    // The delay matters only while the watcher is on, so at most one of these two risks is added.
    // A delay of exactly 10 s passes; 11 s is reported.
    if (!f.watcher)
        out.risks << QStringLiteral("The folder \"%1\" is not watched for changes (fsWatcherEnabled is false): "
                                    "Syncthing sees a change to the vault only at its next full scan, every %2 s, "
                                    "and the longer it waits the likelier both devices change the vault before "
                                    "either has the other's version. Turn \"Watch for Changes\" on.")
                         .arg(name)
                         .arg(f.rescanIntervalS);
    else if (f.watcherDelayS > MaxWatcherDelayS)
        out.risks << QStringLiteral("The folder \"%1\" waits %2 s before it sends a change (fsWatcherDelayS %2): the "
                                    "longer it waits, the likelier both devices change the vault before either has "
                                    "the other's version. Set it to %3 or less.")
                         .arg(name)
                         .arg(f.watcherDelayS)
                         .arg(MaxWatcherDelayS);
    return out;
}

} // namespace syncing
