#include "app/application.h"

#include "scripteddialogs.h"

#include "store/error.h"
#include "ui/dialogs.h"

#include <QPushButton>
#include <QtTest>

#include <stdexcept>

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

    QPushButton button(QStringLiteral("Throw"));
    int clicks = 0;
    connect(&button, &QPushButton::clicked, &button, [&] {
        ++clicks;
        if (storeError)
            throw store::Error(QStringLiteral("Could not save: the disk is full."), store::Error::Kind::DiskFull);
        throw std::runtime_error("broken");
    });
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);

    QCOMPARE(clicks, 2); // the second click still reaches the handler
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
