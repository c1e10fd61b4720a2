// SPDX-License-Identifier: GPL-3.0-or-later
// A window of the screen test's own: shows a picture at a place on the screen and says so.
#include <QApplication>
#include <QLabel>
#include <QPixmap>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 4)
        return 2;
    QLabel window;
    window.setWindowTitle(QStringLiteral("QR code"));
    window.setPixmap(QPixmap(QString::fromLocal8Bit(argv[1])));
    window.move(QString::fromLatin1(argv[2]).toInt(), QString::fromLatin1(argv[3]).toInt());
    window.show();
    std::printf("SHOWN\n");
    std::fflush(stdout);
    return app.exec();
}
