// SPDX-License-Identifier: GPL-3.0-or-later
// A login form for the auto-type tests: an account box and a password box. Enter prints both
// (hex of UTF-8) and empties them; the window id is printed once shown and once active.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Auto-type target"));
    auto* layout = new QVBoxLayout(&window);
    auto* user = new QLineEdit(&window);
    auto* pass = new QLineEdit(&window);
    user->setMaxLength(1000);
    pass->setMaxLength(1000);
    layout->addWidget(user);
    layout->addWidget(pass);

    auto report = [&] {
        std::printf("ENTER %s %s\n", user->text().toUtf8().toHex().constData(),
                    pass->text().toUtf8().toHex().constData());
        std::fflush(stdout);
        user->clear();
        pass->clear();
        user->setFocus();
    };
    QObject::connect(user, &QLineEdit::returnPressed, &window, report);
    QObject::connect(pass, &QLineEdit::returnPressed, &window, report);

    window.resize(300, 100);
    window.show();
    user->setFocus();
    std::printf("SHOWN %llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
    QTimer poll;
    bool announced = false;
    QObject::connect(&poll, &QTimer::timeout, &window, [&] {
        if (!announced && window.isActiveWindow()) {
            announced = true;
            std::printf("ACTIVE %llu\n", static_cast<unsigned long long>(window.winId()));
            std::fflush(stdout);
        }
    });
    poll.start(20);
    return app.exec();
}
