// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatkit.h"

#include "otp/otpsetting.h"

#include <QRandomGenerator>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <array>

namespace cli::formats {

namespace {

// Writes records as KeePass 2 XML and reads such files back. Export streams one group with an
// entry per record, and throws at the first character XML cannot hold. Import walks the tree with
// a pull parser: Meta tells which group is the recycle bin, groups are read recursively, and each
// entry's strings are collected, reduced to one two-factor setting and folded into a record. The
// bin is recognised by what has been read so far, so Meta has to come before Root, and a group's
// UUID before its entries.
bool xmlCarries(QChar c)
{
    const char16_t u = c.unicode();
    // XML 1.0 allows just tab, LF and CR below the space. The test sees single UTF-16 units, so
    // both halves of a surrogate pair pass and characters such as emoji are accepted.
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
    // For "a", CR, LF, "b" this writes "a", then the reference, then LF and "b", so the pair
    // survives being read back.
    qsizetype start = 0;
    for (;;) {
        const qsizetype cr = v.indexOf(QLatin1Char('\r'), start);
        if (cr < 0) {
            w.writeCharacters(v.mid(start));
            return;
        }
        w.writeCharacters(v.mid(start, cr - start));
        // Has to bypass writeCharacters, which would escape the ampersand and turn the reference
        // into plain text.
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
        // Four 32-bit words make the 16 bytes of a UUID.
        quint32 words[4];
        m_gen.fillRange(words);
        QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
        // Keeps the low four bits and sets the high four to 4: 0xB7 becomes 0x47. Byte 8 below
        // keeps six bits and gets 10 on top: 0xFF becomes 0xBF.
        bytes[6] = char((bytes[6] & 0x0F) | 0x40); // version 4
        bytes[8] = char((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
        // KeePass XML holds UUIDs as Base64 of the raw bytes, 24 characters here, not as dashed
        // hex.
        return QString::fromLatin1(bytes.toBase64());
    }

private:
    QRandomGenerator m_gen;
};

// A reader for one document, used once, as read() moves the result out. Each readX method is
// entered on its element's start tag and must return with the matching end tag consumed. That is
// why children of no interest are skipped explicitly: otherwise the caller's loop would take their
// content for its own.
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
        // readNextStartElement returns false both at an end tag and on an error, so the loops stop
        // quietly on broken or truncated XML. Without this check the records read so far would
        // pass for the whole file.
        check();
        return std::move(m_out);
    }

private:
    // With no line given, the parser's current line is reported.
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
            // Anything but "False" leaves the bin enabled, as does a missing element, because
            // m_binEnabled starts out true.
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
            // Top-level groups start outside the bin; readGroup finds out for itself whether one
            // is the bin.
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
                // inBin is this call's own copy, so the mark reaches the rest of this group and
                // the groups nested in it, but not its siblings. The test for an empty m_binUuid
                // keeps a group with an empty UUID from matching when Meta names no bin.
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
        // Taken before the children are read, so that a bad setting or an overlong field, noticed
        // once the entry is complete, is reported near its start.
        const qint64 line = m_r.lineNumber();
        QString title, url, user, password, notes, email;
        bool haveEmail = false;
        QStringList extras;
        // Two-factor strings: KeePassXC's otp, KeePass 2's TimeOtp-*, KeePassXC's older pair.
        QHash<QString, QString> otpStrings;
        while (m_r.readNextStartElement()) {
            if (m_r.name() != QLatin1String("String")) {
                // History holds nested Entry elements with earlier versions; skipping it whole
                // keeps them from becoming records.
                m_r.skipCurrentElement(); // History, Times, AutoType, Binary, …
                continue;
            }
            QString key, value;
            // Key and Value may come in either order, so the pair is sorted into place after this
            // loop.
            while (m_r.readNextStartElement()) {
                if (m_r.name() == QLatin1String("Key")) {
                    key = m_r.readElementText();
                } else if (m_r.name() == QLatin1String("Value")) {
                    // Just Protected marks an encrypted value. The ProtectInMemory attribute that
                    // exportKeepassXml writes goes with plain text and is let through. Entries in
                    // the bin are checked too, since their strings are read before they are
                    // dropped.
                    const QStringView prot = m_r.attributes().value(QLatin1String("Protected"));
                    if (prot.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
                        fail(QStringLiteral("a value is stored encrypted (Protected=\"True\"); export the database "
                                            "as plain XML, e.g. with keepassxc-cli export --format xml"));
                    value = m_r.readElementText();
                } else {
                    m_r.skipCurrentElement();
                }
            }
            // Stops before a half-read pair is stored.
            check();
            // The standard keys match exactly, and a repeated one replaces the earlier value.
            // E-mail keys ignore case and the first one wins; a second falls through to the
            // extras. Other strings with an empty value are dropped.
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
                // Held back until the entry is complete, as one setting can be spread over several
                // strings in unknown order.
                otpStrings.insert(key, value);
            } else if (!value.isEmpty()) {
                extras << key + QStringLiteral(": ") + value;
            }
        }
        check();
        // Leaves before the setting and the limits are checked, so a deleted entry cannot fail the
        // import on those grounds.
        if (inBin)
            return;
        // Must run before fold: otpOf appends unused two-factor strings to extras, which fold then
        // copies into the notes. checkLimits comes last to measure the notes at their final
        // length.
        const std::optional<QString> otp = otpOf(otpStrings, int(line), extras);
        AccountRecord r = fold(title, url, email, user, password, notes, extras);
        checkLimits(r, int(line));
        if (otp)
            r.extras[OtpName] = *otp;
        m_out.push_back(std::move(r));
    }

    // The order here is also the order in which unused strings appear in the notes.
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
        // A blank value counts as absent, so an otp string of spaces does not hide a usable older
        // form.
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
            // The optional parts count as used along with the secret, so they do not turn up in
            // the notes as well.
            used << QStringLiteral("TimeOtp-Secret-Base32") << QStringLiteral("TimeOtp-Length")
                 << QStringLiteral("TimeOtp-Period") << QStringLiteral("TimeOtp-Algorithm");
        } else if (given("TOTP Seed")) {
            out = importedOtp(line, QStringLiteral("TOTP Seed"), [&] {
                return otp::OtpSetting::fromKeePassXcLegacy(strings.value(QStringLiteral("TOTP Seed")),
                                                            strings.value(QStringLiteral("TOTP Settings")));
            });
            used << QStringLiteral("TOTP Seed") << QStringLiteral("TOTP Settings");
        }
        // An entry with both otp and "TOTP Seed" takes its setting from otp and keeps the seed as
        // a "TOTP Seed: " line. A TimeOtp-Length without its secret selects no form and is noted
        // the same way.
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

// Builds the whole document in memory, so a record that cannot be written throws and the caller
// gets no partial file. Null and empty fields both become an empty Value, a difference that is
// lost on the way back.
QByteArray exportKeepassXml(const std::vector<AccountRecord>& records)
{
    QByteArray out;
    // A rough guess per record that saves repeated growth; longer content still fits, as the array
    // grows.
    out.reserve(qsizetype(records.size()) * 600 + 1024);
    QXmlStreamWriter w(&out);
    // No indentation: a third of the file would be white space, which every reader must step over.
    w.writeStartDocument(QStringLiteral("1.0"), true);
    w.writeStartElement(QStringLiteral("KeePassFile"));
    w.writeStartElement(QStringLiteral("Meta"));
    w.writeTextElement(QStringLiteral("Generator"), QStringLiteral("Tresk"));
    w.writeTextElement(QStringLiteral("DatabaseName"), QStringLiteral("Tresk"));
    // Agrees with the entries below, where the password is the one of these five strings marked
    // ProtectInMemory.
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
    // One source serves the group and all entries, so the system is asked for a seed once per
    // export.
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
        // The domain is written as both Title and URL. On import, fold finds the two equal and
        // adds no "URL: " line, so a round trip leaves the notes as they were.
        for (const auto& [key, field] : strings) {
            const QString value = orEmpty(r.values[size_t(field)]);
            // Checked before the String element is opened. The code in the message is padded to
            // four hex digits: a bell character shows as U+0007.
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
            // Goes through writeValueText because notes may contain CR LF line breaks.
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
    // Belongs to Root, beside the group, so the group has to be closed first.
    w.writeEmptyElement(QStringLiteral("DeletedObjects"));
    w.writeEndElement(); // Root
    w.writeEndElement(); // KeePassFile
    w.writeEndDocument();
    return out;
}

std::vector<AccountRecord> importKeepassXml(const QByteArray& data)
{
    // A new reader for each call, since parser position, bin state and records all live in the
    // object.
    return KeepassReader(data).read();
}

} // namespace cli::formats
