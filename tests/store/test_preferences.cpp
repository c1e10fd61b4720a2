// SPDX-License-Identifier: GPL-3.0-or-later
// Preferences as text (what `tresk-cli config` reads and writes) and the auto-type sequence.

#include "core/autotypesequence.h"
#include "core/error.h"
#include "store/preferences.h"

#include "core/chargroup.h"

#include <QtTest>

using core::AutoTypeStep;
using Kind = core::AutoTypeStep::Kind;

// QTest::addColumn and QFETCH pass each value through the meta-type system, which has to know this
// vector type first. The macro must stand at global scope, ahead of the first use in
// sequences_data().
Q_DECLARE_METATYPE(std::vector<core::AutoTypeStep>)

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void defaultsAsText();
    void setChecks_data();
    void setChecks();
    void sequences_data();
    void sequences();
    void badSequences_data();
    void badSequences();
};

void TestPreferences::defaultsAsText()
{
    const store::Preferences p;
    QStringList lines;
    // Walking keys() pins the order of the keys as well as each default and how it is written,
    // such as true for a bool and comma-joined names for the groups.
    for (const QString& k : store::Preferences::keys())
        lines << k + '=' + p.text(k);
    QCOMPARE(lines, (QStringList{"ClipboardClearSeconds=20", "LockAfterIdleSeconds=300", "LockOnScreenLock=true",
                                 "GeneratorLength=20", "GeneratorGroups=lower,upper,digits,symbols",
                                 "AutoTypeSequence={USERNAME}{TAB}{PASSWORD}{ENTER}", "AutoTypeShowAfter=false",
                                 "HistoryMaxVersions=20", "SecretService=false"}));
    // The four group names joined in the text above and the mask GroupAll must stay two forms of
    // the same default.
    QCOMPARE(p.generatorGroups(), unsigned(core::GroupAll));
}

void TestPreferences::setChecks_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("accepted");

    const auto row = [](const char* key, const char* value, bool ok) {
        // The tag is built from both strings, so a failing row names its pair, as in
        // "GeneratorLength=40".
        QTest::addRow("%s=%s", key, value) << QString(key) << QString(value) << ok;
    };
    row("ClipboardClearSeconds", "0", true);
    // Both ends of a range are legal values and the next number past an end is refused: 0 and 3600
    // pass, -1 and 3601 do not.
    row("ClipboardClearSeconds", "3600", true);
    row("ClipboardClearSeconds", "3601", false);
    row("ClipboardClearSeconds", "-1", false);
    row("ClipboardClearSeconds", "ten", false);
    // A leading blank is refused rather than trimmed, since a value that is taken must read back
    // exactly as given.
    row("ClipboardClearSeconds", " 5", false);
    row("LockAfterIdleSeconds", "86400", true);
    row("LockAfterIdleSeconds", "86401", false);
    row("LockOnScreenLock", "false", true);
    row("LockOnScreenLock", "no", false);
    row("GeneratorLength", "39", true);
    row("GeneratorLength", "40", false);
    row("GeneratorLength", "0", false);
    row("GeneratorGroups", "digits", true);
    row("GeneratorGroups", "lower,symbols", true);
    row("GeneratorGroups", "", false);
    // A trailing comma leaves an empty name at the end of the list, which is refused just as the
    // empty list above is.
    row("GeneratorGroups", "lower,", false);
    row("AutoTypeSequence", "{PASSWORD}{ENTER}", true);
    // The sequence is checked when it is set, so a misspelt placeholder is caught here and not
    // when it comes to typing.
    row("AutoTypeSequence", "{PASWORD}", false);
    row("AutoTypeShowAfter", "true", true);
    row("HistoryMaxVersions", "0", true);
    row("HistoryMaxVersions", "1000", true);
    row("HistoryMaxVersions", "1001", false);
    row("HistoryMaxVersions", "-1", false);
    row("HistoryMaxVersions", "2.5", false);
    row("NoSuchKey", "1", false);
}

void TestPreferences::setChecks()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, accepted);

    store::Preferences p;
    // NoSuchKey is not among keys(), so its text is not asked for; before stays empty and the last
    // comparison below is skipped.
    const QString before = store::Preferences::keys().contains(key) ? p.text(key) : QString();
    try {
        p.set(key, value);
        // Reached when set() did not throw. A failed QVERIFY2 is no core::Error, so the handler
        // below does not swallow it.
        QVERIFY2(accepted, "a bad value was taken");
        QCOMPARE(p.text(key), value);
        QVERIFY(p.inFile());
    } catch (const core::Error& e) {
        QVERIFY2(!accepted, qPrintable(e.text()));
        QCOMPARE(e.kind(), core::Error::Kind::BadInput);
        QVERIFY2(e.text().contains(key), qPrintable(e.text()));
        // inFile() turns true with an accepted set() and must stay false after a refused one,
        // along with the old text.
        QVERIFY(!p.inFile());
        if (!before.isEmpty())
            QCOMPARE(p.text(key), before);
    }
}

void TestPreferences::sequences_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<std::vector<core::AutoTypeStep>>("steps");

    QTest::newRow("default") << "{USERNAME}{TAB}{PASSWORD}{ENTER}"
                             << std::vector<core::AutoTypeStep>{{Kind::User, {}, 0},
                                                                {Kind::Tab, {}, 0},
                                                                {Kind::Field, "Password", 0},
                                                                {Kind::Enter, {}, 0}};
    // Names match in any letter case, but the step carries the field's own spelling: {email} gives
    // EMail. The delay's number goes into the last member.
    QTest::newRow("any case, fields, delay") << "{email}{Delay 250}{AccountName}{DOMAINNAME}"
                                             << std::vector<core::AutoTypeStep>{{Kind::Field, "EMail", 0},
                                                                                {Kind::Delay, {}, 250},
                                                                                {Kind::Field, "AccountName", 0},
                                                                                {Kind::Field, "DomainName", 0}};
    // {{} stands for one opening brace and {}} for one closing brace. Both are plain text, so a,
    // {, b, } and c end up in a single Text step "a{b}c" and not in five.
    QTest::newRow("braces and text join up")
        << "a{{}b{}}c{TAB}" << std::vector<core::AutoTypeStep>{{Kind::Text, "a{b}c", 0}, {Kind::Tab, {}, 0}};
    QTest::newRow("non-ASCII text") << QString::fromUtf8(
        "ünï ✓ 密码") << std::vector<core::AutoTypeStep>{{Kind::Text, QString::fromUtf8("ünï ✓ 密码"), 0}};
}

void TestPreferences::sequences()
{
    QFETCH(QString, sequence);
    QFETCH(std::vector<core::AutoTypeStep>, steps);
    QVERIFY(core::parseAutoTypeSequence(sequence) == steps);
}

void TestPreferences::badSequences_data()
{
    QTest::addColumn<QString>("sequence");
    // A piece of text the error message must contain, so that a sequence refused for the wrong
    // reason fails the test.
    QTest::addColumn<QString>("cause");

    QTest::newRow("empty") << ""
                           << "empty";
    // One character over the limit of 500, which the message has to state.
    QTest::newRow("too long") << QString(501, 'x') << "500";
    QTest::newRow("unknown placeholder") << "{USERNAME}{TAB}{PASS}"
                                         << "{PASS}";
    QTest::newRow("not closed") << "{PASSWORD"
                                << "not closed";
    // The second opening brace comes before the first is closed, so this is reported as not closed
    // and not as an unknown name.
    QTest::newRow("nested open") << "{PASS{WORD}"
                                 << "not closed";
    QTest::newRow("lone close") << "abc}"
                                << "lone";
    QTest::newRow("delay with no number") << "{DELAY }"
                                          << "DELAY";
    QTest::newRow("delay negative") << "{DELAY -5}"
                                    << "DELAY";
    QTest::newRow("delay too long") << "{DELAY 10001}"
                                    << "DELAY";
}

void TestPreferences::badSequences()
{
    QFETCH(QString, sequence);
    QFETCH(QString, cause);
    try {
        core::parseAutoTypeSequence(sequence);
        // Without this line a sequence that is wrongly parsed would pass, as the checks stand in
        // the handler.
        QFAIL("a bad sequence was taken");
    } catch (const core::Error& e) {
        QVERIFY2(e.text().contains(cause), qPrintable(e.text()));
    }
}

QTEST_APPLESS_MAIN(TestPreferences)
#include "test_preferences.moc"
