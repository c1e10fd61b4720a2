// SPDX-License-Identifier: GPL-3.0-or-later
#include "frmsearch.h"

#include "ui/datacontrol.h"
#include "ui/dialogs.h"
#include "ui/outsidewrites.h"
#include "ui/recordsetmodel.h"
#include "ui/twips.h"
#include "ui/windows.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

namespace search {

namespace {

const QString DesignFieldText = QStringLiteral("Fields");

template <typename W>
W* make(QWidget* parent, const char* name, double left, double top, double width, double height)
{
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(ui::twipsRect(left, top, width, height));
    return w;
}

QPushButton* button(QWidget* parent, const char* name, const char* text, double left, double top, double width,
                    double height)
{
    auto* b = make<QPushButton>(parent, name, left, top, width, height);
    b->setText(QString::fromLatin1(text));
    // The window has no default (Enter) button.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QLabel* label(QWidget* parent, const char* name, const char* text, double left, double top, double width, double height)
{
    auto* l = make<QLabel>(parent, name, left, top, width, height);
    l->setText(QString::fromLatin1(text));
    l->setTextFormat(Qt::PlainText);
    return l;
}

} // namespace

frmsearch::frmsearch(ui::Dialogs& dialogs, const store::ConnectionSettings& connection, QWidget* mainWindow,
                     ui::DataControl* mainSource)
    : QWidget(nullptr), m_dialogs(dialogs), m_connection(connection), m_mainWindow(mainWindow), m_mainSource(mainSource)
{
    setObjectName(QStringLiteral("frmsearch"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Search"));
    ui::makeFixedWindow(this, 5175, 4335);
    // The control sizes fit a narrow 8-point face; Arial (Liberation Sans here) is as narrow at
    // 7.5 points, and at that size every caption stays inside its control.
    QFont face(QStringLiteral("Arial"));
    face.setPointSizeF(7.5);
    face.setStyleHint(QFont::SansSerif);
    setFont(face);
    buildControls();
    ui::centreOnScreen(this);
    frmsearch_Load();
    m_connection = {}; // the key is not kept longer than the opening needs it
    DataGrid1->setFocus(Qt::OtherFocusReason);
}

frmsearch::~frmsearch()
{
    // A window destroyed without being closed still gives the main window back.
    if (m_loaded)
        frmsearch_Unload();
}

void frmsearch::buildControls()
{
    Adodc1 = make<ui::DataControl>(this, "Adodc1", 120, 120, 4935, 330);
    Adodc1->setCaption(QString(35, QLatin1Char(' ')) + QStringLiteral("Search"));
    Adodc1->setDialogs(&m_dialogs);

    DataGrid1 = make<QTableView>(this, "DataGrid1", 120, 480, 4935, 1695);
    DataGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    DataGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    DataGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DataGrid1->setTabKeyNavigation(false); // Tab goes on to the next control, not the next cell
    DataGrid1->setWordWrap(false);
    DataGrid1->setFocusPolicy(Qt::StrongFocus);
    QHeaderView* columns = DataGrid1->horizontalHeader();
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QHeaderView* rows = DataGrid1->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed); // uniform rows keep a large table quick to lay out
    rows->setDefaultSectionSize(DataGrid1->fontMetrics().height() + 4);
    rows->setHighlightSections(false);

    Frame1 = make<QGroupBox>(this, "Frame1", 120, 2280, 4935, 1095);
    Frame1->setTitle(QStringLiteral("Search:"));
    Combo1 = make<QComboBox>(Frame1, "Combo1", 240, 240, 1575, 315);
    Combo1->setEditable(true);
    Combo1->setInsertPolicy(QComboBox::NoInsert); // typing a name does not add it to the list
    Combo1->setEditText(DesignFieldText);
    Command1 = button(Frame1, "Command1", "Retrieve Fields", 240, 600, 1575, 375);
    Label1 = label(Frame1, "Label1", "Search For:", 2040, 240, 855, 255);
    txtsearch = make<QLineEdit>(Frame1, "txtsearch", 2040, 480, 1575, 285);
    Command2 = button(Frame1, "Command2", "Search", 3720, 600, 975, 375);
    Line1 = make<QFrame>(Frame1, "Line1", 1920, 360, 15, 480);
    Line1->setFrameShape(QFrame::VLine);
    Line1->setFrameShadow(QFrame::Plain);
    Line1->setLineWidth(1);

    Frame2 = make<QGroupBox>(this, "Frame2", 120, 3480, 4935, 735);
    Frame2->setTitle(QStringLiteral("Search Result:"));
    Label2 = label(Frame2, "Label2", "Result Number:", 120, 240, 1095, 255);
    lblresult = label(Frame2, "lblresult", "", 1320, 240, 1335, 255);
    lblresult->setFrameShape(QFrame::Panel);
    lblresult->setFrameShadow(QFrame::Sunken);
    lblresult->setAutoFillBackground(true);
    lblresult->setBackgroundRole(QPalette::Base); // window background and window text: a read-only box
    lblresult->setForegroundRole(QPalette::Text);
    Command3 = button(Frame2, "Command3", "Done", 2760, 240, 975, 375);
    Command4 = button(Frame2, "Command4", "Exit", 3840, 240, 975, 375);

    for (QWidget* passive : std::initializer_list<QWidget*>{Frame1, Frame2, Label1, Label2, lblresult, Line1})
        passive->setFocusPolicy(Qt::NoFocus);
    // What a screen reader says for each control; the captions stay as they are.
    DataGrid1->setAccessibleName(QStringLiteral("Records"));
    Combo1->setAccessibleName(QStringLiteral("Search Field"));
    Combo1->setAccessibleDescription(QStringLiteral("Search Field")); // Linux readers take the value as its name
    txtsearch->setAccessibleName(QStringLiteral("Search For"));
    Label1->setBuddy(txtsearch);
    lblresult->setAccessibleName(QStringLiteral("Result Number"));
    Label2->setBuddy(lblresult);

    QWidget* order[] = {DataGrid1, Combo1, Command1, txtsearch, Command2, Command3, Command4};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(Command1, &QPushButton::clicked, this, &frmsearch::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &frmsearch::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &frmsearch::Command3_Click);
    connect(Command4, &QPushButton::clicked, this, &frmsearch::Command4_Click);
}

void frmsearch::frmsearch_Load()
{
    if (m_mainWindow)
        m_mainWindow->setEnabled(false);
    m_loaded = true;
    try {
        // The main window's rows, unless the file changed since it read them: no second read.
        Adodc1->open(m_connection, m_mainSource.data());
    } catch (const core::Error& e) {
        // The window stays open and usable; without a record source its handlers find nothing.
        m_dialogs.showError(e.text());
    }
    store::Recordset* rs = Adodc1->recordset();
    m_model = new ui::RecordsetModel(rs, this);
    DataGrid1->setModel(m_model);
    DataGrid1->setColumnWidth(store::FieldID, ui::twips(915.024));
    for (int c = store::FieldDomainName; c < store::FieldCount; ++c)
        DataGrid1->setColumnWidth(c, ui::twips(1739.906));

    connect(DataGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { gridRowChanged(current); });
    // A click on the row that is already current is a pick too.
    connect(DataGrid1, &QAbstractItemView::clicked, this, [this] {
        if (!m_following)
            DataGrid1_RowPicked();
    });
    if (rs)
        connect(rs, &store::Recordset::currentChanged, this, &frmsearch::showCurrentInGrid);
    showCurrentInGrid();
    // The grid shows what another program (or the main window's connection) writes meanwhile.
    new ui::OutsideWrites(this, Adodc1);
}

void frmsearch::frmsearch_Unload()
{
    m_loaded = false;
    Adodc1->close();
    if (m_mainWindow)
        m_mainWindow->setEnabled(true);
}

void frmsearch::closeEvent(QCloseEvent* event)
{
    // Every way of closing (Done, Exit, the close box) comes through here.
    if (m_loaded)
        frmsearch_Unload();
    event->accept();
}

void frmsearch::Command1_Click()
{
    store::Recordset* rs = Adodc1->recordset();
    if (!rs || rs->state() != store::Recordset::adStateOpen)
        return; // the record source did not open: there are no field names to offer
    Combo1->clear();
    Combo1->clearEditText();
    const int n = rs->fieldCount();
    for (int i = 0; i < n; ++i)
        Combo1->addItem(rs->fieldName(i));
    // Adding to an empty list makes its first item current; the text stays empty until the user
    // chooses or types.
    Combo1->setCurrentIndex(-1);
    Combo1->clearEditText();
}

void frmsearch::Command2_Click()
{
    const QString text = txtsearch->text();
    const QString field = Combo1->currentText();
    if (text.isEmpty() || field == DesignFieldText || field.isEmpty()) {
        m_dialogs.msgBox(QStringLiteral("Please Fill The Information You Would Like To look For, And Check The Field "
                                        "You Want To Look Into, Note: Remember To Press Retrieve Fields!"),
                         ui::MB_ICONERROR, QStringLiteral("Error"));
        return;
    }
    store::Recordset* rs = Adodc1->recordset();
    bool known = false;
    try {
        known = rs && rs->fieldIndex(field) >= 0;
    } catch (const core::Error&) {
        // A name that is no field: the scan stops where it stands, with nothing found.
    }
    findValue(rs, field, text, &m_keys);
    // The row found is the one the person is looking at: "Done" goes there. Without a match
    // the set stands past the end and the result stays as it was.
    if (known && rs->hasCurrent())
        DataGrid1_RowPicked();
    else if (known)
        // Nothing moved and nothing is picked: without a word that would look like a search
        // that did not run.
        m_dialogs.msgBox(QStringLiteral("No record has \"%1\" as its %2.").arg(text.trimmed(), field),
                         ui::MB_ICONINFORMATION, QStringLiteral("Not Found"));
}

void frmsearch::DataGrid1_RowPicked()
{
    store::Recordset* rs = Adodc1->recordset();
    if (!rs || !rs->hasCurrent())
        return; // nothing picked: the box keeps what it holds
    try {
        const store::Value id = rs->value(QStringLiteral("ID"));
        if (id)
            lblresult->setText(*id);
    } catch (const core::Error&) {
        // No readable current record: the box keeps what it holds.
    }
}

void frmsearch::Command3_Click()
{
    if (lblresult->text().isEmpty()) {
        m_dialogs.msgBox(QStringLiteral("Please Choose Information From The Table Or Press Exit!"), ui::MB_ICONERROR,
                         QStringLiteral("Error"));
        return;
    }
    findId(m_mainSource ? m_mainSource->recordset() : nullptr, lblresult->text());
    close();
}

void frmsearch::Command4_Click()
{
    close();
}

void frmsearch::showCurrentInGrid()
{
    store::Recordset* rs = Adodc1->recordset();
    QItemSelectionModel* selection = DataGrid1->selectionModel();
    if (!selection)
        return;
    const int row = rs ? m_model->modelRow(rs->currentRow()) : -1;
    m_following = true;
    if (row < 0) {
        selection->clearSelection();
        selection->clearCurrentIndex();
    } else {
        const QModelIndex index = m_model->index(row, qMax(0, DataGrid1->currentIndex().column()));
        if (DataGrid1->currentIndex() != index || !selection->isRowSelected(row))
            selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        DataGrid1->scrollTo(index);
    }
    m_following = false;
}

void frmsearch::gridRowChanged(const QModelIndex& current)
{
    if (m_following || !current.isValid())
        return;
    store::Recordset* rs = Adodc1->recordset();
    if (!rs)
        return;
    const int snapshot = m_model->snapshotRow(current.row());
    if (snapshot != rs->currentRow()) {
        try {
            rs->moveTo(snapshot);
        } catch (const core::Error& e) {
            m_dialogs.showError(e.text());
            showCurrentInGrid();
            return;
        }
    }
    DataGrid1_RowPicked();
}

frmsearch* openSearch(ui::Dialogs& dialogs, const store::ConnectionSettings& connection, QWidget* mainWindow,
                      ui::DataControl* mainSource)
{
    auto* window = new frmsearch(dialogs, connection, mainWindow, mainSource);
    window->show();
    return window;
}

} // namespace search
