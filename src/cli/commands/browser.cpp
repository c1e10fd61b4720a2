// SPDX-License-Identifier: GPL-3.0-or-later
// browser: the host manifests for a build from source, the browsers allowed to fill, and the
// doctor that names what stands between a browser and Tresk.
#include "cli/commands/common.h"

#include "access/peer.h"
#include "browser/associations.h"
#include "browser/hostmanifest.h"
#include "browser/serverkey.h"
#include "browser/socketpath.h"
#include "store/database.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace cli {

using core::Error;

namespace {

// Sets up, lists, removes and checks the connection between browsers and Tresk. runBrowser picks
// the action from the first argument: setup writes a host manifest for each entry of browsers(),
// list and forget work on the associations in the vault, and doctor follows the way from the
// browser through its manifest and host program to the socket. The table in browsers() serves both
// setup and doctor, so both use the same user folders. The host that checkBrowser finds in a sound
// manifest goes on to checkTresk, which looks for tresk beside it.
const QString ManifestName = QLatin1String(browser::HostName) + QStringLiteral(".json");

struct BrowserPlaces {
    QString name;
    QStringList programs; // any of these on PATH: the browser is installed
    QString userFolder;   // where `browser setup` writes
    // Read by the doctor; setup writes to userFolder alone.
    QStringList systemFolders;
    // Paths whose existence shows such an install: the program itself or the folder with the
    // user's data.
    QStringList snapMarks, flatpakMarks;
    // Chooses the manifest's form, and the key under which the doctor looks for the extension:
    // allowed_origins when true, allowed_extensions when false.
    bool chromium = false;
};

// The values follow the order of the struct's fields. The first program of an entry is also the
// package name the doctor recommends, which is why firefox-esr stands before firefox.
std::vector<BrowserPlaces> browsers()
{
    const QString home = QDir::homePath();
    // Follows XDG_CONFIG_HOME when it is set, while the Firefox folder below hangs directly on the
    // home folder.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return {
        {QStringLiteral("Chromium"),
         {QStringLiteral("chromium")},
         config + QStringLiteral("/chromium/NativeMessagingHosts"),
         {QStringLiteral("/etc/chromium/native-messaging-hosts")},
         {QStringLiteral("/snap/bin/chromium"), home + QStringLiteral("/snap/chromium")},
         {home + QStringLiteral("/.var/app/org.chromium.Chromium"),
          QStringLiteral("/var/lib/flatpak/app/org.chromium.Chromium")},
         true},
        {QStringLiteral("Firefox"),
         {QStringLiteral("firefox-esr"), QStringLiteral("firefox")},
         home + QStringLiteral("/.mozilla/native-messaging-hosts"),
         {QStringLiteral("/usr/lib/mozilla/native-messaging-hosts"),
          QStringLiteral("/usr/lib64/mozilla/native-messaging-hosts")},
         {QStringLiteral("/snap/bin/firefox"), home + QStringLiteral("/snap/firefox")},
         {home + QStringLiteral("/.var/app/org.mozilla.firefox"),
          QStringLiteral("/var/lib/flatpak/app/org.mozilla.firefox")},
         false},
    };
}

QByteArray manifest(const BrowserPlaces& b, const QString& host)
{
    return browser::hostManifest(b.chromium, host);
}

// Prefers a host in tresk-cli's own folder, as in a build folder, and otherwise takes the
// installed layout: from /usr/bin the result is /usr/libexec/tresk/tresk-browser-host. That second
// path is not tested here; runSetup refuses it when it is not executable.
QString defaultHost()
{
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/tresk-browser-host");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QDir::cleanPath(QCoreApplication::applicationDirPath()
                           + QStringLiteral("/../libexec/tresk/tresk-browser-host"));
}

// Where the extension's files are to load: installed, or in the build folder beside tresk-cli.
QString extensionFolder()
{
    // Looks for manifest.json and not just the folder, because that file is what makes the folder
    // loadable as an extension.
    const QString built = QCoreApplication::applicationDirPath() + QStringLiteral("/browser-extension");
    if (QFileInfo::exists(built + QStringLiteral("/manifest.json")))
        return built;
    const QString installed = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                     QStringLiteral("webext/tresk"), QStandardPaths::LocateDirectory);
    // The fixed path is a last resort for the printed advice and is not tested for existence.
    return installed.isEmpty() ? QStringLiteral("/usr/share/webext/tresk") : installed;
}

// Needs no vault and so no password. The host is tested before the first manifest is written, and
// both browsers get one whether they are installed or not. Running it again replaces the same
// files.
int runSetup(Context& ctx)
{
    // Made absolute because on Linux the browsers require a full path to the host in a manifest.
    const QString host = QFileInfo(ctx.isSet(QStringLiteral("host")) ? ctx.value(QStringLiteral("host"))
                                                                     : defaultHost())
                             .absoluteFilePath();
    if (!QFileInfo(host).isExecutable())
        throw Error(
            QStringLiteral("The browser host %1 is not there or not executable; name it with --host.").arg(shown(host)),
            Error::Kind::NotFound);
    QString text;
    for (const BrowserPlaces& b : browsers()) {
        // mkpath also succeeds when the folder is already there.
        if (!QDir().mkpath(b.userFolder))
            throw Error(QStringLiteral("Could not make the folder %1.").arg(shown(b.userFolder)),
                        Error::Kind::ReadOnly);
        const QString path = b.userFolder + QLatin1Char('/') + ManifestName;
        // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
        // leaves an earlier manifest as it was.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(manifest(b, host)) < 0 || !file.commit())
            throw Error(QStringLiteral("Could not write %1: %2").arg(shown(path), file.errorString()),
                        Error::Kind::ReadOnly);
        text += QStringLiteral("Wrote %1 for %2.\n").arg(shown(path), b.name);
    }
    text += QStringLiteral("Now add the extension from %1: in Chromium, chrome://extensions, Developer mode, \"Load "
                           "unpacked\"; in Firefox, about:debugging, \"Load Temporary Add-on\" (its manifest.json).\n")
                .arg(shown(extensionFolder()));
    say(ctx.io.out, text);
    return ExitOk;
}

// Shows local time, to the minute.
QString when(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// With no browser connected it prints nothing and still ends with ExitOk.
int runList(Context& ctx)
{
    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString text;
    for (const browser::Association& a : browser::listAssociations(*db))
        text += oneLine(a.name) + QLatin1Char('\t') + when(a.created) + QLatin1Char('\t') + when(a.lastUsed)
                + QLatin1Char('\n');
    say(ctx.io.out, text);
    return ExitOk;
}

// Reading the second argument relies on runBrowser, which calls this with exactly two.
int runForget(Context& ctx)
{
    const QString name = ctx.args().at(1);
    const OpenVault v = openVault(ctx);
    auto db = openForWriting(ctx, v.connection);
    // A false result means that nothing had that name; it becomes an error, so a mistyped name
    // does not pass for a removal.
    if (!browser::forgetAssociation(*db, name))
        throw Error(QStringLiteral("No browser is connected as \"%1\"; \"tresk-cli browser list\" shows their names.")
                        .arg(name),
                    Error::Kind::NotFound);
    say(ctx.io.out,
        QStringLiteral("Forgot \"%1\": it must be connected again (and allowed in Tresk) before it fills.\n")
            .arg(name));
    return ExitOk;
}

// exists() follows symbolic links, so a link to nothing counts as missing.
bool anyExists(const QStringList& paths)
{
    for (const QString& p : paths)
        if (QFileInfo::exists(p))
            return true;
    return false;
}

// The problems of one browser's manifests, and the host they name (for finding tresk beside it).
QStringList checkBrowser(const BrowserPlaces& b, QString& host)
{
    QStringList problems;
    // A Snap or Flatpak is reported without ending the check, since a packaged browser may be
    // installed beside it and its manifests still matter.
    if (anyExists(b.snapMarks))
        problems << QStringLiteral(
                        "%1 is installed as a Snap, which cannot start programs such as Tresk's browser host: "
                        "install Debian's %2 package instead.")
                        .arg(b.name, b.programs.front());
    if (anyExists(b.flatpakMarks))
        problems << QStringLiteral(
                        "%1 is installed as a Flatpak, which cannot start programs such as Tresk's browser host: "
                        "install Debian's %2 package instead.")
                        .arg(b.name, b.programs.front());
    QStringList found;
    // The user's folder is looked at first, so its manifest is the first that may supply host.
    for (const QString& dir : QStringList{b.userFolder} + b.systemFolders)
        if (QFileInfo::exists(dir + QLatin1Char('/') + ManifestName))
            found << dir + QLatin1Char('/') + ManifestName;
    // With no manifest there is nothing more to test, and host stays as the caller passed it.
    if (found.isEmpty()) {
        problems << QStringLiteral(
                        "%1 cannot find Tresk's browser host: its manifest is missing; run \"tresk-cli browser "
                        "setup\" (or install the tresk package).")
                        .arg(b.name);
        return problems;
    }
    // Each file adds at most one problem, from the first test it fails. A file that passes them
    // all supplies host, unless an earlier file or browser already did.
    for (const QString& path : found) {
        QFile file(path);
        // A file that cannot be opened and one that is not JSON both end as a null document; its
        // object is empty, so both get the same "cannot be read" sentence below.
        const QJsonDocument doc = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll())
                                                                 : QJsonDocument();
        const QString named = doc.object().value(QStringLiteral("path")).toString();
        const QJsonArray allowed = doc.object()
                                       .value(b.chromium ? QStringLiteral("allowed_origins")
                                                         : QStringLiteral("allowed_extensions"))
                                       .toArray();
        // The list entry is compared as a whole, so the slash at the end of the origin has to be
        // there too.
        const QString ours =
            b.chromium ? QStringLiteral("chrome-extension://%1/").arg(QLatin1String(browser::ChromiumExtensionId))
                       : QLatin1String(browser::FirefoxExtensionId);
        // The order matters: a missing file is not executable either, so existence is tested first
        // to give the right advice. isFile is asked as well because a folder usually has its
        // execute bit set.
        if (!doc.isObject() || named.isEmpty())
            problems << QStringLiteral(
                            "The browser host manifest %1 cannot be read: run \"tresk-cli browser setup\" again.")
                            .arg(shown(path));
        else if (!QFileInfo::exists(named))
            problems << QStringLiteral("The browser host manifest %1 points to %2, which is not there: run \"tresk-cli "
                                       "browser setup\" again.")
                            .arg(shown(path), shown(named));
        else if (!QFileInfo(named).isExecutable() || !QFileInfo(named).isFile())
            problems << QStringLiteral("The browser host %1 (named in %2) is not executable: run \"chmod 755 %1\" or "
                                       "reinstall Tresk.")
                            .arg(shown(named), shown(path));
        else if (!allowed.contains(ours))
            problems << QStringLiteral("The browser host manifest %1 does not let Tresk's extension use the host: run "
                                       "\"tresk-cli browser setup\" again.")
                            .arg(shown(path));
        else if (host.isEmpty())
            host = named;
    }
    return problems;
}

// What the host starts: tresk beside it (the build folder), else the one on PATH.
QString treskBeside(const QString& host)
{
    // An empty host would give a path that has nothing to do with a host, so the test below sends
    // that case to PATH. The result is empty when tresk is not found there either.
    const QString beside = QFileInfo(host).absolutePath() + QStringLiteral("/tresk");
    if (!host.isEmpty() && QFileInfo(beside).isExecutable())
        return beside;
    return QStandardPaths::findExecutable(QStringLiteral("tresk"));
}

// Tresk's end: the runtime folder, the socket, who owns them, and whether Tresk answers.
QStringList checkTresk(const QString& host, const QString& settingsPath, QStringList& good)
{
    // Each step relies on the one before, so the first problem is returned alone. An empty result
    // means that Tresk answers as expected; good is filled after the last possible problem, so it
    // gains nothing when one is returned.
    const std::string folder = browser::socketFolder();
    if (folder.empty())
        return {
            QStringLiteral("The session has no runtime folder (XDG_RUNTIME_DIR is not set), so browsers cannot reach "
                           "Tresk: log in to a desktop session.")};
    const std::string path = browser::socketPath();
    const QString shownFolder = shown(QString::fromStdString(folder)), shownPath = shown(QString::fromStdString(path));
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in the folder's place fails the S_ISDIR
    // test. A folder that does not exist is no problem at this point: the connection then fails
    // and the answer is that Tresk is not running.
    const bool hasFolder = lstat(folder.c_str(), &st) == 0;
    // 077 covers the rights of the group and of others: 0700 & 077 is 0 and passes, 0755 & 077 is
    // 055 and is refused.
    if (hasFolder && (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077)))
        return {
            QStringLiteral("The folder %1 belongs to another user or others may enter it: remove it and start Tresk "
                           "again (it makes the folder anew).")
                .arg(shownFolder)};
    // Uses st again, so the folder's data is gone from here on.
    if (hasFolder && lstat(path.c_str(), &st) == 0 && st.st_uid != getuid())
        return {
            QStringLiteral("The socket %1 belongs to another user: remove it and start Tresk again.").arg(shownPath)};
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path));
    // Waits two seconds at most. What a failure means depends on whether a tresk program can be
    // found at all, since the host would need one to start.
    if (!socket.waitForConnected(2000)) {
        if (treskBeside(host).isEmpty())
            return {
                QStringLiteral("Tresk is not running and could not be started: the program tresk is neither beside the "
                               "browser host nor on PATH; install Tresk.")};
        return {
            QStringLiteral("Tresk is not running: start it (or ask for a fill, and the browser's host starts it).")};
    }
    // The owner of the socket file does not tell who is listening, so the process at the other end
    // is asked for as well. A peer that cannot be identified is treated like one of another user.
    const approval::Peer listener = approval::peerOfSocket(int(socket.socketDescriptor()));
    if (!listener.known || listener.uid != getuid())
        return {QStringLiteral("The program listening at %1 runs as another user: stop it and start Tresk again.")
                    .arg(shownPath)};
    // Compact output gives {"id":0,"type":"hello"}, 23 bytes, because QJsonObject keeps its keys
    // sorted.
    const QByteArray hello = QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("hello")},
                                                       {QStringLiteral("id"), 0}})
                                 .toJson(QJsonDocument::Compact);
    // A message is its length in four bytes, in the machine's own byte order, and then the JSON.
    // For 23 bytes a little-endian machine sends 17 00 00 00 in hexadecimal.
    const quint32 size = quint32(hello.size());
    socket.write(reinterpret_cast<const char*>(&size), 4);
    socket.write(hello);
    QByteArray answer;
    // An answer may arrive in pieces, so they are joined until the announced length is there: a
    // reply of 100 bytes is complete at 104. The three seconds apply to each wait, not to the
    // whole. On a timeout or a closed connection, whatever has arrived is judged below.
    while (socket.waitForReadyRead(3000)) {
        answer += socket.readAll();
        quint32 length = 0;
        if (answer.size() >= 4) {
            // Copied with memcpy because the bytes in the array need not be aligned for a quint32.
            std::memcpy(&length, answer.constData(), 4);
            if (answer.size() >= qsizetype(4 + length))
                break;
        }
    }
    // Skips the length. An empty or broken answer gives an empty object, whose missing type fails
    // the comparison below.
    const QJsonObject reply = QJsonDocument::fromJson(answer.mid(4)).object();
    if (reply.value(QStringLiteral("type")) != QLatin1String("hello"))
        return {QStringLiteral("Something listens at %1 but does not answer as Tresk: stop it and start Tresk again.")
                    .arg(shownPath)};
    // The key the browsers pinned is the one Tresk published from its vault; a program that took
    // the socket over has another (or none).
    const QString publishedPath = browser::publishedKeyPath(settingsPath);
    const QByteArray published = browser::readPublishedKey(publishedPath);
    // Decoding stops at the first wrong character and yields a false result. A reply without
    // serverKey decodes to no bytes, which differs from a published key as well.
    const auto greeted = QByteArray::fromBase64Encoding(reply.value(QStringLiteral("serverKey")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!published.isEmpty() && (!greeted || greeted.decoded != published))
        return {QStringLiteral("This is not the Tresk you connected: the program listening at %1 (%2) answers with "
                               "another key than Tresk's (%3). Stop that program, remove the socket and start Tresk "
                               "again; do not type passwords into your browser until then.")
                    .arg(shownPath, listener.describe(), shown(publishedPath))};
    // This goes to good, not to the problems, so a Tresk that has not been unlocked yet does not
    // make the doctor fail.
    if (published.isEmpty())
        good << QStringLiteral(
                    "Tresk has not published its key yet (%1 is made at the first unlock), so the key on the "
                    "socket cannot be checked here; the extension checks it.")
                    .arg(shown(publishedPath));
    good << QStringLiteral("Tresk is running and answers at %1 (%2).").arg(shownPath, listener.describe());
    return {};
}

// Opens no vault, so it works without the program password. Problems are printed before what is in
// order, and a single problem is enough for the failure status.
int runDoctor(Context& ctx)
{
    QStringList problems, good;
    QString host;
    bool anyBrowser = false;
    for (const BrowserPlaces& b : browsers()) {
        // Snap and Flatpak marks count as installed even when no program is on PATH; otherwise
        // checkBrowser would not get to explain why such an install cannot work.
        bool installed = anyExists(b.snapMarks) || anyExists(b.flatpakMarks);
        for (const QString& p : b.programs)
            installed = installed || !QStandardPaths::findExecutable(p).isEmpty();
        if (!installed)
            continue;
        anyBrowser = true;
        const QStringList found = checkBrowser(b, host);
        if (found.isEmpty())
            good << QStringLiteral("%1 finds Tresk's browser host.").arg(b.name);
        problems << found;
    }
    // The check goes on to Tresk's end even without a browser. host is then empty, and tresk is
    // looked for on PATH.
    if (!anyBrowser)
        problems << QStringLiteral(
            "Neither Chromium nor Firefox is installed: install Debian's chromium or firefox-esr package.");
    problems << checkTresk(host, ctx.settingsPath, good);
    QString text;
    for (const QString& p : problems)
        text += p + QLatin1Char('\n');
    for (const QString& g : good)
        text += g + QLatin1Char('\n');
    text += QStringLiteral(
        "Whether Tresk is locked, and whether a browser is connected, only the extension can tell (Tresk "
        "tells nothing to a program it has not connected): click Check in its popup.\n");
    say(ctx.io.out, text);
    return problems.isEmpty() ? ExitOk : ExitFailure;
}

int runBrowser(Context& ctx)
{
    // The first argument is there because the command asks for at least one and run has counted
    // them.
    const QString what = ctx.args().at(0);
    const qsizetype count = ctx.args().size();
    // forget is handled first, being the one action with a second word; the count test after it
    // then holds for all the others. So "browser list x" is refused for "x", while an unknown
    // action alone reaches the last line.
    if (what == QLatin1String("forget")) {
        if (count != 2)
            throw UsageError{QStringLiteral("browser forget needs the NAME that \"browser list\" shows")};
        return runForget(ctx);
    }
    if (count != 1)
        throw UsageError{QStringLiteral("browser %1 takes no argument \"%2\"").arg(what, ctx.args().at(1))};
    if (what == QLatin1String("setup"))
        return runSetup(ctx);
    if (what == QLatin1String("list"))
        return runList(ctx);
    if (what == QLatin1String("doctor"))
        return runDoctor(ctx);
    throw UsageError{QStringLiteral("browser takes setup, list, forget NAME or doctor, not \"%1\"").arg(what)};
}

} // namespace

Command browserCommand()
{
    // Takes one or two arguments. It is marked as opening the vault for list and forget, which is
    // also what gives it --database; setup and doctor do not open it.
    return Command{
        QStringLiteral("browser"),
        QStringLiteral("setup [--host PATH] | list | forget NAME | doctor"),
        QStringLiteral("connect browsers: host manifests, connected browsers, the doctor"),
        QStringLiteral("setup   writes the host manifests for Chromium and Firefox in your home (for a build\n"
                       "        from source; the package installs them for everyone) and says where the\n"
                       "        extension is.\n"
                       "list    lists the browsers allowed to fill from Tresk: name, when connected, when\n"
                       "        last used.\n"
                       "forget NAME  takes that browser's permission away.\n"
                       "doctor  names, one sentence each with its fix, what keeps a browser from reaching\n"
                       "        Tresk; exit status 1 when it finds something."),
        1,
        2,
        true,
        [](QCommandLineParser& p) {
            // The parser accepts this with each action, but runSetup is the one place that reads
            // it.
            p.addOption({QStringLiteral("host"), QStringLiteral("setup: the browser host program to name."),
                         QStringLiteral("PATH")});
            // These two lines feed the help text. QCommandLineParser does not enforce them; run
            // and runBrowser do the counting.
            p.addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("setup, list, forget or doctor."));
            p.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("forget: the browser's name."),
                                    QStringLiteral("[NAME]"));
        },
        runBrowser};
}

} // namespace cli
