// SPDX-License-Identifier: GPL-3.0-or-later
// The file formats on their own: the CSV reader, and every format's export and import.

#include "cli/csv.h"
#include "cli/formats.h"

#include "core/error.h"
#include "testvault.h"

#include <QtTest>

using cli::Format;
using store::AccountRecord;
using testing_support::record;

// Byte strings go straight into the CSV reader and the importers, and records into the exporters,
// with no file or vault opened; the rows, bytes or errors that come out are compared exactly. Most
// checks are tables: a slot ending in _data names the columns and fills the rows, and its twin
// fetches them by the same names. Format travels in such a column, so it has to be known to Qt's
// meta-type system. The helpers below build awkward records, flatten the reader's output and
// adjust what a round trip should give back.
Q_DECLARE_METATYPE(cli::Format)

namespace {

using Rows = QList<QStringList>;

// The two optional outputs get one entry per record, so index i means the same record in all three
// lists. They are appended to, not cleared, so pass empty lists.
Rows readCsv(const QByteArray& bytes, QList<int>* lines = nullptr, QList<QList<bool>>* quoted = nullptr)
{
    cli::CsvReader reader(bytes);
    cli::CsvRow row;
    Rows out;
    // One row object serves all next() calls, so its fields, flags and line are taken out before
    // the following pass.
    while (reader.next(row)) {
        QStringList fields;
        QList<bool> q;
        for (const auto& f : row.fields) {
            fields << cli::text(f);
            // The flag is kept beside the text because the text alone cannot tell "" from nothing
            // between two commas: both come out empty.
            q << f.quoted;
        }
        out << fields;
        if (lines)
            *lines << row.line;
        if (quoted)
            *quoted << q;
    }
    return out;
}

// Values chosen to break a careless writer or reader.
std::vector<AccountRecord> nastyRecords()
{
    std::vector<AccountRecord> rows;
    // Mixes LF and CR LF in one value and ends it with a line break, so a writer or reader that
    // unifies breaks or trims the last one fails the exact comparison. The account name opens with
    // a quote's worst neighbour, the comma, and the email with a quote itself.
    rows.push_back(record(QStringLiteral("ex\u00e4mple.com"), QStringLiteral("\"quoted\"@mail"),
                          QStringLiteral("a,b,c"), QStringLiteral("p\"w,\"1"),
                          QStringLiteral("line one\nline \"two\", with comma\r\nline three\r\n")));
    // Outer spaces must survive untrimmed, and the emoji lies beyond the 16-bit range, so it is a
    // surrogate pair in the QString. The notes are a single quote, which CSV writes as four: one
    // doubled, plus the enclosing pair.
    rows.push_back(record(QStringLiteral("  spaced  "), QString(), QStringLiteral("\u2603 snow \U0001F600"),
                          QStringLiteral("tab\there"), QStringLiteral("\"")));
    rows.push_back(record(QString(39, QLatin1Char('d')), QString(39, QLatin1Char('e')), QString(39, QLatin1Char('a')),
                          QString(39, QLatin1Char('p')), QString(488, QLatin1Char('n'))));
    AccountRecord nulls; // every text field Null
    rows.push_back(nulls);
    // Unquoted, a lone CR ends a record and a comma splits a field, so these values come back only
    // if the writer quotes them. The account name, two quotes, becomes six in CSV.
    rows.push_back(record(QStringLiteral("lone\rcr"), QStringLiteral(","), QStringLiteral("\"\""), QStringLiteral("\\"),
                          QStringLiteral("\n")));
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].id = qint64(i + 1);
    return rows;
}

// Takes its rows by value, so the caller's records keep their ids.
std::vector<AccountRecord> withoutIds(std::vector<AccountRecord> rows)
{
    for (auto& r : rows)
        r.id = 0;
    return rows;
}

// What a format without Null gives back: every Null as the empty text.
std::vector<AccountRecord> nullsAsEmpty(std::vector<AccountRecord> rows)
{
    // Field numbers index the values array, from FieldDomainName up to but not including
    // FieldCount. Assigning QString() makes the optional hold a value, and a null QString compares
    // equal to an empty one, so this matches whichever of the two an importer produces.
    for (auto& r : rows)
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            if (!r.values[size_t(f)])
                r.values[size_t(f)] = QString();
    return rows;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs a slot once for each row of its
// _data twin, or once if it has none. The class has no members, so no test depends on another
// having run.
class TestFormats : public QObject {
    Q_OBJECT

private slots:
    void csvReader_data()
    {
        // Columns must be declared before the first row, and the values streamed into a row must
        // follow their order and exact types. "lines" holds the line each record starts on,
        // counted from 1.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<Rows>("rows");
        QTest::addColumn<QList<int>>("lines");

        QTest::newRow("plain, CR LF") << QByteArray("a,b\r\nc,d\r\n") << Rows{{"a", "b"}, {"c", "d"}}
                                      << QList<int>{1, 2};
        QTest::newRow("LF, no final break")
            << QByteArray("a,b\nc,d") << Rows{{"a", "b"}, {"c", "d"}} << QList<int>{1, 2};
        // The comma inside quotes does not split the field. Of the three quotes at the end, the
        // first two stand for one quote character and the third closes the field.
        QTest::newRow("quoted comma and quote")
            << QByteArray("\"a,b\",\"say \"\"hi\"\"\"\n") << Rows{{"a,b", "say \"hi\""}} << QList<int>{1};
        QTest::newRow("line breaks inside quotes kept as they are")
            << QByteArray("\"x\r\ny\nz\",2\r\nnext,3\r\n") << Rows{{"x\r\ny\nz", "2"}, {"next", "3"}}
            << QList<int>{1, 4};
        // Two commas make three fields: a comma at the end of the line still opens a last, empty
        // one.
        QTest::newRow("empty fields") << QByteArray(",\"\",\n") << Rows{{"", "", ""}} << QList<int>{1};
        QTest::newRow("blank lines skipped") << QByteArray("a\n\n\r\nb\n") << Rows{{"a"}, {"b"}} << QList<int>{1, 4};
        // The CR at the very end closes the record for b without starting an empty third one.
        QTest::newRow("lone CR ends a record") << QByteArray("a\rb\r") << Rows{{"a"}, {"b"}} << QList<int>{1, 2};
        QTest::newRow("spaces kept") << QByteArray(" a , b \n") << Rows{{" a ", " b "}} << QList<int>{1};
    }

    void csvReader()
    {
        QFETCH(QByteArray, input);
        QFETCH(Rows, rows);
        QFETCH(QList<int>, lines);
        QList<int> got;
        // The readCsv call inside this comparison is what fills got, so the line numbers can be
        // compared only afterwards.
        QCOMPARE(readCsv(input, &got), rows);
        QCOMPARE(got, lines);
    }

    // The csv round trip rests on this difference, since that format writes a Null as nothing at
    // all between the commas.
    void csvQuotedEmptyIsNotUnquotedEmpty()
    {
        QList<QList<bool>> quoted;
        readCsv("\"\",\n", nullptr, &quoted);
        QCOMPARE(quoted, (QList<QList<bool>>{{true, false}}));
    }

    // Each exporting format gives back what it was given; csv even tells Null from the empty text.
    void exportThenImport_data()
    {
        QTest::addColumn<Format>("format");
        // Chooses the expectation: true demands that Null comes back as Null, false that it comes
        // back as the empty text.
        QTest::addColumn<bool>("keepsNull");
        QTest::newRow("csv") << Format::Csv << true;
        QTest::newRow("keepass-xml") << Format::KeepassXml << false;
        QTest::newRow("bitwarden-csv") << Format::BitwardenCsv << false;
    }

    void exportThenImport()
    {
        QFETCH(Format, format);
        QFETCH(bool, keepsNull);
        const auto rows = nastyRecords();
        const QByteArray bytes = cli::exportRecords(format, rows);
        const auto back = cli::importRecords(format, bytes);
        const auto expected = keepsNull ? withoutIds(rows) : nullsAsEmpty(withoutIds(rows));
        // QCOMPARE leaves the function on a mismatch, so the loop below cannot index past the end
        // of expected.
        QCOMPARE(back.size(), expected.size());
        // The values are optionals, so a Null matches only a Null and never the empty text. Going
        // field by field lets a failure name the record, counted from 1, and the field.
        for (size_t i = 0; i < back.size(); ++i)
            for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
                QVERIFY2(back[i].values[size_t(f)] == expected[i].values[size_t(f)],
                         qPrintable(QStringLiteral("record %1, %2").arg(i + 1).arg(store::fieldNames()[f])));
    }

    // Pins the export byte for byte: the id is bare, texts are quoted, and c"d becomes "c""d".
    // Records end in CR LF, while the LF inside the notes stays as it was. Renaming or moving a
    // header column breaks this test.
    void csvExportIsTheDocumentedLayout()
    {
        AccountRecord r = record(QStringLiteral("a"), QString(), QStringLiteral("c\"d"), QStringLiteral("p"),
                                 QStringLiteral("x\ny"));
        r.id = 7;
        // With the email Null, nothing may stand between the second and third commas, not even a
        // pair of quotes.
        r.values[store::FieldEMail] = std::nullopt;
        QCOMPARE(cli::exportRecords(Format::Csv, {r}),
                 QByteArray("ID,DomainName,EMail,AccountName,Password,MoreInformation\r\n"
                            "7,\"a\",,\"c\"\"d\",\"p\",\"x\ny\"\r\n"));
    }

    // The one-time-password setting has a column of its own, written only when a record has one
    // (an export without any stays what older versions read), and comes back as the record's.
    void csvCarriesTheOtpSetting()
    {
        // One record with the setting and one without go out together, so the column has to appear
        // for both.
        AccountRecord with = record(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                                    QStringLiteral("e"));
        with.id = 1;
        with.extras[QStringLiteral("otp")] = QStringLiteral("otpauth://totp/a?secret=JBFHX9CSUMMI2IFV");
        AccountRecord without = record(QStringLiteral("f"), QStringLiteral("g"), QStringLiteral("h"),
                                       QStringLiteral("i"), QStringLiteral("j"));
        without.id = 2;
        const QByteArray bytes = cli::exportRecords(Format::Csv, {with, without});
        // The header gains a seventh column. The second record ends in a bare comma, an unquoted
        // empty field, so that it keeps the same number of fields as the header.
        QCOMPARE(bytes, QByteArray("ID,DomainName,EMail,AccountName,Password,MoreInformation,otp\r\n"
                                   "1,\"a\",\"b\",\"c\",\"d\",\"e\",\"otpauth://totp/a?secret=JBFHX9CSUMMI2IFV\"\r\n"
                                   "2,\"f\",\"g\",\"h\",\"i\",\"j\",\r\n"));
        const auto back = cli::importRecords(Format::Csv, bytes);
        QCOMPARE(int(back.size()), 2);
        QCOMPARE(back[0].extras, with.extras);
        // The empty field must leave no entry at all in extras, not an entry with an empty text.
        QVERIFY(back[1].extras.empty());
        // No text of this record contains "otp", so finding it could only mean that the column was
        // written.
        QVERIFY(!cli::exportRecords(Format::Csv, {without}).contains("otp"));

        // Something else in the column is refused, without being quoted back (it would be a secret).
        try {
            // This format takes only the URI form. The same bare Base32 text is accepted in the
            // login_totp column of bitwarden-csv.
            cli::importRecords(Format::Csv, "ID,DomainName,EMail,AccountName,Password,MoreInformation,otp\n"
                                            ",a,b,c,d,e,JBFHX9CSUMMI2IFV\n");
            QFAIL("a secret that is not a URI was taken");
        } catch (const cli::InputError& e) {
            QCOMPARE(e.line(), 2);
            QVERIFY2(e.reason().contains("not an otpauth:// URI") && !e.reason().contains("JBFHX9CSUMMI2IFV"),
                     qPrintable(e.reason()));
        }
    }

    void bitwardenExportPutsTheEmailIntoFields()
    {
        // Reading the export back through the CSV reader checks the field contents without tying
        // the test to which fields are quoted.
        const QByteArray bytes = cli::exportRecords(
            Format::BitwardenCsv, {record(QStringLiteral("site.example"), QStringLiteral("me@mail.example"),
                                          QStringLiteral("me"), QStringLiteral("pw"), QStringLiteral("n"))});
        const Rows rows = readCsv(bytes);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].join(QLatin1Char(',')),
                 QStringLiteral("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                                "login_password,login_totp"));
        // There is no email column, so the address goes into fields as an "email: " line. The
        // domain fills both name and login_uri; the round trip above works only because the
        // importer adds no URL line to the notes when the two are equal.
        QCOMPARE(rows[1], (QStringList{"", "", "login", "site.example", "n", "email: me@mail.example", "0",
                                       "site.example", "me", "pw", ""}));
    }

    void keepassXmlExportCannotCarryControlCharacters()
    {
        // XML 1.0 has no way to write the character 0x07, not even as a numeric reference, so the
        // export has to stop rather than lose it.
        AccountRecord r = record(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                                 QStringLiteral("bell\x07"), QStringLiteral("e"));
        r.id = 12;
        try {
            cli::exportRecords(Format::KeepassXml, {r});
            QFAIL("exported a value XML cannot carry");
        } catch (const core::Error& e) {
            // The message has to name the record by its id and the field, so the value can be
            // found, while the check after it keeps the password itself out of the text.
            QVERIFY2(e.text().contains(QLatin1String("Record 12")) && e.text().contains(QLatin1String("Password")),
                     qPrintable(e.text()));
            QVERIFY(!e.text().contains(QLatin1String("bell")));
        }
    }

    // What has no field of its own in Tresk ends up in the notes, so nothing is dropped; a
    // two-factor setting becomes the record's, in the form Tresk keeps.
    void foreignEntriesAreFolded_data()
    {
        QTest::addColumn<Format>("format");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("expected"); // DomainName, EMail, AccountName, Password, MoreInformation
        QTest::addColumn<QString>("otp");          // the two-factor setting kept, if any

        // The title becomes the domain, so a URL that differs from it is kept as a line after the
        // notes.
        QTest::newRow("keepassxc-csv, 6 columns")
            << Format::KeepassxcCsv
            << QByteArray("\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\n"
                          "\"Root\",\"Mail\",\"ana\",\"pw\",\"https://mail.example\",\"n1\"\n")
            << QStringList{"Mail", "", "ana", "pw", "n1\nURL: https://mail.example"} << QString();
        // With no title the URL becomes the domain, and no URL line is added to the notes. The
        // otpauth URI is rewritten in a fixed order: secret, issuer, algorithm, digits, period,
        // with the absent algorithm filled in as SHA1.
        QTest::newRow("keepassxc-csv, 10 columns, TOTP, no title")
            << Format::KeepassxcCsv
            << QByteArray(
                   "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Icon\","
                   "\"Last Modified\",\"Created\"\n"
                   "\"Root\",\"\",\"bob\",\"x\",\"site.example\",\"\","
                   "\"otpauth://totp/site.example:bob?secret=JBFHX9CSUMMI2IFV&period=30&digits=6&issuer=site.example\","
                   "\"0\",\"2024\",\"2024\"\n")
            << QStringList{"site.example", "", "bob", "x", ""}
            << "otpauth://totp/"
               "site.example:bob?secret=JBFHX9CSUMMI2IFV&issuer=site.example&algorithm=SHA1&digits=6&period=30";
        // The fields text holds one entry per line. "Email" is recognised whatever its case and
        // fills the email field, while the pin goes to the notes after the URL line. The secret
        // loses its spaces and turns to capitals, then gets the defaults SHA1, 6 digits and 30
        // seconds.
        QTest::newRow("bitwarden login with fields and totp")
            << Format::BitwardenCsv
            << QByteArray("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
                          "login_totp\n"
                          "Work,1,login,Shop,\"notes\",\"pin: 1234\nEmail: a@b.example\",0,https://shop.example,"
                          "al,pw,jbsw y3dp ehpk 3pxp\n")
            << QStringList{"Shop", "a@b.example", "al", "pw", "notes\nURL: https://shop.example\npin: 1234"}
            << "otpauth://totp/?secret=JBFHX9CSUMMI2IFV&algorithm=SHA1&digits=6&period=30";
        QTest::newRow("bitwarden steam")
            << Format::BitwardenCsv
            << QByteArray("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
                          "login_totp\n,,login,Steam,,,0,,gamer,pw,steam://JBFHX9CSUMMI2IFV\n")
            << QStringList{"Steam", "", "gamer", "pw", ""}
            << "otpauth://totp/?secret=JBFHX9CSUMMI2IFV&algorithm=SHA1&digits=5&period=30&encoder=steam";
        // A note has no login, and its unused fields are expected as empty texts: a Null would
        // show up as <null> in the comparison.
        QTest::newRow("bitwarden secure note")
            << Format::BitwardenCsv
            << QByteArray("folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
                          "login_totp\n,,note,Safe code,\"12-34\",,0,,,,\n")
            << QStringList{"Safe code", "", "", "", "12-34"} << QString();
        // Three entries stand in the XML but one may come back: the one under History is an old
        // state, and the last group's UUID equals RecycleBinUUID. The &#13; is needed because an
        // XML parser turns a literal CR LF into LF but keeps a CR written as a reference, hence
        // n\r\nm. The EMail string fills the email field; PIN has none and goes to the notes.
        QTest::newRow("keepass-xml: custom fields, history and recycle bin")
            << Format::KeepassXml
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile><Meta>"
                          "<RecycleBinEnabled>True</RecycleBinEnabled><RecycleBinUUID>BIN=</RecycleBinUUID></Meta>"
                          "<Root><Group><UUID>ROOT=</UUID><Name>Root</Name>"
                          "<Group><UUID>SUB=</UUID><Entry><UUID>E1=</UUID>"
                          "<String><Key>Title</Key><Value>Bank</Value></String>"
                          "<String><Key>UserName</Key><Value>me</Value></String>"
                          "<String><Key>Password</Key><Value ProtectInMemory=\"True\">s3cret</Value></String>"
                          "<String><Key>URL</Key><Value>https://bank.example</Value></String>"
                          "<String><Key>Notes</Key><Value>n&#13;\nm</Value></String>"
                          "<String><Key>EMail</Key><Value>me@bank.example</Value></String>"
                          "<String><Key>PIN</Key><Value>4321</Value></String>"
                          "<History><Entry><String><Key>Title</Key><Value>Old</Value></String></Entry></History>"
                          "</Entry></Group>"
                          "<Group><UUID>BIN=</UUID><Name>Recycle Bin</Name><Entry>"
                          "<String><Key>Title</Key><Value>Deleted</Value></String></Entry></Group>"
                          "</Group></Root></KeePassFile>\n")
            << QStringList{"Bank", "me@bank.example", "me", "s3cret", "n\r\nm\nURL: https://bank.example\nPIN: 4321"}
            << QString();
        // Wraps the given strings in an entry titled Site, so the rows below differ only in their
        // two-factor strings. The argument goes in as raw XML, so an & in it must be written as
        // &amp;.
        const auto keepassEntry = [](const QByteArray& strings) {
            return "<?xml version=\"1.0\"?>\n<KeePassFile><Root><Group><UUID>R=</UUID><Entry><UUID>E=</UUID>"
                   "<String><Key>Title</Key><Value>Site</Value></String>"
                   + strings + "</Entry></Group></Root></KeePassFile>\n";
        };
        // hotp counts uses, so the result carries counter=7 and no period. The issuer is taken
        // from the label, the part before the colon in Site:me, and the missing digits become 6.
        QTest::newRow("keepass-xml: KeePassXC's otp string")
            << Format::KeepassXml
            << keepassEntry("<String><Key>otp</Key><Value ProtectInMemory=\"True\">otpauth://hotp/Site:me?"
                            "secret=JBFHX9CSUMMI2IFV&amp;counter=7&amp;algorithm=SHA256</Value></String>")
            << QStringList{"Site", "", "", "", ""}
            << "otpauth://hotp/Site:me?secret=JBFHX9CSUMMI2IFV&issuer=Site&algorithm=SHA256&digits=6&counter=7";
        // The four strings combine into one URI: length 8 gives digits=8, and HMAC-SHA-512 becomes
        // SHA512. All of them are used up, so the notes stay empty.
        QTest::newRow("keepass-xml: KeePass 2's TimeOtp strings")
            << Format::KeepassXml
            << keepassEntry("<String><Key>TimeOtp-Secret-Base32</Key><Value>JBFHX9CSUMMI2IFV</Value></String>"
                            "<String><Key>TimeOtp-Length</Key><Value>8</Value></String>"
                            "<String><Key>TimeOtp-Period</Key><Value>60</Value></String>"
                            "<String><Key>TimeOtp-Algorithm</Key><Value>HMAC-SHA-512</Value></String>")
            << QStringList{"Site", "", "", "", ""}
            << "otpauth://totp/?secret=JBFHX9CSUMMI2IFV&algorithm=SHA512&digits=8&period=60";
        // A record holds one setting, and the otp string wins. The pair describes a different
        // secret, so it is kept in the notes instead of vanishing.
        QTest::newRow("keepass-xml: KeePassXC's older pair, and an otp string beside it")
            << Format::KeepassXml
            << keepassEntry("<String><Key>TOTP Seed</Key><Value>GEZDGNBV</Value></String>"
                            "<String><Key>TOTP Settings</Key><Value>30;S</Value></String>"
                            "<String><Key>otp</Key><Value>otpauth://totp/?secret=JBFHX9CSUMMI2IFV</Value></String>")
            << QStringList{"Site", "", "", "", "TOTP Seed: GEZDGNBV\nTOTP Settings: 30;S"}
            << "otpauth://totp/?secret=JBFHX9CSUMMI2IFV&algorithm=SHA1&digits=6&period=30";
        // Without an otp string the same pair becomes the setting: in 30;S the 30 is the period
        // and the S selects the Steam encoder with 5 digits.
        QTest::newRow("keepass-xml: KeePassXC's older pair alone")
            << Format::KeepassXml
            << keepassEntry("<String><Key>TOTP Seed</Key><Value>GEZDGNBV</Value></String>"
                            "<String><Key>TOTP Settings</Key><Value>30;S</Value></String>")
            << QStringList{"Site", "", "", "", ""}
            << "otpauth://totp/?secret=GEZDGNBV&algorithm=SHA1&digits=5&period=30&encoder=steam";
    }

    void foreignEntriesAreFolded()
    {
        QFETCH(Format, format);
        QFETCH(QByteArray, input);
        QFETCH(QStringList, expected);
        const auto rows = cli::importRecords(format, input);
        // Guards rows[0] below, and also catches an entry that should have been skipped.
        QCOMPARE(rows.size(), size_t(1));
        QStringList got;
        // The marker makes a Null visible, since in a plain text list it would look like an empty
        // text.
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            got << rows[0].values[size_t(f)].value_or(QStringLiteral("<null>"));
        QCOMPARE(got, expected);
        QFETCH(QString, otp);
        const auto kept = rows[0].extras.find(QString::fromLatin1(store::ExtraOtp));
        // A record without the setting is compared as an empty text, matching the rows that stream
        // QString().
        QCOMPARE(kept == rows[0].extras.end() ? QString() : kept->second, otp);
    }

    // A two-factor value Tresk cannot use is refused with its line and why, never quoted back
    // (it is a secret) and never folded into the notes.
    void unusableTwoFactorValuesAreRefused_data()
    {
        QTest::addColumn<Format>("format");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("says");
        const QByteArray bitwarden = "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,"
                                     "login_password,login_totp\n";
        QTest::newRow("bitwarden, a web address")
            << Format::BitwardenCsv
            << bitwarden + ",,login,A,,,0,,u,p,JBFHX9CSUMMI2IFV\n,,login,B,,,0,,u,p,https://x.example/SECRETX\n"
            << 3 << "web address";
        // Base32 uses the letters A to Z and the digits 2 to 7, so 0, 1, 8 and 9 make this secret
        // unreadable.
        QTest::newRow("bitwarden, not Base32") << Format::BitwardenCsv << bitwarden + ",,login,A,,,0,,u,p,SECRET0189\n"
                                               << 2 << "login_totp";
        // The URI is well formed and its digits are fine, but without a secret no code can be
        // computed from it.
        QTest::newRow("keepassxc-csv, otpauth without a secret")
            << Format::KeepassxcCsv
            << QByteArray("\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\"\n"
                          "\"R\",\"T\",\"u\",\"p\",\"\",\"\",\"otpauth://totp/x?digits=6\"\n")
            << 2 << "no secret";
        QTest::newRow("own csv, a bad secret")
            << Format::Csv
            << QByteArray("ID,DomainName,EMail,AccountName,Password,MoreInformation,otp\n"
                          "1,a,b,c,d,e,otpauth://totp/x?secret=SECRET0189\n")
            << 2 << "otp column";
    }

    void unusableTwoFactorValuesAreRefused()
    {
        QFETCH(Format, format);
        QFETCH(QByteArray, input);
        QFETCH(int, line);
        QFETCH(QString, says);
        try {
            cli::importRecords(format, input);
            QFAIL("imported");
        } catch (const cli::InputError& e) {
            QCOMPARE(e.line(), line);
            QVERIFY2(e.reason().contains(says), qPrintable(e.reason()));
            // In three of the four rows the bad value contains SECRET in capitals, so finding it
            // here means the value was quoted. The comparison is case-sensitive, which lets the
            // expected words "no secret" pass.
            QVERIFY2(!e.reason().contains("SECRET"), qPrintable(e.reason()));
        }
    }

    void byteOrderMarkIsIgnored()
    {
        // These three bytes are the UTF-8 byte order mark. Left in place they would become part of
        // the first header name, ID.
        const QByteArray bytes = "\xEF\xBB\xBF" + cli::exportRecords(Format::Csv, {record("a", "b", "c", "d", "e")});
        QCOMPARE(cli::importRecords(Format::Csv, bytes).size(), size_t(1));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included after the
// class because Q_OBJECT is used in a source file, not in a header.
QTEST_GUILESS_MAIN(TestFormats)
#include "test_formats.moc"
