// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>

class QLabel;
class QWidget;

namespace editor {

// The main window's "?" mark: dark yellow under the mouse, black again when the mouse moves over
// the window's background or the Descriptions frame, and a click opens About (one at a time).
class AboutMark : public QObject {
    Q_OBJECT
public:
    AboutMark(QWidget* window, QLabel* mark, QWidget* frame);

    void hover(); // the mouse is over the mark
    void leave(); // the mouse is over the window's background or the frame
    void open();  // About, unless it is open already
    void close(); // About, when it is open

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    QLabel* m_mark;
    QWidget* m_frame;
    QPointer<QWidget> m_about;
};

} // namespace editor
