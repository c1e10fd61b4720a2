// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace core {

// What every failing call into the vault, the password tools or auto-type throws; text() is
// meant for the user and never holds a secret.
class Error : public std::exception {
public:
    enum class Kind {
        General,  // anything not listed below
        NotFound, // a file that should be there is not
        WrongKey, // the file does not open with the key (or is not a Tresk database)
        Corrupt,  // the file is damaged
        Conflict, // the row was changed or removed by another connection
        Busy,     // another connection held its lock past the time-out
        ReadOnly, // the file or its folder cannot be written
        DiskFull, // no room left to write
        NoRecord, // the operation needs a current record and there is none
        BadInput, // a value the caller passed is refused
        Replaced, // the file was replaced or removed under the connection (a synchroniser's new version)
    };

    explicit Error(QString text, Kind kind = Kind::General)
        : m_text(std::move(text)), m_utf8(m_text.toUtf8()), m_kind(kind)
    {
    }

    const QString& text() const noexcept { return m_text; }
    Kind kind() const noexcept { return m_kind; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
    Kind m_kind;
};

} // namespace core
