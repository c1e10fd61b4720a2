#include "frmtresk.h"

#include "notesedit.h"

#include "about/frmabout.h"
#include "lock/frmsecpass.h"
#include "lock/gate.h"
#include "report/preview.h"
#include "search/frmsearch.h"
#include "store/error.h"
#include "store/record.h"
#include "store/recordset.h"
#include "store/syncfolder.h"
#include "ui/datacontrol.h"
#include "ui/dialogs.h"
#include "ui/resources.h"
#include "ui/twips.h"
#include "ui/windows.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

namespace {

constexpr unsigned Label8HoverColour = 49344; // &HC0C0&: dark yellow

QColor fromBgr(unsigned bgr)
{
    return QColor(int(ui::bgrRed(bgr)), int(ui::bgrGreen(bgr)), int(ui::bgrBlue(bgr)));
}

template <typename W>
W* place(W* widget, const char* name, double left, double top, double width, double height)
{
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(ui::twipsRect(left, top, width, height));
    return widget;
}

QLabel* label(QWidget* parent, const char* name, const char* caption, double left, double top, double width,
              double height)
{
    auto* l = place(new QLabel(QString::fromLatin1(caption), parent), name, left, top, width, height);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

QLineEdit* textBox(QWidget* parent, const char* name, double top, const char* tip)
{
    auto* t = place(new QLineEdit(parent), name, 1440, top, 4815, 285);
    t->setMaxLength(store::TextFieldLimit);
    t->setToolTip(QString::fromLatin1(tip));
    t->setReadOnly(true);
    return t;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption, double top, const char* tip,
                    bool enabled)
{
    auto* b = place(new QPushButton(QString::fromLatin1(caption), parent), name, 240, top, 1935, 375);
    b->setToolTip(QString::fromLatin1(tip));
    b->setEnabled(enabled);
    b->setAutoDefault(false);
    return b;
}

} // namespace

frmtresk::frmtresk(ui::Dialogs& dialogs, store::Settings settings, QString settingsPath, QWidget* parent)
    : QWidget(parent), m_dialogs(dialogs), m_settings(std::move(settings)), m_settingsPath(std::move(settingsPath))
{
    setObjectName(QStringLiteral("frmtresk"));
    setWindowTitle(QStringLiteral("Tresk"));
    ui::makeFixedWindow(this, 9615, 5055);
    setMouseTracking(true);
    // The layout was measured with an 8-point sans serif; the desktop's larger default would clip
    // the labels, so the window asks for that size (Arial, or its metric twin Liberation Sans).
    QFont standard(QStringLiteral("Arial"));
    standard.setPointSizeF(8);
    setFont(standard);

    Label8 = label(this, "Label8", "?", 120, 120, 210, 465);
    QFont mark(QStringLiteral("Times New Roman"));
    mark.setPointSizeF(20.25);
    mark.setBold(true);
    Label8->setFont(mark);
    Label8->adjustSize(); // sizes itself to its text
    Label8->setToolTip(QStringLiteral("About"));
    Label8->setCursor(ui::wandCursor());
    Label8->setMouseTracking(true);
    Label8->installEventFilter(this);

    Adodc1 = place(new ui::DataControl(this), "Adodc1", 480, 120, 6135, 330);
    Adodc1->setCaption(QString(36, QLatin1Char(' ')) + QStringLiteral("Search Through Database"));
    Adodc1->setDialogs(&m_dialogs);
    Adodc1->setMoveGuard([this] { return settleBeforeMove(); });

    Label6 = label(this, "Label6", "Record Number:", 6960, 120, 1215, 255);
    lblnum = label(this, "lblnum", "", 8280, 120, 1095, 255);
    lblnum->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    lblnum->setLineWidth(1);
    lblnum->setToolTip(QStringLiteral("Record Number"));
    lblnum->setAutoFillBackground(true);
    {
        QPalette p = lblnum->palette();
        p.setColor(QPalette::Window, p.color(QPalette::Base));
        p.setColor(QPalette::WindowText, p.color(QPalette::Text));
        lblnum->setPalette(p);
    }

    Frame1 = place(new QGroupBox(QStringLiteral("Descriptions:"), this), "Frame1", 240, 600, 6495, 4215);
    Frame1->setMouseTracking(true);
    Frame1->installEventFilter(this);
    Label1 = label(Frame1, "Label1", "Domain Name:", 240, 360, 1095, 255);
    txtdname = textBox(Frame1, "txtdname", 360, "Domain Name");
    Label2 = label(Frame1, "Label2", "E-Mail:", 240, 840, 855, 255);
    txtemail = textBox(Frame1, "txtemail", 840, "It Could Be The E-Mail You Used When You Created The Account");
    Label4 = label(Frame1, "Label4", "Account Name:", 240, 1320, 1215, 255);
    txtaname = textBox(Frame1, "txtaname", 1320, "Account Name");
    Label3 = label(Frame1, "Label3", "Password:", 240, 1800, 975, 255);
    txtpassword = textBox(Frame1, "txtpassword", 1800, "Account Password"); // shown in the clear by design
    Label5 = label(Frame1, "Label5", "More Information:", 240, 2280, 1455, 255);
    txtminfo = place(new editor::NotesEdit(store::NotesFieldLimit, Frame1), "txtminfo", 240, 2640, 6015, 1335);
    txtminfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtminfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtminfo->setTabChangesFocus(true);
    txtminfo->setToolTip(QStringLiteral("Add More Information About The Account You Created"));
    txtminfo->setReadOnly(true);

    Frame2 = place(new QGroupBox(QStringLiteral("Options:"), this), "Frame2", 6960, 480, 2415, 4335);
    cmdadd = button(Frame2, "cmdadd", "Add New", 240, "Click To Add A New Account Description", true);
    cmdupdate = button(Frame2, "cmdupdate", "Update", 720, "Click To Update Current Descriptions", false);
    cmdcupdate = button(Frame2, "cmdcupdate", "Cancel Update", 1200,
                        "Click To Cancel Update For Current Account Information", false);
    cmdedit = button(Frame2, "cmdedit", "Edit", 1680, "ClickTo Edit Information", true);
    cmddelete = button(Frame2, "cmddelete", "Delete", 2160, "Click To Delete An Account Information", true);
    cmdpreview = button(Frame2, "cmdpreview", "Print Preview", 2760, "Click To Print Preview The Account Information",
                        true);
    cmdsearch = button(Frame2, "cmdsearch", "Search", 3240, "Click To Search For Account Information", true);
    cmdexit = button(Frame2, "cmdexit", "Exit", 3720, "Click To Exit The Tresk", true);

    Line1 = new QFrame(Frame2);
    Line1->setObjectName(QStringLiteral("Line1"));
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Plain);
    Line1->setLineWidth(1);
    Line1->setGeometry(ui::twips(120), ui::twips(2640), ui::twips(2280 - 120), 1);

    // Only the window's own background and Frame1 answer a mouse move with the black "?": a move
    // over any other control stops there instead of reaching them.
    for (QWidget* w : {static_cast<QWidget*>(Adodc1), static_cast<QWidget*>(Label6), static_cast<QWidget*>(lblnum),
                       static_cast<QWidget*>(Frame2)})
        w->setAttribute(Qt::WA_NoMousePropagation);
    for (QWidget* w : Frame1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        w->setAttribute(Qt::WA_NoMousePropagation);

    Adodc1->bind(lblnum, store::FieldID);
    Adodc1->bind(txtdname, store::FieldDomainName);
    Adodc1->bind(txtemail, store::FieldEMail);
    Adodc1->bind(txtaname, store::FieldAccountName);
    Adodc1->bind(txtpassword, store::FieldPassword);
    Adodc1->bind(txtminfo, store::FieldMoreInformation);

    QWidget* order[] = {txtdname, txtemail,  txtaname,   txtpassword, txtminfo,  cmdadd, cmdupdate,
                        cmdcupdate, cmdedit, cmddelete, cmdpreview, cmdsearch, cmdexit};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(cmdadd, &QPushButton::clicked, this, &frmtresk::cmdadd_Click);
    connect(cmdupdate, &QPushButton::clicked, this, &frmtresk::cmdupdate_Click);
    connect(cmdcupdate, &QPushButton::clicked, this, &frmtresk::cmdcupdate_Click);
    connect(cmdedit, &QPushButton::clicked, this, &frmtresk::cmdedit_Click);
    connect(cmddelete, &QPushButton::clicked, this, &frmtresk::cmddelete_Click);
    connect(cmdpreview, &QPushButton::clicked, this, &frmtresk::cmdpreview_Click);
    connect(cmdsearch, &QPushButton::clicked, this, &frmtresk::cmdsearch_Click);
    connect(cmdexit, &QPushButton::clicked, this, &frmtresk::cmdexit_Click);

    ui::centreOnScreen(this);
}

frmtresk::~frmtresk()
{
    if (m_about)
        m_about->close();
}

frmtresk::LoadResult frmtresk::frmtresk_Load()
{
    store::Unlocked unlocked;
    try {
        unlocked = lock::runPasswordGate(m_dialogs, m_settings, m_settingsPath);
    } catch (const store::Error& e) {
        m_dialogs.showError(e.text());
        close();
        return LoadResult::Failed;
    }

    switch (unlocked.access) {
    case store::Unlocked::Access::Program:
        try {
            Adodc1->open(*unlocked.connection);
        } catch (const store::Error& e) {
            m_dialogs.showError(e.text());
            close();
            return LoadResult::Failed;
        }
        m_connection = std::move(unlocked.connection);
        show();
        activateWindow();
        txtdname->setFocus();
        startSyncing();
        return LoadResult::MainWindow;
    case store::Unlocked::Access::SecretSheet: {
        auto* sheet = new lock::frmsecpass(*unlocked.sheet);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->show();
        close();
        return LoadResult::SecretSheet;
    }
    case store::Unlocked::Access::None:
        break;
    }
    close();
    m_dialogs.msgBox(QStringLiteral("Please Check Your Password!"), ui::MB_ICONINFORMATION, QStringLiteral("Error"));
    return LoadResult::Failed;
}

void frmtresk::reportOnce(const QString& text)
{
    if (m_reported.contains(text))
        return;
    m_reported.insert(text);
    m_dialogs.showError(text);
}

void frmtresk::startSyncing()
{
    store::Database* db = Adodc1->database();
    if (!db)
        return;
    try {
        const QString notice = store::ensureJournalIgnored(db->fileName());
        if (!notice.isEmpty())
            m_dialogs.msgBox(notice, ui::MB_ICONINFORMATION, QStringLiteral("Message"));
    } catch (const store::Error& e) {
        reportOnce(e.text());
    }
    mergeConflictCopies();
    m_conflicts = new store::ConflictWatcher(db->fileName(), this);
    connect(m_conflicts, &store::ConflictWatcher::conflictCopyAppeared, this, &frmtresk::mergeConflictCopies);
}

void frmtresk::followReplacedFile()
{
    if (store::Recordset* rs = Adodc1->recordset()) {
        try {
            rs->followReplacedFile();
        } catch (const store::Error& e) {
            reportOnce(e.text());
        }
    }
}

void frmtresk::mergeConflictCopies()
{
    store::Database* db = Adodc1->database();
    store::Recordset* rs = Adodc1->recordset();
    if (!db || !rs)
        return;
    try {
        rs->followReplacedFile();
        const store::ConflictMerge m = store::mergeConflictCopies(*db);
        for (const QString& why : m.refused)
            reportOnce(why);
        if (m.totals.changed)
            rs->refresh();
    } catch (const store::Error& e) {
        reportOnce(e.text());
    }
}

void frmtresk::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        followReplacedFile();
}

bool frmtresk::isEditMode() const
{
    // Relative to this window: while About has it disabled, the mode is still what it was.
    return cmdupdate->isEnabledTo(this) && cmdcupdate->isEnabledTo(this);
}

void frmtresk::setLocked(bool locked)
{
    txtdname->setReadOnly(locked);
    txtemail->setReadOnly(locked);
    txtaname->setReadOnly(locked);
    txtpassword->setReadOnly(locked);
    txtminfo->setReadOnly(locked);
    cmdadd->setEnabled(locked);
    cmdupdate->setEnabled(!locked);
    cmdcupdate->setEnabled(!locked);
    cmdedit->setEnabled(locked);
    cmddelete->setEnabled(locked);
    cmdpreview->setEnabled(locked);
    cmdsearch->setEnabled(locked);
    cmdexit->setEnabled(locked);
}

void frmtresk::LockFields()
{
    setLocked(true);
}

void frmtresk::UnlockFields()
{
    setLocked(false);
}

void frmtresk::focusDomainName()
{
    txtdname->setFocus(Qt::OtherFocusReason);
}

bool frmtresk::anyFieldEmpty() const
{
    return txtdname->text().isEmpty() || txtaname->text().isEmpty() || txtemail->text().isEmpty()
        || txtpassword->text().isEmpty() || txtminfo->toPlainText().isEmpty();
}

bool frmtresk::allFieldsEmpty() const
{
    return txtdname->text().isEmpty() && txtemail->text().isEmpty() && txtaname->text().isEmpty()
        && txtpassword->text().isEmpty() && txtminfo->toPlainText().isEmpty();
}

bool frmtresk::saveRecord()
{
    store::Recordset* rs = Adodc1->recordset();
    try {
        if (!rs || !rs->hasCurrent()) {
            // Typed into the boxes with no record under them (empty table, or past the end): there
            // is nowhere to keep the texts, and saving must not pretend otherwise.
            if (allFieldsEmpty())
                return true;
            throw store::Error(QStringLiteral("There is no current record to save the typed values in. Press "
                                              "\"Cancel Update\" and then \"Add New\" to make a new record."),
                               store::Error::Kind::NoRecord);
        }
        rs->update();
        return true;
    } catch (const store::Error& e) {
        m_dialogs.showError(e.text());
        return false;
    }
}

void frmtresk::showEmptyFieldMessage()
{
    m_dialogs.msgBox(
        QStringLiteral("Please Make Sure You Filled All The Fields, At Least Place \\ Or / In The Empty Field"),
        ui::MB_ICONERROR, QStringLiteral("Error"));
}

bool frmtresk::settleBeforeMove()
{
    if (!isEditMode())
        return true;
    store::Recordset* rs = Adodc1->recordset();
    if (!rs)
        return true;
    if (!rs->hasCurrent())
        return saveRecord(); // refuses only when something was typed
    if (rs->isAdding() && !rs->hasPendingValues())
        return true; // an untouched new row: the move drops it
    if (!rs->isEditing())
        return true; // nothing pending
    if (anyFieldEmpty()) {
        showEmptyFieldMessage();
        return false;
    }
    return saveRecord();
}

void frmtresk::cmdadd_Click()
{
    try {
        Adodc1->recordset()->addNew();
    } catch (const store::Error& e) {
        // Without the new row, typing would change the current record instead: stay in view mode.
        m_dialogs.showError(e.text());
        return;
    }
    UnlockFields();
    focusDomainName();
}

void frmtresk::cmdedit_Click()
{
    UnlockFields();
    focusDomainName();
}

void frmtresk::cmdupdate_Click()
{
    if (anyFieldEmpty()) {
        showEmptyFieldMessage();
        return;
    }
    // A failed write keeps the window in edit mode with the typed values.
    if (!saveRecord())
        return;
    LockFields();
    focusDomainName();
}

void frmtresk::cmdcupdate_Click()
{
    if (store::Recordset* rs = Adodc1->recordset()) {
        try {
            rs->cancelUpdate();
        } catch (const store::Error&) {
            // Skip and go on: there was nothing to drop.
        }
    }
    Adodc1->refresh(); // typed texts with no record under them go too
    LockFields();
    focusDomainName();
}

void frmtresk::cmddelete_Click()
{
    const int answer = m_dialogs.msgBox(QStringLiteral("Are You Sure You Want To Delete This Record?"),
                                        ui::MB_YESNO_QUESTION, QStringLiteral("Message"));
    if (answer == ui::IDYES) {
        store::Recordset* rs = Adodc1->recordset();
        bool deleted = false;
        try {
            if (!rs)
                throw store::Error(QStringLiteral("Could not delete the record: the database is not open."),
                                   store::Error::Kind::NoRecord);
            rs->deleteRecord(store::Recordset::adAffectCurrent);
            deleted = true;
        } catch (const store::Error& e) {
            m_dialogs.showError(e.text());
        }
        if (deleted) {
            try {
                rs->moveNext();
            } catch (const store::Error&) {
                // Skip and go on: the record is gone either way.
            }
            m_dialogs.msgBox(QStringLiteral("Record Deleted!"), ui::MB_OK, QStringLiteral("Deleted"));
        }
    } else {
        m_dialogs.msgBox(QStringLiteral("Record Wans't Deleted!"), ui::MB_OK, QStringLiteral("Deleted"));
    }
    focusDomainName();
}

void frmtresk::cmdpreview_Click()
{
    if (!m_connection)
        return;
    report::cmdpreview_Click(this, m_dialogs, *m_connection,
                             {txtdname->text(), txtemail->text(), txtaname->text(), txtpassword->text(),
                              txtminfo->toPlainText()});
}

void frmtresk::cmdsearch_Click()
{
    if (!m_connection)
        return;
    search::openSearch(m_dialogs, *m_connection, this, Adodc1);
}

void frmtresk::cmdexit_Click()
{
    close();
}

void frmtresk::frmtresk_Unload(bool& cancel)
{
    if (!isEditMode())
        return;
    const int answer = m_dialogs.msgBox(QStringLiteral("Do You Want To Save Before You Exit?"),
                                        ui::MB_YESNO_QUESTION, QStringLiteral("Tresk Message"));
    if (answer == ui::IDYES) {
        // The same check as "Update": a record with an empty field is never written behind the
        // user's back. The window stays open; answering No next time discards.
        if (anyFieldEmpty()) {
            showEmptyFieldMessage();
            cancel = true;
            return;
        }
        if (!saveRecord()) {
            // The cause has been shown; stay open in edit mode so nothing typed is lost.
            cancel = true;
            return;
        }
        m_dialogs.msgBox(QStringLiteral("Record Saved!"), ui::MB_OK, QStringLiteral("Message"));
    } else {
        if (store::Recordset* rs = Adodc1->recordset()) {
            try {
                rs->cancelUpdate();
            } catch (const store::Error&) {
                // The window closes all the same.
            }
        }
        m_dialogs.msgBox(QStringLiteral("Record Wasnt Saved!"), ui::MB_OK, QStringLiteral("Message"));
    }
}

void frmtresk::closeEvent(QCloseEvent* event)
{
    bool cancel = false;
    frmtresk_Unload(cancel);
    if (cancel) {
        event->ignore();
        return;
    }
    if (m_about)
        m_about->close();
    event->accept();
}

void frmtresk::Label8_MouseMove()
{
    QPalette p = Label8->palette();
    p.setColor(QPalette::WindowText, fromBgr(Label8HoverColour));
    Label8->setPalette(p);
}

void frmtresk::frmtresk_MouseMove()
{
    QPalette p = Label8->palette();
    p.setColor(QPalette::WindowText, Qt::black);
    Label8->setPalette(p);
}

void frmtresk::Frame1_MouseMove()
{
    frmtresk_MouseMove();
}

void frmtresk::Label8_Click()
{
    if (m_about)
        return;
    auto* about = new frmabout(this);
    about->setAttribute(Qt::WA_DeleteOnClose);
    m_about = about;
    about->show();
}

void frmtresk::mouseMoveEvent(QMouseEvent* event)
{
    frmtresk_MouseMove();
    QWidget::mouseMoveEvent(event);
}

bool frmtresk::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Label8) {
        if (event->type() == QEvent::MouseMove) {
            Label8_MouseMove();
            return true;
        }
        if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            return true;
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton && Label8->rect().contains(me->position().toPoint()))
                Label8_Click();
            return true;
        }
    } else if (watched == Frame1 && event->type() == QEvent::MouseMove) {
        Frame1_MouseMove();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
