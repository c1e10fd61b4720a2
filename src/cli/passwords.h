// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIODevice>
#include <QString>

namespace cli {

// Where the passwords a command asks for come from.
class PasswordSource {
public:
    virtual ~PasswordSource() = default;
    // True on a terminal: the command may ask twice to catch a typo.
    virtual bool interactive() const = 0;
    // The next password; throws core::Error when there is none.
    virtual QString read(const QString& prompt) = 0;
    // A question answered with a line (shown as it is typed on a terminal): init's "Use it anyway?",
    // rm's "Delete …?"; empty when nothing was typed. By default read like a password.
    virtual QString ask(const QString& question) { return read(question); }
    // Tells the person something while they type (the terminal only).
    virtual void tell(const QString& text) { (void)text; }
};

// One password a line (LF or CR LF), for scripts and pipes. Nothing is shown.
class StreamPasswords : public PasswordSource {
public:
    explicit StreamPasswords(QIODevice& in) : m_in(in) {}
    bool interactive() const override { return false; }
    QString read(const QString& prompt) override;

private:
    QIODevice& m_in;
};

// Asks on the terminal with echo turned off; the prompt goes to `prompts` (standard error).
class TerminalPasswords : public PasswordSource {
public:
    TerminalPasswords(QIODevice& in, int fd, QIODevice& prompts) : m_in(in), m_fd(fd), m_prompts(prompts) {}
    bool interactive() const override { return true; }
    QString read(const QString& prompt) override;
    QString ask(const QString& question) override;
    void tell(const QString& text) override { m_prompts.write(text.toUtf8()); }

private:
    QIODevice& m_in;
    int m_fd;
    QIODevice& m_prompts;
};

// A line read as a password: the line end removed, UTF-8 checked. Throws core::Error.
QString passwordFromLine(QByteArray& line);

} // namespace cli
