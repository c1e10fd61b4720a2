// SPDX-License-Identifier: GPL-3.0-or-later
#include "csv.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>

namespace cli {

namespace {

// No field of a record holds a fraction of this: a larger one is refused before it is copied.
constexpr qsizetype MaxFieldBytes = 64 * 1024;

[[noreturn]] void fieldTooLong(int line)
{
    throw InputError(line, QStringLiteral("a field is longer than 64 KiB, far more than any field of a record holds"));
}

} // namespace

// Keeps pointers into the caller's bytes and no copy, so `data` must outlive the reader and stay
// unchanged while it is in use.
CsvReader::CsvReader(const QByteArray& data) : m_p(data.constData()), m_end(data.constData() + data.size()) {}

// CR LF, LF and a lone CR each end one line.
void CsvReader::countLines(const char* from, const char* to)
{
    for (const char* c = from; c < to; ++c) {
        // A CR with an LF after it adds nothing, as the LF will count. The look ahead goes up to
        // m_end, not `to`, so a pair split over two calls still counts once.
        if (*c == '\n')
            ++m_line;
        else if (*c == '\r' && (c + 1 >= m_end || c[1] != '\n'))
            ++m_line;
    }
}

bool CsvReader::next(CsvRow& row)
{
    row.fields.clear();
    while (m_p < m_end && (*m_p == '\n' || *m_p == '\r')) {
        countLines(m_p, m_p + 1);
        ++m_p;
    }
    if (m_p >= m_end)
        return false;
    // Taken after the blank lines are skipped: for two empty lines and then a,b it is 3.
    row.line = m_line;

    for (;;) {
        CsvField field;
        if (*m_p == '"') {
            const int startLine = m_line;
            ++m_p;
            for (;;) {
                const char* q = static_cast<const char*>(memchr(m_p, '"', size_t(m_end - m_p)));
                if (!q)
                    throw InputError(startLine, QStringLiteral("a quoted field is never closed"));
                if (field.bytes.size() + (q - m_p) > MaxFieldBytes)
                    fieldTooLong(startLine);
                countLines(m_p, q);
                field.bytes.append(m_p, q - m_p);
                m_p = q + 1;
                // Two quotes in a row stand for one: "a""b" is read as a, then a quote, then b. A
                // single quote ends the field.
                if (m_p < m_end && *m_p == '"') {
                    field.bytes.append('"');
                    ++m_p;
                    continue;
                }
                break;
            }
            // Lets the caller tell an empty field in quotes from one with nothing between its
            // commas.
            field.quoted = true;
            if (m_p < m_end && *m_p != ',' && *m_p != '\r' && *m_p != '\n')
                throw InputError(m_line, QStringLiteral("there is text after the closing quote of a field"));
        } else {
            const char* start = m_p;
            while (m_p < m_end && *m_p != ',' && *m_p != '\r' && *m_p != '\n') {
                if (*m_p == '"')
                    throw InputError(m_line, QStringLiteral("a field that does not start with a quote holds one "
                                                            "(quote the whole field and double the quote)"));
                ++m_p;
                // Checked at each byte, so an overlong field is refused before it is copied; one
                // of exactly 65536 bytes passes.
                if (m_p - start > MaxFieldBytes)
                    fieldTooLong(m_line);
            }
            field.bytes = QByteArray(start, m_p - start);
        }
        row.fields.push_back(std::move(field));

        if (m_p >= m_end)
            return true;
        if (*m_p == ',') {
            ++m_p;
            // A comma just before the line's end or the end of the data opens one more, empty
            // field: a,b, gives three. The loop cannot read it, since it expects a byte to start
            // from.
            if (m_p >= m_end || *m_p == '\r' || *m_p == '\n') {
                row.fields.push_back({});
                if (m_p >= m_end)
                    return true;
            } else {
                continue;
            }
        }
        // End of the record.
        if (*m_p == '\r' && m_p + 1 < m_end && m_p[1] == '\n')
            ++m_p;
        ++m_p;
        // The line break that ends a record does not go through countLines, so it is counted here,
        // once for CR LF as well.
        ++m_line;
        return true;
    }
}

void CsvWriter::field(const QByteArray& utf8, bool quote)
{
    if (!m_first)
        m_out.append(',');
    m_first = false;
    // Written as it is, without a look at the bytes: the caller must ask for quotes when the field
    // holds a comma, a quote or a line break.
    if (!quote) {
        m_out.append(utf8);
        return;
    }
    m_out.append('"');
    const char* p = utf8.constData();
    const char* end = p + utf8.size();
    // Copies up to and including each quote, then adds a second one: a"b is written as "a""b".
    while (const char* q = static_cast<const char*>(memchr(p, '"', size_t(end - p)))) {
        m_out.append(p, q - p + 1);
        m_out.append('"');
        p = q + 1;
    }
    m_out.append(p, end - p);
    m_out.append('"');
}

void CsvWriter::endRecord()
{
    m_out.append("\r\n", 2);
    // The next field starts a record and so gets no comma before it.
    m_first = true;
}

void requireUtf8(QByteArray& data)
{
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    // In pieces, so that the check never holds the whole file as text; the decoder carries a
    // character cut at a piece's end over to the next (and works only when its result is taken).
    QStringDecoder whole(QStringDecoder::Utf8);
    constexpr qsizetype Piece = 1 << 20;
    for (qsizetype at = 0; at < data.size() && !whole.hasError(); at += Piece) {
        const QString decoded = whole.decode(QByteArrayView(data).sliced(at, std::min(Piece, data.size() - at)));
    }
    if (!whole.hasError()) {
        const QString rest = whole.decode(QByteArrayView()); // a character left unfinished at the end
        if (!whole.hasError())
            return;
    }
    // Rare path: find the line.
    int line = 1;
    qsizetype start = 0;
    // Each line gets a decoder of its own, so the loop can stop at the one that fails. Cutting at
    // LF is sound, as that byte is never part of a longer UTF-8 character.
    while (start <= data.size()) {
        qsizetype nl = data.indexOf('\n', start);
        if (nl < 0)
            nl = data.size();
        QStringDecoder one(QStringDecoder::Utf8);
        const QString part = one.decode(QByteArrayView(data).sliced(start, nl - start));
        if (one.hasError())
            break;
        ++line;
        start = nl + 1;
    }
    throw InputError(line, QStringLiteral("the text is not valid UTF-8 (save the file as UTF-8 and try again)"));
}

} // namespace cli
