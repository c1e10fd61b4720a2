// SPDX-License-Identifier: GPL-3.0-or-later
#include "passwords.h"

#include "core/error.h"
#include "core/secure.h"

#include <QStringDecoder>

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

// The terminal's settings while echo is off, so that Ctrl-C does not leave it silent.
struct termios g_saved;
// The descriptor to restore, or -1 while echo is untouched; sig_atomic_t lets the handler read it
// whole.
volatile sig_atomic_t g_echoFd = -1;

// Puts echo back, then raises the signal again under its default action, so the process still ends
// by that signal and its parent can tell.
extern "C" void restoreEcho(int sig)
{
    if (g_echoFd >= 0)
        tcsetattr(g_echoFd, TCSANOW, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

QString passwordFromLine(QByteArray& line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    // Looked at after the LF is gone, since CR LF leaves the CR last. Other trailing whitespace
    // stays part of the password.
    if (line.endsWith('\r'))
        line.chop(1);
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(line);
    // Before the error check, so the caller's buffer is wiped on both paths.
    core::wipe(line);
    if (utf8.hasError()) {
        core::wipe(text);
        throw core::Error(QStringLiteral("A password given is not valid UTF-8 text."), core::Error::Kind::BadInput);
    }
    return text;
}

QString StreamPasswords::read(const QString& prompt)
{
    QByteArray line = m_in.readLine();
    // An empty line still arrives as "\n", so this means end of input and not an empty password.
    if (line.isEmpty()) {
        // "Program password: " -> "the program password"
        QString what = prompt.trimmed();
        if (what.endsWith(QLatin1Char(':')))
            what.chop(1);
        if (!what.isEmpty())
            what[0] = what[0].toLower();
        throw core::Error(
            QStringLiteral("Standard input ended before the %1 was given (one password a line).").arg(what),
            core::Error::Kind::BadInput);
    }
    return passwordFromLine(line);
}

QString TerminalPasswords::read(const QString& prompt)
{
    m_prompts.write(prompt.toUtf8());
    struct termios off;
    const bool haveTerminal = tcgetattr(m_fd, &g_saved) == 0;
    if (haveTerminal) {
        off = g_saved;
        off.c_lflag &= tcflag_t(~ECHO);
        // Still echoes the Enter key's newline, so later output starts on its own line.
        off.c_lflag |= ECHONL;
        // Set after g_saved is filled and before the handlers and the echo change, so a signal at
        // any point from here finds valid settings to restore.
        g_echoFd = m_fd;
        signal(SIGINT, restoreEcho);
        signal(SIGTERM, restoreEcho);
        signal(SIGHUP, restoreEcho);
        tcsetattr(m_fd, TCSAFLUSH, &off);
    }
    QByteArray line = m_in.readLine();
    if (haveTerminal) {
        tcsetattr(m_fd, TCSAFLUSH, &g_saved);
        g_echoFd = -1;
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
    }
    if (line.isEmpty())
        throw core::Error(QStringLiteral("No password was typed."), core::Error::Kind::BadInput);
    return passwordFromLine(line);
}

QString TerminalPasswords::ask(const QString& question)
{
    m_prompts.write(question.toUtf8());
    QByteArray line = m_in.readLine();
    if (line.isEmpty())
        return {}; // no answer is a no
    return passwordFromLine(line);
}

} // namespace cli
