// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainlayout.h"

#include "frmtresk.h"
#include "notesedit.h"

#include "store/record.h"
#include "ui/datacontrol.h"
#include "ui/resources.h"
#include "ui/twips.h"
#include "ui/windows.h"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace editor {

namespace {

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
    t->setToolTip(QString::fromLatin1(tip));
    t->setReadOnly(true);
    return t;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption, double top, const char* tip, bool enabled)
{
    auto* b = place(new QPushButton(QString::fromLatin1(caption), parent), name, 240, top, 1935, 375);
    b->setToolTip(QString::fromLatin1(tip));
    b->setEnabled(enabled);
    b->setAutoDefault(false);
    return b;
}

} // namespace

void layOutMainWindow(frmtresk& w)
{
    w.setObjectName(QStringLiteral("frmtresk"));
    w.setWindowTitle(QStringLiteral("Tresk"));
    ui::makeFixedWindow(&w, 9615, 5055);
    w.setMouseTracking(true);
    // The layout was measured with an 8-point sans serif; the desktop's larger default would clip
    // the labels, so the window asks for that size (Arial, or its metric twin Liberation Sans).
    QFont standard(QStringLiteral("Arial"));
    standard.setPointSizeF(8);
    w.setFont(standard);

    w.Label8 = label(&w, "Label8", "?", 120, 120, 210, 465);
    QFont mark(QStringLiteral("Times New Roman"));
    mark.setPointSizeF(20.25);
    mark.setBold(true);
    w.Label8->setFont(mark);
    w.Label8->adjustSize(); // sizes itself to its text
    w.Label8->setToolTip(QStringLiteral("About"));
    w.Label8->setCursor(ui::wandCursor());
    w.Label8->setMouseTracking(true);

    w.Adodc1 = place(new ui::DataControl(&w), "Adodc1", 480, 120, 6135, 330);
    w.Adodc1->setCaption(QString(36, QLatin1Char(' ')) + QStringLiteral("Search Through Database"));

    w.Label6 = label(&w, "Label6", "Record Number:", 6960, 120, 1215, 255);
    w.lblnum = label(&w, "lblnum", "", 8280, 120, 1095, 255);
    w.lblnum->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    w.lblnum->setLineWidth(1);
    w.lblnum->setToolTip(QStringLiteral("Record Number"));
    w.lblnum->setAutoFillBackground(true);
    {
        QPalette p = w.lblnum->palette();
        p.setColor(QPalette::Window, p.color(QPalette::Base));
        p.setColor(QPalette::WindowText, p.color(QPalette::Text));
        w.lblnum->setPalette(p);
    }

    w.Frame1 = place(new QGroupBox(QStringLiteral("Descriptions:"), &w), "Frame1", 240, 600, 6495, 4215);
    w.Frame1->setMouseTracking(true);
    w.Label1 = label(w.Frame1, "Label1", "Domain Name:", 240, 360, 1095, 255);
    w.txtdname = textBox(w.Frame1, "txtdname", 360, "Domain Name");
    w.Label2 = label(w.Frame1, "Label2", "E-Mail:", 240, 840, 855, 255);
    w.txtemail = textBox(w.Frame1, "txtemail", 840, "It Could Be The E-Mail You Used When You Created The Account");
    w.Label4 = label(w.Frame1, "Label4", "Account Name:", 240, 1320, 1215, 255);
    w.txtaname = textBox(w.Frame1, "txtaname", 1320, "Account Name");
    w.Label3 = label(w.Frame1, "Label3", "Password:", 240, 1800, 975, 255);
    w.txtpassword = textBox(w.Frame1, "txtpassword", 1800, "Account Password"); // shown in the clear by design
    w.Label5 = label(w.Frame1, "Label5", "More Information:", 240, 2280, 1455, 255);
    w.txtminfo = place(new editor::NotesEdit(store::NotesFieldLimit, w.Frame1), "txtminfo", 240, 2640, 6015, 1335);
    w.txtminfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    w.txtminfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    w.txtminfo->setTabChangesFocus(true);
    w.txtminfo->setToolTip(QStringLiteral("Add More Information About The Account You Created"));
    w.txtminfo->setReadOnly(true);

    w.Frame2 = place(new QGroupBox(QStringLiteral("Options:"), &w), "Frame2", 6960, 480, 2415, 4335);
    w.cmdadd = button(w.Frame2, "cmdadd", "Add New", 240, "Click To Add A New Account Description", true);
    w.cmdupdate = button(w.Frame2, "cmdupdate", "Update", 720, "Click To Update Current Descriptions", false);
    w.cmdcupdate = button(w.Frame2, "cmdcupdate", "Cancel Update", 1200,
                          "Click To Cancel Update For Current Account Information", false);
    w.cmdedit = button(w.Frame2, "cmdedit", "Edit", 1680, "ClickTo Edit Information", true);
    w.cmddelete = button(w.Frame2, "cmddelete", "Delete", 2160, "Click To Delete An Account Information", true);
    w.cmdpreview = button(w.Frame2, "cmdpreview", "Print Preview", 2760,
                          "Click To Print Preview The Account Information", true);
    w.cmdsearch = button(w.Frame2, "cmdsearch", "Search", 3240, "Click To Search For Account Information", true);
    w.cmdexit = button(w.Frame2, "cmdexit", "Exit", 3720, "Click To Exit The Tresk", true);

    w.Line1 = new QFrame(w.Frame2);
    w.Line1->setObjectName(QStringLiteral("Line1"));
    w.Line1->setFrameShape(QFrame::HLine);
    w.Line1->setFrameShadow(QFrame::Plain);
    w.Line1->setLineWidth(1);
    w.Line1->setGeometry(ui::twips(120), ui::twips(2640), ui::twips(2280 - 120), 1);

    // Only the window's own background and Frame1 answer a mouse move with the black "?": a move
    // over any other control stops there instead of reaching them.
    for (QWidget* c : {static_cast<QWidget*>(w.Adodc1), static_cast<QWidget*>(w.Label6),
                       static_cast<QWidget*>(w.lblnum), static_cast<QWidget*>(w.Frame2)})
        c->setAttribute(Qt::WA_NoMousePropagation);
    for (QWidget* c : w.Frame1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        c->setAttribute(Qt::WA_NoMousePropagation);

    w.Adodc1->bind(w.lblnum, store::FieldID);
    w.Adodc1->bind(w.txtdname, store::FieldDomainName);
    w.Adodc1->bind(w.txtemail, store::FieldEMail);
    w.Adodc1->bind(w.txtaname, store::FieldAccountName);
    w.Adodc1->bind(w.txtpassword, store::FieldPassword);
    w.Adodc1->bind(w.txtminfo, store::FieldMoreInformation);

    // What a screen reader says for each control; the captions stay as they are.
    w.Label8->setAccessibleName(QStringLiteral("About"));
    w.lblnum->setAccessibleName(QStringLiteral("Record Number"));
    w.Label6->setBuddy(w.lblnum);
    w.txtdname->setAccessibleName(QStringLiteral("Domain Name"));
    w.txtemail->setAccessibleName(QStringLiteral("E-Mail"));
    w.txtaname->setAccessibleName(QStringLiteral("Account Name"));
    w.txtpassword->setAccessibleName(QStringLiteral("Password"));
    w.txtminfo->setAccessibleName(QStringLiteral("More Information"));
    w.Label1->setBuddy(w.txtdname);
    w.Label2->setBuddy(w.txtemail);
    w.Label4->setBuddy(w.txtaname);
    w.Label3->setBuddy(w.txtpassword);
    w.Label5->setBuddy(w.txtminfo);

    QWidget* order[] = {w.txtdname,   w.txtemail, w.txtaname,  w.txtpassword, w.txtminfo,  w.cmdadd, w.cmdupdate,
                        w.cmdcupdate, w.cmdedit,  w.cmddelete, w.cmdpreview,  w.cmdsearch, w.cmdexit};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
}

} // namespace editor
