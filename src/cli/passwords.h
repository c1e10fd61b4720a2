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
    // An answer to a question (rm's "Delete …?"), shown as it is typed on a terminal.
    virtual QString answer(const QString& prompt) { return read(prompt); }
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
    QString answer(const QString& prompt) override;

private:
    QIODevice& m_in;
    int m_fd;
    QIODevice& m_prompts;
};

// A line read as a password: the line end removed, UTF-8 checked. Throws core::Error.
QString passwordFromLine(QByteArray& line);

} // namespace cli
