// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "scan.h"
#include "store/settings.h"

#include <QPointer>
#include <QWidget>

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QTableView;

namespace ui {
class DataControl;
class Dialogs;
class RecordsetModel;
} // namespace ui

namespace search {

// The search window: every record of Info in a grid read through a record source of its own, a
// field search over it, and "Done", which moves the main window's record source to the record
// picked in the grid. Created afresh on each opening and deleted when it closes.
class frmsearch : public QWidget {
    Q_OBJECT
public:
    // `mainWindow` is disabled while this window is open; `mainSource` is moved only by "Done".
    // Either may be null. Loading (opening the record source) happens here.
    frmsearch(ui::Dialogs& dialogs, const store::ConnectionSettings& connection, QWidget* mainWindow,
              ui::DataControl* mainSource);
    ~frmsearch() override;

    ui::DataControl* Adodc1 = nullptr;
    QTableView* DataGrid1 = nullptr;
    QGroupBox* Frame1 = nullptr;
    QComboBox* Combo1 = nullptr;
    QPushButton* Command1 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* txtsearch = nullptr;
    QPushButton* Command2 = nullptr;
    QFrame* Line1 = nullptr;
    QGroupBox* Frame2 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* lblresult = nullptr;
    QPushButton* Command3 = nullptr;
    QPushButton* Command4 = nullptr;

    // The grid's model; null never (it is empty when the record source did not open).
    ui::RecordsetModel* gridModel() const { return m_model; }

    void frmsearch_Load();
    void frmsearch_Unload();
    void Command1_Click();      // "Retrieve Fields"
    void Command2_Click();      // "Search"
    void DataGrid1_RowPicked(); // the user made a row of the grid current
    void Command3_Click();      // "Done"
    void Command4_Click();      // "Exit"

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void showCurrentInGrid();                        // the record source moved: the grid follows
    void gridRowChanged(const QModelIndex& current); // the grid moved: the record source follows

    ui::Dialogs& m_dialogs;
    store::ConnectionSettings m_connection;
    QPointer<QWidget> m_mainWindow;
    QPointer<ui::DataControl> m_mainSource;
    ui::RecordsetModel* m_model = nullptr;
    KeyCache m_keys;
    bool m_loaded = false;
    bool m_following = false; // the grid is being moved to the record source's current record
};

// What the main window's "Search" button does: opens a new search window, modeless and without
// an owner, and returns at once.
frmsearch* openSearch(ui::Dialogs& dialogs, const store::ConnectionSettings& connection, QWidget* mainWindow,
                      ui::DataControl* mainSource);

} // namespace search
