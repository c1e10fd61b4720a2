// SPDX-License-Identifier: GPL-3.0-or-later
// ssh-agent: pointing SSH clients at the running Tresk's agent.
#include "cli/commands/common.h"

#include "sshagent/agent.h"

namespace cli {

using core::Error;

namespace {

// A shell word: the path as it is when it holds nothing a shell reads, else in single quotes.
QString shellWord(const QString& s)
{
    static const QString plain = QStringLiteral("/._-+:,@%=");
    bool ok = !s.isEmpty();
    // The limit to ASCII is needed because isLetterOrNumber accepts letters of every script: "é"
    // would pass it, but here sends the path into quotes.
    for (QChar c : s)
        ok = ok && c.unicode() < 128 && (c.isLetterOrNumber() || plain.contains(c));
    if (ok)
        return s;
    QString quoted = s;
    // Nothing can be escaped inside single quotes, so each quote in the path closes the word, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

int runSshAgent(Context& ctx)
{
    // front() needs at least one argument, so the list must not be empty when this runs.
    if (ctx.args().front() != QLatin1String("env"))
        throw UsageError{QStringLiteral("ssh-agent takes env, not \"%1\"").arg(oneLine(ctx.args().front()))};
    const QString path = QString::fromStdString(sshagent::socketPath());
    // Stops with an error before anything is printed, so a shell that evaluates the output is not
    // given an empty socket path.
    if (path.isEmpty())
        throw Error(QStringLiteral("The session has no runtime folder (XDG_RUNTIME_DIR), so there is no place for "
                                   "Tresk's SSH agent."),
                    Error::Kind::NotFound);
    const QString word = shellWord(path);
    // Both forms end in a semicolon and are the only text on the output, which is meant for eval.
    if (ctx.isSet(QStringLiteral("csh")))
        say(ctx.io.out, QStringLiteral("setenv SSH_AUTH_SOCK %1;\n").arg(word));
    else
        say(ctx.io.out, QStringLiteral("SSH_AUTH_SOCK=%1; export SSH_AUTH_SOCK;\n").arg(word));
    return ExitOk;
}

} // namespace

Command sshAgentCommand()
{
    return Command{
        QStringLiteral("ssh-agent"),
        QStringLiteral("env [--csh]"),
        QStringLiteral("print the shell line that points SSH clients at Tresk"),
        QStringLiteral("env     prints SSH_AUTH_SOCK=...; export SSH_AUTH_SOCK; as ssh-agent -s does, naming\n"
                       "        the socket the running Tresk serves its SSH keys on. Put\n"
                       "        eval \"$(tresk-cli ssh-agent env)\" in your shell's profile. --csh prints the\n"
                       "        setenv line of csh and tcsh."),
        1,
        1,
        false,
        [](QCommandLineParser& p) {
            p.addOption({QStringLiteral("csh"), QStringLiteral("Print a csh setenv line.")});
            p.addPositionalArgument(QStringLiteral("ACTION"), QStringLiteral("env."));
        },
        runSshAgent};
}

} // namespace cli
