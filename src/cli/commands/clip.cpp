// SPDX-License-Identifier: GPL-3.0-or-later
// clip: copy one field of one record to the clipboard, marked secret, and clear it after the
// time-out (only while it still holds that copy).
#include "cli/commands/common.h"
#include "cli/commands/recordedit.h"
#include "cli/formats.h"
#include "core/visible.h"
#include "store/vault.h"

#include "clipboard/secretclipboard.h"
#include "store/database.h"
#include "store/matchkey.h"
#include "store/records.h"

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

using core::Error;

namespace {

// Copies one field, or the current two-factor code, of exactly one record to the clipboard, then
// keeps the process alive until that copy should go. runClip checks the options and the display
// first, unlocks the vault, finds the record, reads what is to be copied and hands it to the
// clipboard object. It then sits in an event loop that ends on a timer, on a foreign clipboard
// change or on a signal. This pipe carries the signal into the loop: onSignal writes to its second
// end and a notifier watches the first, so it has to exist before the handlers are installed.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. It
// therefore touches no Qt object and leaves the quitting and clearing to the event loop.
void onSignal(int)
{
    const char byte = 1;
    // The value of the byte is irrelevant, as its arrival alone makes the read end readable. The
    // result is dropped because a handler could do nothing about a failure.
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// Returns an index into store::fieldNames(), ignoring case, so "password" finds Password. An
// unknown name throws UsageError; no "not found" value is ever returned, so callers may use the
// result as an index directly.
int fieldByName(const QString& name, const char* option)
{
    for (int f = 0; f < store::FieldCount; ++f)
        if (store::fieldNames()[f].compare(name, Qt::CaseInsensitive) == 0)
            return f;
    // --copy also takes TOTP, the two-factor code; --field matches fields only.
    const bool copying = QLatin1String(option) == QLatin1String("--copy");
    // This form of arg fills the places in one pass, so a "%3" inside the typed name stays as
    // typed. The name goes through visibleText because it is echoed to a terminal.
    throw UsageError{QStringLiteral("%1: there is no field \"%2\"; the fields are %3%4")
                         .arg(QLatin1String(option), core::visibleText(name),
                              store::fieldNames().join(QStringLiteral(", ")),
                              copying ? QStringLiteral(", and TOTP for the two-factor code") : QString())};
}

// --copy TOTP: the record's current two-factor code instead of a field.
constexpr int CopyCode = -2;
// Compared before fieldByName is tried, ignoring case, so "totp" works as well.
const QString CodeName = QStringLiteral("TOTP");

// True only for a GUI application running on X11 or Wayland. A plain QCoreApplication fails the
// cast, and other platform plugins, such as offscreen, are turned down by name.
bool haveDisplay()
{
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!gui)
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}

// Keeps the order of the vector: {4, 9} becomes "4, 9".
QString idList(const std::vector<qint64>& ids)
{
    QStringList out;
    for (qint64 id : ids)
        out << QString::number(id);
    return out.join(QStringLiteral(", "));
}

// Each failure leaves by an exception, so the only value returned is ExitOk. Checks on the command
// line and the display come before openVault, so nobody types a password for a call that cannot
// succeed.
int runClip(Context& ctx)
{
    const bool byId = ctx.isSet(QStringLiteral("id"));
    // Equal means both options were given or neither was; exactly one has to choose the record.
    if (byId == ctx.isSet(QStringLiteral("field")))
        throw UsageError{QStringLiteral("clip needs either --field NAME VALUE or --id N")};
    if (byId && !ctx.args().isEmpty())
        throw UsageError{QStringLiteral("clip --id N takes no VALUE")};
    if (!byId && ctx.args().size() != 1)
        throw UsageError{QStringLiteral("clip --field NAME needs the VALUE to match")};
    const QString copyName = ctx.value(QStringLiteral("copy"));
    // Three outcomes: no --copy means the password, TOTP gives the CopyCode marker, and anything
    // else must be a field name. CopyCode is negative, so it cannot collide with a field index,
    // but it must not be used as one either.
    const int copyField = !ctx.isSet(QStringLiteral("copy"))                     ? int(store::FieldPassword)
                          : copyName.compare(CodeName, Qt::CaseInsensitive) == 0 ? CopyCode
                                                                                 : fieldByName(copyName, "--copy");
    const int matchField = byId ? -1 : fieldByName(ctx.value(QStringLiteral("field")), "--field");
    // The upper bound keeps the unsigned result within qint64, so the cast cannot turn it
    // negative.
    const qint64 id = byId ? qint64(number(ctx, QStringLiteral("id"), 1, quint64(INT64_MAX))) : 0;
    // -1 stands for "option absent", because 0 is a valid choice that means no time-out. With
    // --timeout 0 and a preference of 30, the wait is unlimited; without the option it is 30
    // seconds.
    const int timeoutOption = ctx.isSet(QStringLiteral("timeout"))
                                  ? int(number(ctx, QStringLiteral("timeout"), 0, 86400))
                                  : -1;
    if (!haveDisplay())
        throw Error(QStringLiteral("There is no display to copy to: clip needs a desktop session (DISPLAY or "
                                   "WAYLAND_DISPLAY)."));
    const store::Settings settings = loadSettings(ctx.settingsPath);
    const int timeout = timeoutOption >= 0 ? timeoutOption : settings.preferences.clipboardClearSeconds();

    const OpenVault v = openVault(ctx);
    // Only the field matched and, of the one record chosen, the field copied are read: the wait
    // below holds no other record's values, nor their leftovers.
    store::Value stored;
    qint64 chosenId = 0;
    {
        // The handle belongs to this block, so it is released before the long wait starts.
        auto db = store::Database::open(v.connection);
        std::vector<qint64> matches;
        QString wanted = byId ? QString() : store::matchKey(ctx.args().front());
        // The column names come from the fixed list of fields, never from the command line.
        const QByteArray matchSql = byId ? QByteArray("SELECT ID FROM Info WHERE ID = ?")
                                         : "SELECT ID, " + store::fieldNames()[matchField].toLatin1() + " FROM Info";
        store::Statement select(*db, matchSql.constData());
        if (byId)
            select.bind(1, id);
        // Goes on after the first hit, because a second match has to be noticed and all matching
        // IDs listed.
        while (select.step()) {
            bool match = byId;
            // The query by ID selects a single column, so column 1 may be read only when matching
            // by field.
            if (!byId) {
                std::optional<QString> value = select.text(1);
                std::optional<QString> key = store::matchKey(value);
                // Both sides went through store::matchKey, so they compare in the same form. A row
                // without a key matches nothing.
                match = key && *key == wanted;
                if (value)
                    core::wipe(*value);
                if (key)
                    core::wipe(*key);
            }
            if (match)
                matches.push_back(select.integer(0));
        }
        core::wipe(wanted);
        if (matches.empty())
            throw Error(byId ? QStringLiteral("There is no record with ID %1.").arg(id)
                             : QStringLiteral("No record's %1 matches.").arg(store::fieldNames()[matchField]),
                        Error::Kind::NotFound);
        // With IDs 4 and 9 the message reads "2 records match (IDs 4, 9): name one with --id."
        if (matches.size() > 1)
            throw Error(QStringLiteral("%1 match (IDs %2): name one with --id.")
                            .arg(plural(qsizetype(matches.size()), "record", "records"), idList(matches)),
                        Error::Kind::BadInput);
        chosenId = matches.front();
        if (copyField != CopyCode) {
            const QByteArray copySql = "SELECT " + store::fieldNames()[copyField].toLatin1()
                                       + " FROM Info WHERE ID = ?";
            store::Statement one(*db, copySql.constData());
            one.bind(1, chosenId);
            // If the row is gone by now, stored stays empty and the check on value below reports
            // that there is nothing to copy.
            if (one.step())
                stored = one.text(0);
        }
    }
    const QString what = copyField == CopyCode ? QStringLiteral("two-factor code") : store::fieldNames()[copyField];
    QString value;
    if (copyField == CopyCode) {
        otp::CodeNow code = recordCode(ctx, v.connection, chosenId);
        value = code.code;
        // Both codes are wiped, the following one too, although only the current one is used.
        core::wipe(code.code);
        core::wipe(code.next);
    } else {
        // A lone "\" or "/" stands for nothing, as a Null does: there is nothing to copy.
        value = store::holdsNothing(stored) ? QString() : std::move(*stored);
        if (stored)
            core::wipe(*stored);
    }
    if (value.isEmpty())
        throw Error(QStringLiteral("Record %1 has no %2 to copy.").arg(chosenId).arg(what), Error::Kind::NoRecord);

    clipboard::SecretClipboard& clip = clipboard::SecretClipboard::instance();
    clip.setClearAfter(std::chrono::seconds(0)); // this command keeps the time itself
    clip.copy(value);
    core::wipe(value);
    say(ctx.io.out, timeout > 0
                        ? QStringLiteral("Copied the %1 to the clipboard; clearing it in %2.\n")
                              .arg(what, plural(timeout, "second", "seconds"))
                        : QStringLiteral("Copied the %1 to the clipboard; press Ctrl+C to clear it.\n").arg(what));

    // Until the time-out, an interrupt, or someone else's copy: then clear only our own copy.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (timeout > 0)
        timer.start(std::chrono::seconds(timeout));
    // The signal tells only that the clipboard changed, not who changed it, so ownership is asked
    // for each time. A change that leaves our copy in place does not end the wait.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &loop, [&] {
        if (!clip.holdsOurCopy())
            loop.quit();
    });
    std::unique_ptr<QSocketNotifier> interrupt;
    // Non-blocking, so that a full pipe can never hang the signal handler; close-on-exec keeps the
    // ends out of any program started from here.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        interrupt = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(interrupt.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        std::signal(SIGHUP, onSignal);
    }
    // The loop has to run for more than the waiting: on X11 and Wayland the process that copied
    // serves the data whenever another program pastes.
    loop.exec();
    // Runs while the handlers are still set, so a second Ctrl+C during the clearing only writes
    // another byte instead of ending the process.
    clip.clearIfOurs();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    // The notifier has to go before its descriptor is closed, as it must not watch a closed one.
    interrupt.reset();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    return ExitOk;
}

} // namespace

// The option names declared here are the ones runClip looks up by string, so a rename has to be
// made in both places. VALUE is declared for both forms; runClip itself demands it with --field
// and rejects it with --id.
Command clipCommand()
{
    return Command{
        QStringLiteral("clip"),
        QStringLiteral("(--field NAME VALUE | --id N) [--copy FIELD] [--timeout SECONDS]"),
        QStringLiteral("copy a record's field to the clipboard for a while"),
        QStringLiteral("Copies FIELD (default Password) of the one record whose field NAME matches VALUE\n"
                       "as find matches, or of the record with ID N, to the clipboard, marked for\n"
                       "clipboard managers to keep out of their history. Waits SECONDS (default the\n"
                       "ClipboardClearSeconds preference; 0 waits for Ctrl+C), then clears the clipboard\n"
                       "if it still holds that copy, and exits. When several records match, none is\n"
                       "copied and their IDs are listed. --copy TOTP copies the record's current\n"
                       "two-factor code (see tresk-cli otp). Needs a display."),
        0,
        1,
        true,
        [](QCommandLineParser& p) {
            p.addOption({QStringLiteral("field"), QStringLiteral("The field to match."), QStringLiteral("NAME")});
            p.addOption(
                {QStringLiteral("id"), QStringLiteral("The record's ID instead of a match."), QStringLiteral("N")});
            p.addOption({QStringLiteral("copy"),
                         QStringLiteral("The field to copy (default Password), or TOTP for the two-factor code."),
                         QStringLiteral("FIELD")});
            p.addOption({QStringLiteral("timeout"),
                         QStringLiteral("Seconds before the clipboard is cleared; 0 waits for Ctrl+C."),
                         QStringLiteral("SECONDS")});
            p.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("The value to look for."));
        },
        runClip};
}

} // namespace cli
