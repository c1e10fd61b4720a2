// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats.h"

#include "onetime.h"

#include "core/error.h"
#include "core/secure.h"
#include "store/extras.h"
#include "store/schema.h"

#include <QHash>
#include <QRandomGenerator>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <array>
#include <map>

namespace cli {

using store::AccountRecord;
using store::Value;

namespace {

const QStringList bitwardenColumns{
    QStringLiteral("folder"),         QStringLiteral("favorite"),  QStringLiteral("type"),
    QStringLiteral("name"),           QStringLiteral("notes"),     QStringLiteral("fields"),
    QStringLiteral("reprompt"),       QStringLiteral("login_uri"), QStringLiteral("login_username"),
    QStringLiteral("login_password"), QStringLiteral("login_totp")};

// The editor's limits: one-line fields and the notes.
void checkLimits(const AccountRecord& r, int line)
{
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
        const Value& v = r.values[size_t(f)];
        const int limit = f == store::FieldMoreInformation ? store::NotesFieldLimit : store::TextFieldLimit;
        if (v && v->size() > limit)
            throw InputError(line, QStringLiteral("the %1 is %2 characters long, but at most %3 fit")
                                       .arg(store::fieldNames()[f])
                                       .arg(v->size())
                                       .arg(limit));
    }
}

// What another keeper calls an entry, folded into Tresk's five fields. Whatever has no field of
// its own (a URL other than the name, a one-time-password seed, custom fields) goes into the notes
// as "Name: value" lines, so nothing is dropped.
AccountRecord fold(const QString& name, const QString& url, const QString& email, const QString& user,
                   const QString& password, const QString& notes, QStringList extras)
{
    const QString domain = name.isEmpty() ? url : name;
    if (!url.isEmpty() && url != domain)
        extras.prepend(QStringLiteral("URL: ") + url);
    QString more = notes;
    if (!extras.isEmpty()) {
        if (!more.isEmpty() && !more.endsWith(QLatin1Char('\n')))
            more += QLatin1Char('\n');
        more += extras.join(QLatin1Char('\n'));
    }
    AccountRecord r;
    r.values[store::FieldDomainName] = domain;
    r.values[store::FieldEMail] = email;
    r.values[store::FieldAccountName] = user;
    r.values[store::FieldPassword] = password;
    r.values[store::FieldMoreInformation] = more;
    return r;
}

QString orEmpty(const Value& v)
{
    return v.value_or(QString());
}

const QString OtpName = QString::fromLatin1(store::ExtraOtp);

// Another keeper's two-factor setting as the otpauth:// address a record keeps, or an InputError
// saying why it is none; `read` makes the setting (it throws core::Error).
template <typename Read>
QString importedOtp(int line, const QString& what, Read read)
{
    try {
        return read().toUri();
    } catch (const core::Error& e) {
        QString why = e.text();
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        throw InputError(line, QStringLiteral("the %1 is not a two-factor setting Tresk can use: %2").arg(what, why));
    }
}

QString importedOtp(const QString& text, int line, const QString& what)
{
    return importedOtp(line, what, [&] { return otpFromText(text); });
}

// Column positions of a CSV header, by name.
struct Header {
    int line = 0;
    int size = 0;
    QHash<QString, int> columns;

    int at(const QString& name) const { return columns.value(name, -1); }
    int require(const QString& name, const QString& expected) const
    {
        const int i = at(name);
        if (i < 0)
            throw InputError(line, QStringLiteral("the header has no column \"%1\" (expected %2)").arg(name, expected));
        return i;
    }
};

Header readHeader(CsvReader& reader, const QString& expected)
{
    CsvRow row;
    if (!reader.next(row))
        throw InputError(1, QStringLiteral("the file is empty; it should start with the header %1").arg(expected));
    Header h;
    h.line = row.line;
    h.size = int(row.fields.size());
    for (int i = 0; i < h.size; ++i) {
        const QString name = text(row.fields[size_t(i)]);
        if (h.columns.contains(name))
            throw InputError(row.line, QStringLiteral("the header names the column \"%1\" twice").arg(name));
        h.columns.insert(name, i);
    }
    return h;
}

void requireWidth(const CsvRow& row, const Header& h)
{
    if (int(row.fields.size()) != h.size)
        throw InputError(row.line, QStringLiteral("the record has %1 field%2 where the header has %3")
                                       .arg(row.fields.size())
                                       .arg(row.fields.size() == 1 ? QString() : QStringLiteral("s"))
                                       .arg(h.size));
}

// --- our own CSV ---------------------------------------------------------------------------

// The one-time-password setting's column, after the five fields. Written only when a record has
// one, so that an export of a vault without any stays what older versions read.
const QString OtpColumn = QString::fromLatin1(store::ExtraOtp);

QString ownHeaderText()
{
    return store::fieldNames().join(QLatin1Char(',')) + QStringLiteral("[,") + OtpColumn + QLatin1Char(']');
}

// An otpauth:// URI as the one-time-password code will read it; the value itself is a secret and
// is never quoted back.
void checkOtp(const QString& uri, int line)
{
    if (!uri.startsWith(QLatin1String("otpauth://"), Qt::CaseInsensitive))
        throw InputError(line,
                         QStringLiteral("the %1 column holds something that is not an otpauth:// URI").arg(OtpColumn));
    importedOtp(line, QStringLiteral("%1 column's value").arg(OtpColumn),
                [&] { return otp::OtpSetting::fromUri(uri); });
}

QByteArray exportCsv(const std::vector<AccountRecord>& records)
{
    const bool withOtp = std::any_of(records.begin(), records.end(),
                                     [](const AccountRecord& r) { return r.extras.count(OtpColumn) > 0; });
    QByteArray out;
    out.reserve(qsizetype(records.size()) * 128 + 64);
    CsvWriter w(out);
    for (const QString& name : store::fieldNames())
        w.field(name.toUtf8(), false);
    if (withOtp)
        w.field(OtpColumn.toUtf8(), false);
    w.endRecord();
    for (const AccountRecord& r : records) {
        w.field(QByteArray::number(r.id), false);
        // Null is an empty unquoted field; an empty text is "" so that both come back as they were.
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
            const Value& v = r.values[size_t(f)];
            w.field(v ? v->toUtf8() : QByteArray(), v.has_value());
        }
        if (withOtp) {
            const auto otp = r.extras.find(OtpColumn);
            w.field(otp == r.extras.end() ? QByteArray() : otp->second.toUtf8(), otp != r.extras.end());
        }
        w.endRecord();
    }
    return out;
}

std::vector<AccountRecord> importCsv(const QByteArray& data)
{
    CsvReader reader(data);
    const QString expected = ownHeaderText();
    const Header h = readHeader(reader, expected);
    for (auto it = h.columns.cbegin(); it != h.columns.cend(); ++it)
        if (!store::fieldNames().contains(it.key()) && it.key() != OtpColumn)
            throw InputError(
                h.line,
                QStringLiteral("the header has an unknown column \"%1\" (expected %2)").arg(it.key(), expected));
    std::array<int, store::FieldCount> col{};
    for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
        col[size_t(f)] = h.require(store::fieldNames()[f], expected);
    const int otp = h.at(OtpColumn);

    std::vector<AccountRecord> out;
    CsvRow row;
    while (reader.next(row)) {
        requireWidth(row, h);
        AccountRecord r;
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
            const CsvField& field = row.fields[size_t(col[size_t(f)])];
            if (field.quoted || !field.bytes.isEmpty())
                r.values[size_t(f)] = text(field);
        }
        checkLimits(r, row.line);
        if (otp >= 0 && !row.fields[size_t(otp)].bytes.isEmpty()) {
            const QString uri = text(row.fields[size_t(otp)]);
            checkOtp(uri, row.line);
            r.extras[OtpColumn] = uri;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// --- KeePassXC CSV -------------------------------------------------------------------------

std::vector<AccountRecord> importKeepassxcCsv(const QByteArray& data)
{
    CsvReader reader(data);
    const QString expected = QStringLiteral("\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"");
    const Header h = readHeader(reader, expected);
    h.require(QStringLiteral("Group"), expected);
    const int title = h.require(QStringLiteral("Title"), expected);
    const int user = h.require(QStringLiteral("Username"), expected);
    const int password = h.require(QStringLiteral("Password"), expected);
    const int url = h.require(QStringLiteral("URL"), expected);
    const int notes = h.require(QStringLiteral("Notes"), expected);
    const int totp = h.at(QStringLiteral("TOTP"));

    std::vector<AccountRecord> out;
    CsvRow row;
    while (reader.next(row)) {
        requireWidth(row, h);
        auto get = [&](int i) { return text(row.fields[size_t(i)]); };
        AccountRecord r = fold(get(title), get(url), QString(), get(user), get(password), get(notes), {});
        checkLimits(r, row.line);
        if (totp >= 0 && !row.fields[size_t(totp)].bytes.isEmpty())
            r.extras[OtpName] = importedOtp(get(totp), row.line, QStringLiteral("TOTP column's value"));
        out.push_back(std::move(r));
    }
    return out;
}

// --- Bitwarden CSV -------------------------------------------------------------------------

bool needsQuotes(const QByteArray& v)
{
    for (char c : v)
        if (c == ',' || c == '"' || c == '\r' || c == '\n')
            return true;
    return !v.isEmpty() && (v.front() == ' ' || v.back() == ' ');
}

QByteArray exportBitwarden(const std::vector<AccountRecord>& records)
{
    QByteArray out;
    out.reserve(qsizetype(records.size()) * 160 + 128);
    CsvWriter w(out);
    for (const QString& c : bitwardenColumns)
        w.field(c.toUtf8(), false);
    w.endRecord();
    auto put = [&w](const QString& v) {
        const QByteArray b = v.toUtf8();
        w.field(b, needsQuotes(b));
    };
    for (const AccountRecord& r : records) {
        const QString domain = orEmpty(r.values[store::FieldDomainName]);
        const Value& email = r.values[store::FieldEMail];
        put(QString());               // folder
        put(QString());               // favorite
        put(QStringLiteral("login")); // type
        put(domain);                  // name
        put(orEmpty(r.values[store::FieldMoreInformation]));
        put(email && !email->isEmpty() ? QStringLiteral("email: ") + *email : QString());
        put(QStringLiteral("0")); // reprompt
        put(domain);              // login_uri
        put(orEmpty(r.values[store::FieldAccountName]));
        put(orEmpty(r.values[store::FieldPassword]));
        const auto otp = r.extras.find(OtpName);
        put(otp == r.extras.end() ? QString() : otp->second); // login_totp
        w.endRecord();
    }
    return out;
}

std::vector<AccountRecord> importBitwarden(const QByteArray& data)
{
    CsvReader reader(data);
    const QString expected = bitwardenColumns.join(QLatin1Char(','));
    const Header h = readHeader(reader, expected);
    std::array<int, 11> col{};
    for (int i = 0; i < bitwardenColumns.size(); ++i)
        col[size_t(i)] = h.require(bitwardenColumns[i], expected);
    enum { Folder, Favorite, Type, Name, Notes, Fields, Reprompt, Uri, User, Password, Totp };

    std::vector<AccountRecord> out;
    CsvRow row;
    while (reader.next(row)) {
        requireWidth(row, h);
        auto get = [&](int which) { return text(row.fields[size_t(col[size_t(which)])]); };
        const QString type = get(Type);
        if (!type.isEmpty() && type != QLatin1String("login") && type != QLatin1String("note"))
            throw InputError(row.line, QStringLiteral("the item type \"%1\" is neither a login nor a note").arg(type));
        QString email;
        bool haveEmail = false;
        QStringList extras;
        const QStringList lines = get(Fields).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString line : lines) {
            if (line.endsWith(QLatin1Char('\r')))
                line.chop(1);
            const qsizetype sep = line.indexOf(QLatin1String(": "));
            if (!haveEmail && sep > 0 && line.left(sep).compare(QLatin1String("email"), Qt::CaseInsensitive) == 0) {
                email = line.mid(sep + 2);
                haveEmail = true;
            } else if (!line.isEmpty()) {
                extras << line;
            }
        }
        AccountRecord r = fold(get(Name), get(Uri), email, get(User), get(Password), get(Notes), extras);
        checkLimits(r, row.line);
        if (!get(Totp).trimmed().isEmpty())
            r.extras[OtpName] = importedOtp(get(Totp), row.line, QStringLiteral("login_totp"));
        out.push_back(std::move(r));
    }
    return out;
}

// --- KeePass 2 XML -------------------------------------------------------------------------

bool xmlCarries(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x20)
        return u == '\t' || u == '\n' || u == '\r';
    return u != 0xFFFE && u != 0xFFFF;
}

// Text with each CR as a character reference: an XML reader turns a raw CR LF into LF.
void writeValueText(QXmlStreamWriter& w, const QString& v)
{
    if (!v.contains(QLatin1Char('\r'))) {
        w.writeCharacters(v);
        return;
    }
    qsizetype start = 0;
    for (;;) {
        const qsizetype cr = v.indexOf(QLatin1Char('\r'), start);
        if (cr < 0) {
            w.writeCharacters(v.mid(start));
            return;
        }
        w.writeCharacters(v.mid(start, cr - start));
        w.writeEntityReference(QStringLiteral("#13"));
        start = cr + 1;
    }
}

// Entry UUIDs need only be unique; a generator seeded once from the system is far cheaper than
// asking the system 100 000 times.
class UuidSource {
public:
    UuidSource() : m_gen(QRandomGenerator::securelySeeded()) {}
    QString next()
    {
        quint32 words[4];
        m_gen.fillRange(words);
        QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
        bytes[6] = char((bytes[6] & 0x0F) | 0x40); // version 4
        bytes[8] = char((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
        return QString::fromLatin1(bytes.toBase64());
    }

private:
    QRandomGenerator m_gen;
};

QByteArray exportKeepassXml(const std::vector<AccountRecord>& records)
{
    QByteArray out;
    out.reserve(qsizetype(records.size()) * 600 + 1024);
    QXmlStreamWriter w(&out);
    // No indentation: a third of the file would be white space, which every reader must step over.
    w.writeStartDocument(QStringLiteral("1.0"), true);
    w.writeStartElement(QStringLiteral("KeePassFile"));
    w.writeStartElement(QStringLiteral("Meta"));
    w.writeTextElement(QStringLiteral("Generator"), QStringLiteral("Tresk"));
    w.writeTextElement(QStringLiteral("DatabaseName"), QStringLiteral("Tresk"));
    w.writeStartElement(QStringLiteral("MemoryProtection"));
    w.writeTextElement(QStringLiteral("ProtectTitle"), QStringLiteral("False"));
    w.writeTextElement(QStringLiteral("ProtectUserName"), QStringLiteral("False"));
    w.writeTextElement(QStringLiteral("ProtectPassword"), QStringLiteral("True"));
    w.writeTextElement(QStringLiteral("ProtectURL"), QStringLiteral("False"));
    w.writeTextElement(QStringLiteral("ProtectNotes"), QStringLiteral("False"));
    w.writeEndElement();
    w.writeEndElement(); // Meta
    w.writeStartElement(QStringLiteral("Root"));
    w.writeStartElement(QStringLiteral("Group"));
    UuidSource uuids;
    w.writeTextElement(QStringLiteral("UUID"), uuids.next());
    w.writeTextElement(QStringLiteral("Name"), QStringLiteral("Tresk"));
    // Keys in the order KeePassXC writes them.
    const std::array<std::pair<QString, int>, 6> strings{{
        {QStringLiteral("EMail"), store::FieldEMail},
        {QStringLiteral("Notes"), store::FieldMoreInformation},
        {QStringLiteral("Password"), store::FieldPassword},
        {QStringLiteral("Title"), store::FieldDomainName},
        {QStringLiteral("URL"), store::FieldDomainName},
        {QStringLiteral("UserName"), store::FieldAccountName},
    }};
    for (const AccountRecord& r : records) {
        w.writeStartElement(QStringLiteral("Entry"));
        w.writeTextElement(QStringLiteral("UUID"), uuids.next());
        for (const auto& [key, field] : strings) {
            const QString value = orEmpty(r.values[size_t(field)]);
            for (QChar c : value)
                if (!xmlCarries(c))
                    throw core::Error(QStringLiteral("Record %1 cannot be written as KeePass XML: its %2 holds a "
                                                     "control character (U+%3) that XML cannot carry.")
                                          .arg(r.id)
                                          .arg(store::fieldNames()[field])
                                          .arg(int(c.unicode()), 4, 16, QLatin1Char('0')),
                                      core::Error::Kind::BadInput);
            w.writeStartElement(QStringLiteral("String"));
            w.writeTextElement(QStringLiteral("Key"), key);
            w.writeStartElement(QStringLiteral("Value"));
            if (field == store::FieldPassword)
                w.writeAttribute(QStringLiteral("ProtectInMemory"), QStringLiteral("True"));
            writeValueText(w, value);
            w.writeEndElement(); // Value
            w.writeEndElement(); // String
        }
        // KeePassXC's attribute for the two-factor setting, protected as the password is.
        if (const auto otp = r.extras.find(OtpName); otp != r.extras.end()) {
            w.writeStartElement(QStringLiteral("String"));
            w.writeTextElement(QStringLiteral("Key"), OtpName);
            w.writeStartElement(QStringLiteral("Value"));
            w.writeAttribute(QStringLiteral("ProtectInMemory"), QStringLiteral("True"));
            w.writeCharacters(otp->second);
            w.writeEndElement(); // Value
            w.writeEndElement(); // String
        }
        w.writeEndElement(); // Entry
    }
    w.writeEndElement(); // Group
    w.writeEmptyElement(QStringLiteral("DeletedObjects"));
    w.writeEndElement(); // Root
    w.writeEndElement(); // KeePassFile
    w.writeEndDocument();
    return out;
}

class KeepassReader {
public:
    explicit KeepassReader(const QByteArray& data) : m_r(data) {}

    std::vector<AccountRecord> read()
    {
        if (!m_r.readNextStartElement())
            fail(QStringLiteral("this is not a KeePass XML file (it holds no XML element)"));
        if (m_r.name() != QLatin1String("KeePassFile"))
            fail(QStringLiteral("this is not a KeePass XML file (it starts with <%1>, not <KeePassFile>)")
                     .arg(m_r.name()));
        while (m_r.readNextStartElement()) {
            if (m_r.name() == QLatin1String("Meta"))
                readMeta();
            else if (m_r.name() == QLatin1String("Root"))
                readRoot();
            else
                m_r.skipCurrentElement();
        }
        check();
        return std::move(m_out);
    }

private:
    [[noreturn]] void fail(const QString& why, qint64 line = -1)
    {
        throw InputError(int(line < 0 ? m_r.lineNumber() : line), why);
    }

    void check()
    {
        if (m_r.hasError())
            fail(QStringLiteral("the XML is malformed: %1").arg(m_r.errorString()));
    }

    void readMeta()
    {
        while (m_r.readNextStartElement()) {
            if (m_r.name() == QLatin1String("RecycleBinUUID"))
                m_binUuid = m_r.readElementText();
            else if (m_r.name() == QLatin1String("RecycleBinEnabled"))
                m_binEnabled = m_r.readElementText().compare(QLatin1String("False"), Qt::CaseInsensitive) != 0;
            else
                m_r.skipCurrentElement();
        }
    }

    void readRoot()
    {
        while (m_r.readNextStartElement()) {
            if (m_r.name() == QLatin1String("Group"))
                readGroup(false);
            else
                m_r.skipCurrentElement();
        }
    }

    // Entries in the recycle bin were deleted in KeePass; they are not brought back.
    void readGroup(bool inBin)
    {
        while (m_r.readNextStartElement()) {
            if (m_r.name() == QLatin1String("UUID")) {
                const QString uuid = m_r.readElementText();
                if (m_binEnabled && !m_binUuid.isEmpty() && uuid == m_binUuid)
                    inBin = true;
            } else if (m_r.name() == QLatin1String("Group")) {
                readGroup(inBin);
            } else if (m_r.name() == QLatin1String("Entry")) {
                readEntry(inBin);
            } else {
                m_r.skipCurrentElement();
            }
        }
    }

    void readEntry(bool inBin)
    {
        const qint64 line = m_r.lineNumber();
        QString title, url, user, password, notes, email;
        bool haveEmail = false;
        QStringList extras;
        // Two-factor strings: KeePassXC's otp, KeePass 2's TimeOtp-*, KeePassXC's older pair.
        QHash<QString, QString> otpStrings;
        while (m_r.readNextStartElement()) {
            if (m_r.name() != QLatin1String("String")) {
                m_r.skipCurrentElement(); // History, Times, AutoType, Binary, …
                continue;
            }
            QString key, value;
            while (m_r.readNextStartElement()) {
                if (m_r.name() == QLatin1String("Key")) {
                    key = m_r.readElementText();
                } else if (m_r.name() == QLatin1String("Value")) {
                    const QStringView prot = m_r.attributes().value(QLatin1String("Protected"));
                    if (prot.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
                        fail(QStringLiteral("a value is stored encrypted (Protected=\"True\"); export the database "
                                            "as plain XML, e.g. with keepassxc-cli export --format xml"));
                    value = m_r.readElementText();
                } else {
                    m_r.skipCurrentElement();
                }
            }
            check();
            if (key == QLatin1String("Title"))
                title = value;
            else if (key == QLatin1String("URL"))
                url = value;
            else if (key == QLatin1String("UserName"))
                user = value;
            else if (key == QLatin1String("Password"))
                password = value;
            else if (key == QLatin1String("Notes"))
                notes = value;
            else if (!haveEmail
                     && (key.compare(QLatin1String("EMail"), Qt::CaseInsensitive) == 0
                         || key.compare(QLatin1String("E-mail"), Qt::CaseInsensitive) == 0)) {
                email = value;
                haveEmail = true;
            } else if (OtpKeys.contains(key)) {
                otpStrings.insert(key, value);
            } else if (!value.isEmpty()) {
                extras << key + QStringLiteral(": ") + value;
            }
        }
        check();
        if (inBin)
            return;
        const std::optional<QString> otp = otpOf(otpStrings, int(line), extras);
        AccountRecord r = fold(title, url, email, user, password, notes, extras);
        checkLimits(r, int(line));
        if (otp)
            r.extras[OtpName] = *otp;
        m_out.push_back(std::move(r));
    }

    inline static const QStringList OtpKeys{QStringLiteral("otp"),
                                            QStringLiteral("TimeOtp-Secret-Base32"),
                                            QStringLiteral("TimeOtp-Length"),
                                            QStringLiteral("TimeOtp-Period"),
                                            QStringLiteral("TimeOtp-Algorithm"),
                                            QStringLiteral("TOTP Seed"),
                                            QStringLiteral("TOTP Settings")};

    // The one setting an entry's strings describe, the newest form first. Strings of another form
    // that the chosen one leaves unused go into the notes, as any other unknown string does.
    static std::optional<QString> otpOf(const QHash<QString, QString>& strings, int line, QStringList& notes)
    {
        const auto given = [&](const char* key) { return !strings.value(QLatin1String(key)).trimmed().isEmpty(); };
        QStringList used;
        std::optional<QString> out;
        if (given("otp")) {
            out = importedOtp(strings.value(QStringLiteral("otp")), line, QStringLiteral("otp string"));
            used << QStringLiteral("otp");
        } else if (given("TimeOtp-Secret-Base32")) {
            out = importedOtp(line, QStringLiteral("TimeOtp setting"), [&] {
                return otp::OtpSetting::fromKeePass2(strings.value(QStringLiteral("TimeOtp-Secret-Base32")),
                                                     strings.value(QStringLiteral("TimeOtp-Length")),
                                                     strings.value(QStringLiteral("TimeOtp-Period")),
                                                     strings.value(QStringLiteral("TimeOtp-Algorithm")));
            });
            used << QStringLiteral("TimeOtp-Secret-Base32") << QStringLiteral("TimeOtp-Length")
                 << QStringLiteral("TimeOtp-Period") << QStringLiteral("TimeOtp-Algorithm");
        } else if (given("TOTP Seed")) {
            out = importedOtp(line, QStringLiteral("TOTP Seed"), [&] {
                return otp::OtpSetting::fromKeePassXcLegacy(strings.value(QStringLiteral("TOTP Seed")),
                                                            strings.value(QStringLiteral("TOTP Settings")));
            });
            used << QStringLiteral("TOTP Seed") << QStringLiteral("TOTP Settings");
        }
        for (const QString& key : OtpKeys)
            if (!used.contains(key) && !strings.value(key).isEmpty())
                notes << key + QStringLiteral(": ") + strings.value(key);
        return out;
    }

    QXmlStreamReader m_r;
    QString m_binUuid;
    bool m_binEnabled = true;
    std::vector<AccountRecord> m_out;
};

} // namespace

std::optional<Format> exportFormat(const QString& name)
{
    if (name == QLatin1String("csv"))
        return Format::Csv;
    if (name == QLatin1String("keepass-xml"))
        return Format::KeepassXml;
    if (name == QLatin1String("bitwarden-csv"))
        return Format::BitwardenCsv;
    return std::nullopt;
}

std::optional<Format> importFormat(const QString& name)
{
    if (name == QLatin1String("keepassxc-csv"))
        return Format::KeepassxcCsv;
    return exportFormat(name);
}

QString exportFormatNames()
{
    return QStringLiteral("csv, keepass-xml or bitwarden-csv");
}

QString importFormatNames()
{
    return QStringLiteral("csv, keepassxc-csv, keepass-xml or bitwarden-csv");
}

QByteArray exportRecords(Format format, const std::vector<AccountRecord>& records)
{
    switch (format) {
    case Format::Csv: return exportCsv(records);
    case Format::KeepassXml: return exportKeepassXml(records);
    case Format::BitwardenCsv: return exportBitwarden(records);
    case Format::KeepassxcCsv: break;
    }
    throw core::Error(QStringLiteral("Tresk cannot export in that format."), core::Error::Kind::BadInput);
}

std::vector<AccountRecord> importRecords(Format format, QByteArray data)
{
    requireUtf8(data);
    switch (format) {
    case Format::Csv: return importCsv(data);
    case Format::KeepassxcCsv: return importKeepassxcCsv(data);
    case Format::KeepassXml: return KeepassReader(data).read();
    case Format::BitwardenCsv: return importBitwarden(data);
    }
    return {};
}

std::vector<AccountRecord> readAll(store::Database& db)
{
    std::vector<AccountRecord> out;
    // Few records have extras: one read of them all, matched to the rows by identity.
    std::map<QByteArray, store::Extras> extras = store::RecordExtras(db).everyRecord();
    std::map<qint64, QByteArray> uuids;
    if (!extras.empty()) {
        store::Statement ids(db, "SELECT ID, Uuid FROM RecordMeta");
        while (ids.step())
            uuids[ids.integer(0)] = ids.blob(1);
    }
    store::Statement select(db, store::SelectInfo);
    while (select.step()) {
        AccountRecord r;
        r.id = select.integer(store::FieldID);
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            r.values[size_t(f)] = select.text(f);
        if (const auto u = uuids.find(r.id); u != uuids.end())
            if (const auto e = extras.find(u->second); e != extras.end())
                r.extras = std::move(e->second);
        out.push_back(std::move(r));
    }
    return out;
}

void appendAll(store::Database& db, const std::vector<AccountRecord>& records)
{
    store::Transaction tx(db);
    store::Statement insert(db, store::InsertInfo);
    store::RecordExtras extras(db);
    for (const AccountRecord& r : records) {
        const qint64 id = store::insertInfo(db, insert, r.values);
        if (!r.extras.empty())
            extras.replace(store::uuidOf(db, id), r.extras);
    }
    tx.commit();
}

} // namespace cli
