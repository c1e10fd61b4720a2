// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPointer>
#include <QWidget>

class QGroupBox;
class QLabel;

// The small window that names the program and its maker. It has no title bar: a click on its
// background or on its frame, Escape, or going to any other window closes it. The main window stays
// disabled while it is open, and every way it goes gives the main window back.
class frmabout : public QWidget {
    Q_OBJECT
public:
    // Loading it disables mainWindow; unloading it enables mainWindow again.
    explicit frmabout(QWidget* mainWindow);
    ~frmabout() override;

    QGroupBox* Frame1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;

    void frmabout_Load();
    void frmabout_Unload();
    void frmabout_Click();
    void Frame1_Click();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_mainWindow;
    bool m_unloaded = false;
    bool m_wasActive = false;
};
