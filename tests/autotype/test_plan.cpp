// SPDX-License-Identifier: GPL-3.0-or-later
// What a sequence types for one record, worked out without a display.
#include "autotype/plan.h"

#include <QtTest>

#include <map>

namespace {

using Fields = std::map<QString, core::Value>;

// The texts typed, with the keys between them as "<TAB>" and "<ENTER>".
QString typed(const QString& sequence, const Fields& fields)
{
    const auto lookup = [&fields](const QString& name) -> core::Value {
        const auto it = fields.find(name);
        return it == fields.end() ? std::nullopt : it->second;
    };
    QString out;
    for (const autotype::Action& a : autotype::plan(core::parseAutoTypeSequence(sequence), lookup)) {
        switch (a.kind) {
        case autotype::Action::Kind::Text: out += a.text; break;
        case autotype::Action::Kind::Tab: out += QLatin1String("<TAB>"); break;
        case autotype::Action::Kind::Enter: out += QLatin1String("<ENTER>"); break;
        case autotype::Action::Kind::Delay: break;
        }
    }
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Fields)

class TestPlan : public QObject {
    Q_OBJECT
private slots:
    // A lone "\" or "/" is what people type for "nothing": it is never typed, and {USERNAME}
    // goes on to the e-mail past it, as past a Null or an empty account name.
    void nothingIsNotTyped_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<Fields>("fields");
        QTest::addColumn<QString>("expected");
        const QString standard = QStringLiteral("{USERNAME}{TAB}{PASSWORD}{ENTER}");
        const QString mail = QStringLiteral("bob@example.org");
        for (const char* nothing : {"\\", "/", ""}) {
            const QString n = QLatin1String(nothing);
            QTest::addRow("account name \"%s\": the e-mail", nothing)
                << standard << Fields{{"AccountName", n}, {"EMail", mail}, {"Password", "pw"}}
                << "bob@example.org<TAB>pw<ENTER>";
            QTest::addRow("account name and e-mail \"%s\"", nothing)
                << standard << Fields{{"AccountName", n}, {"EMail", n}, {"Password", "pw"}} << "<TAB>pw<ENTER>";
            QTest::addRow("password \"%s\"", nothing)
                << standard << Fields{{"AccountName", "bob"}, {"Password", n}} << "bob<TAB><ENTER>";
            QTest::addRow("field placeholder \"%s\"", nothing)
                << QStringLiteral("[{DOMAINNAME}]") << Fields{{"DomainName", n}} << "[]";
        }
        QTest::newRow("Null account name: the e-mail")
            << standard << Fields{{"EMail", mail}, {"Password", "pw"}} << "bob@example.org<TAB>pw<ENTER>";
        QTest::newRow("a backslash among other text is typed")
            << standard << Fields{{"AccountName", "dom\\bob"}, {"Password", "//"}} << "dom\\bob<TAB>//<ENTER>";
        QTest::newRow("a lone backslash in the sequence itself is typed")
            << QStringLiteral("\\{TAB}/") << Fields{} << "\\<TAB>/";
    }
    void nothingIsNotTyped()
    {
        QFETCH(QString, sequence);
        QFETCH(Fields, fields);
        QFETCH(QString, expected);
        QCOMPARE(typed(sequence, fields), expected);
    }
};

QTEST_GUILESS_MAIN(TestPlan)
#include "test_plan.moc"
