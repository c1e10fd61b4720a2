// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <vector>

namespace cli {

// A refused input file: the line where the trouble is (1-based) and why, in plain words.
class InputError : public std::exception {
public:
    InputError(int line, QString reason) : m_line(line), m_reason(std::move(reason)), m_utf8(m_reason.toUtf8()) {}
    int line() const noexcept { return m_line; }
    const QString& reason() const noexcept { return m_reason; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    int m_line;
    QString m_reason;
    QByteArray m_utf8;
};

struct CsvField {
    QByteArray bytes; // UTF-8, quotes undone; line breaks inside quotes kept exactly
    bool quoted = false;
};

struct CsvRow {
    int line = 0; // where the record starts
    std::vector<CsvField> fields;
};

// RFC 4180 reader over bytes. Quoted fields may hold commas, doubled quotes and line breaks;
// a record ends with CR LF, LF or a lone CR. Blank lines between records are skipped.
class CsvReader {
public:
    explicit CsvReader(const QByteArray& data);
    // The next record, false at the end. Throws InputError for bad quoting.
    bool next(CsvRow& row);

private:
    void countLines(const char* from, const char* to);
    const char* m_p;
    const char* m_end;
    int m_line = 1;
};

// RFC 4180 writer: CR LF after each record.
class CsvWriter {
public:
    explicit CsvWriter(QByteArray& out) : m_out(out) {}
    void field(const QByteArray& utf8, bool quote);
    void field(const QString& text, bool quote) { field(text.toUtf8(), quote); }
    void endRecord();

private:
    QByteArray& m_out;
    bool m_first = true;
};

// Refuses bytes that are not UTF-8, naming the first bad line. A leading byte order mark is
// dropped from `data`.
void requireUtf8(QByteArray& data);

// The field as text (the bytes are known to be UTF-8).
inline QString text(const CsvField& f)
{
    return QString::fromUtf8(f.bytes);
}

} // namespace cli
