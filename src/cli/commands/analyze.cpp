// SPDX-License-Identifier: GPL-3.0-or-later
// analyze: weak, reused and (offline) breached passwords, never the passwords themselves.
#include "cli/commands/common.h"
#include "cli/formats.h"
#include "passwords/analysis.h"
#include "passwords/breachfile.h"
#include "store/database.h"
#include "store/extras.h"
#include "store/records.h"

#include <QFile>

#include <memory>
#include <unistd.h>

namespace cli {

using core::Error;

namespace {

// Reports findings about the vault's passwords and a summary of their numbers. runAnalyze reads
// the records into a vector, hands them to analyzePasswords with the breach file, if one is given,
// and writes tab-separated lines from what comes back. A ProgressBar supplies the callback that
// shows how far the reading is. Findings go to standard output, the bar and the summary to
// standard error, so a script can read the findings alone. A finding names its record by index, so
// the vector must keep its order until the text is built.
bool isTerminal(QIODevice& dev)
{
    // A stream that is not a QFile, such as a test's buffer, gives null here and counts as no
    // terminal; handle() is -1 for a file that is not open.
    const auto* f = qobject_cast<QFile*>(&dev);
    return f && f->handle() >= 0 && ::isatty(f->handle());
}

// A bar on the terminal for the one linear read of a breach file; nothing on a pipe or file. A
// read that stops half-way ends the bar's line, so that the error starts a line of its own.
class ProgressBar {
public:
    explicit ProgressBar(Io& io) : m_io(io), m_terminal(isTerminal(io.err)) {}
    // At -1 nothing was drawn, and at 100 show has already ended the line. If the read throws at
    // 40 percent, unwinding runs this before run writes its complaint.
    ~ProgressBar()
    {
        if (m_percent >= 0 && m_percent < 100)
            say(m_io.err, QStringLiteral("\n"));
    }
    // The callback holds this object's address, and a copy would end the bar's line a second time.
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // An empty function stands for no progress display. The other one captures this, so the bar
    // must live until the analysis returns.
    passwords::BreachFile::Progress callback()
    {
        if (!m_terminal)
            return {};
        return [this](quint64 done, quint64 total) { show(done, total); };
    }

private:
    void show(quint64 done, quint64 total)
    {
        // A total of 0 counts as finished, which avoids a division by zero.
        const int percent = total ? int(done * 100 / total) : 100;
        // Draws when the whole percent changes, so a long read in small steps does not flood the
        // terminal.
        if (percent == m_percent)
            return;
        m_percent = percent;
        constexpr int width = 40;
        // Rounds down: 37 percent gives 37 * 40 / 100 = 14 marks and 26 dots.
        const int filled = percent * width / 100;
        // The carriage return draws over the previous bar. The percent is padded to three places,
        // so each drawing has the same length and leaves nothing of the last one behind.
        say(m_io.err, QStringLiteral("\rReading the breach file (not ordered by hash): [%1%2] %3%")
                          .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                          .arg(percent, 3));
        if (percent == 100)
            say(m_io.err, QStringLiteral("\n"));
    }

    Io& m_io;
    bool m_terminal;
    int m_percent = -1; // shown last; -1 before the bar
};

QString findingText(const passwords::PasswordFinding& f)
{
    switch (f.kind) {
    case passwords::PasswordFinding::Kind::Weak: return QStringLiteral("weak (score %1)").arg(f.score);
    case passwords::PasswordFinding::Kind::Reused: {
        QStringList ids;
        for (qint64 id : f.otherIds)
            ids << QString::number(id);
        return QStringLiteral("reused (IDs %1)").arg(ids.join(QStringLiteral(", ")));
    }
    case passwords::PasswordFinding::Kind::Pwned:
        // One form for every count (as "IDs" for one ID), for the scripts that read these lines.
        return QStringLiteral("pwned (%1 times)").arg(f.count);
    }
    // Reached by a value outside the enum. With no default case, a compiler that checks enum
    // switches can point out a kind that was left out.
    return {};
}

int runAnalyze(Context& ctx)
{
    const bool showPassword = ctx.isSet(QStringLiteral("show-password"));
    // A missing or malformed breach file is refused before any password is asked for.
    std::unique_ptr<passwords::BreachFile> breaches;
    // Without --hibp the pointer stays null, and the summary then says that no breach file was
    // given instead of counting 0 pwned.
    if (ctx.isSet(QStringLiteral("hibp")))
        breaches = std::make_unique<passwords::BreachFile>(ctx.value(QStringLiteral("hibp")));

    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    const std::vector<store::AccountRecord> rows = store::Records(*db).readAll();
    std::vector<passwords::PasswordFinding> findings;
    {
        // The inner block destroys the bar before the findings are written, so an unfinished bar
        // line is closed first.
        ProgressBar bar(ctx.io);
        findings = passwords::analyzePasswords(rows, breaches.get(), bar.callback());
    }

    QString text;
    int weak = 0, reused = 0, pwned = 0;
    for (const passwords::PasswordFinding& f : findings) {
        // A record with several findings appears once for each of them.
        const store::AccountRecord& r = rows[f.record];
        text += QString::number(r.id) + QLatin1Char('\t') + oneLine(r.values[store::FieldDomainName])
                + QLatin1Char('\t') + oneLine(r.values[store::FieldAccountName]) + QLatin1Char('\t') + findingText(f);
        // The password comes last, so the columns before it keep their places with or without the
        // option.
        if (showPassword)
            text += QLatin1Char('\t') + oneLine(r.values[store::FieldPassword]);
        text += QLatin1Char('\n');
        // A breached password is one guess away; a second factor is what still stands in the way.
        if (f.kind == passwords::PasswordFinding::Kind::Pwned && !r.extras.count(QString::fromLatin1(store::ExtraOtp)))
            text += QString::number(r.id) + QLatin1Char('\t') + oneLine(r.values[store::FieldDomainName])
                    + QLatin1Char('\t') + oneLine(r.values[store::FieldAccountName])
                    + QStringLiteral("\tno two-factor code (the password is pwned)")
                    + (showPassword ? QLatin1Char('\t') + oneLine(r.values[store::FieldPassword]) : QString())
                    + QLatin1Char('\n');
        // Each comparison adds 0 or 1. These count findings, not records: a record that is both
        // weak and reused adds to both, so the sum may exceed the number of records checked.
        weak += f.kind == passwords::PasswordFinding::Kind::Weak;
        reused += f.kind == passwords::PasswordFinding::Kind::Reused;
        pwned += f.kind == passwords::PasswordFinding::Kind::Pwned;
    }
    say(ctx.io.out, text);
    // With --show-password the text holds passwords, so it is cleared once it is written.
    core::wipe(text);
    say(ctx.io.err,
        QStringLiteral("%1: %2 checked: %3 weak, %4 reused, %5\n")
            .arg(QLatin1String(Program), plural(qsizetype(rows.size()), "record", "records"))
            .arg(weak)
            .arg(reused)
            .arg(breaches ? QStringLiteral("%1 pwned").arg(pwned) : QStringLiteral("no breach file given")));
    // The two-factor lines need no test of their own, since they come along with a pwned finding.
    return findings.empty() ? ExitOk : ExitFound;
}

} // namespace

Command analyzeCommand()
{
    return Command{
        QStringLiteral("analyze"),
        QStringLiteral("[--hibp FILE] [--show-password]"),
        QStringLiteral("find weak, reused and breached passwords"),
        QStringLiteral("Checks every record's password and prints one line per finding: ID, DomainName,\n"
                       "AccountName and the finding, separated by tabs:\n"
                       "  weak (score N)      zxcvbn scores it 0, 1 or 2 of 4\n"
                       "  reused (IDs ...)    the other records with exactly the same password\n"
                       "  pwned (N times)     in the breach file FILE (with --hibp)\n"
                       "A pwned record without a two-factor setting gets a second line ending in \"no\n"
                       "two-factor code (the password is pwned)\".\n"
                       "FILE is the pwned-passwords list in its SHA-1 form (HASH:COUNT lines). Ordered by\n"
                       "hash it is searched on disk in milliseconds; in any other order it is read once.\n"
                       "An empty password, and a lone \\ or /, count as none and are not judged.\n"
                       "Exit status: 0 when nothing was found, 4 when something was, 1 on failure, 2 for a\n"
                       "wrong command line."),
        0,
        0,
        true,
        [](QCommandLineParser& p) {
            p.addOption({QStringLiteral("hibp"), QStringLiteral("The pwned-passwords file (SHA-1, HASH:COUNT lines)."),
                         QStringLiteral("FILE")});
            p.addOption({QStringLiteral("show-password"), QStringLiteral("Add each password to its lines.")});
        },
        runAnalyze};
}

} // namespace cli
