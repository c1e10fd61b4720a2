// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/application.h"

#include "scripteddialogs.h"

#include "core/error.h"
#include "ui/dialogs.h"

#include <QtTest>

#include <stdexcept>

namespace {

class Thrower : public QObject {
public:
    explicit Thrower(bool storeError) : m_storeError(storeError) {}
    int handled = 0;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        ++handled;
        if (m_storeError)
            throw core::Error(QStringLiteral("Could not save: the disk is full."), core::Error::Kind::DiskFull);
        throw std::runtime_error("broken");
    }

private:
    bool m_storeError;
};

} // namespace

// An error that escapes a handler is shown in an "Error" box, and the program goes on.
class TestApplication : public QObject {
    Q_OBJECT
private slots:
    void escapedErrorIsShownAndTheProgramGoesOn_data();
    void escapedErrorIsShownAndTheProgramGoesOn();
};

void TestApplication::escapedErrorIsShownAndTheProgramGoesOn_data()
{
    QTest::addColumn<bool>("storeError");
    QTest::addColumn<QString>("shown");
    QTest::newRow("store error") << true << "Could not save: the disk is full.";
    QTest::newRow("other error") << false << "An unexpected error occurred: broken";
}

void TestApplication::escapedErrorIsShownAndTheProgramGoesOn()
{
    QFETCH(bool, storeError);
    QFETCH(QString, shown);
    testing_support::ScriptedDialogs dialogs;
    static_cast<app::TreskApplication*>(qApp)->setDialogs(&dialogs);

    // An event sent straight to a handler that throws: the last line of defence, with no other
    // frames of the toolkit in between that could be left half-done.
    Thrower thrower(storeError);
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&thrower, &event);
    QCoreApplication::sendEvent(&thrower, &event);

    QCOMPARE(thrower.handled, 2); // the second event still reaches the handler
    QCOMPARE(dialogs.messageTexts(), (QStringList{shown, shown}));
    QCOMPARE(dialogs.messages().first().title, QStringLiteral("Error"));
    QCOMPARE(dialogs.messages().first().flags, int(ui::MB_ICONERROR));
    static_cast<app::TreskApplication*>(qApp)->setDialogs(nullptr);
}

int main(int argc, char** argv)
{
    app::TreskApplication application(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_application.moc"
