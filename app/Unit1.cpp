// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Unit1.h"

#include "MyComponents/ipADDEdit/UEditIPAddr.h"
#include "app/PasswordBox.h"
#include "app/RunMessages.h"
#include "platform/qt/Application.h"
#include "platform/qt/Dialogs.h"
#include "platform/qt/Sound.h"
#include "upload/PackageFile.h"
#include "upload/Protocol.h"

#include <algorithm>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QFile>

namespace Protocol = KelvoUpload::Protocol;
using KelvoUpload::ListPackages;
using KelvoUpload::TPackageEntry;
using KelvoUpload::TRunEnding;
using KelvoUpload::TUploadRequest;

namespace {

constexpr int FileNameRole = Qt::UserRole;


// Stored with the link but never used: the socket is never bound.
constexpr const char* StoredLocalHost = "192.168.1.168";

// A screen reader announces the form as a window with its caption; a plain
// widget would be an unnamed filler.
QAccessibleInterface* FormAccessible(const QString&, QObject* object)
{
    auto* form = dynamic_cast<TForm1*>(object);
    return form ? new QAccessibleWidget(form, QAccessible::Window) : nullptr;
}

void InstallFormAccessible()
{
    static const bool installed = [] {
        QAccessible::installFactory(FormAccessible);
        return true;
    }();
    (void)installed;
}

QLabel* MakeLabel(QWidget* parent, const char* caption, int left, int top)
{
    auto* label = new QLabel(QString::fromLatin1(caption), parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QPushButton* MakeButton(QWidget* parent, const char* caption, int left, int top)
{
    auto* button = new QPushButton(QString::fromLatin1(caption), parent);
    button->setGeometry(left, top, 75, 25);
    button->setAutoDefault(true);  // Enter presses the focused button, as Space does
    button->setAccessibleName(button->text());
    return button;
}

}  // namespace

TForm1::TForm1(QWidget* parent, std::chrono::milliseconds PasswordWait,
               std::chrono::milliseconds ReplyTimeout)
    : QWidget(parent), Upload(*this, UdpLink1, PasswordWait, ReplyTimeout)
{
    InstallFormAccessible();
    setWindowTitle(QStringLiteral("Velquor Kelvo v3 Firmware Loader"));
    setWindowIcon(QIcon(QStringLiteral(":/kelvo-loader.png")));
    // The layout is drawn for a text 11 pixels high; every control takes it.
    QFont text = font();
    text.setPixelSize(11);
    setFont(text);
    CreateControls();
    resize(DesignWidth, DesignHeight);
    LoadSocketSettings();
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::CreateControls()
{
    Label1 = MakeLabel(this, "IP Address:", 8, 16);
    Label2 = MakeLabel(this, "Select File:", 8, 72);
    Button1 = MakeButton(this, "Upload", 166, 175);
    Button2 = MakeButton(this, "Exit", 247, 175);

    Progress = new TProgressBar(this);
    Progress->setRange(0, Protocol::BlockLimit);
    Progress->setValue(0);
    Progress->setTextVisible(false);
    Progress->setFocusPolicy(Qt::NoFocus);
    Progress->setAccessibleName(QStringLiteral("Upload progress"));
    FProgressPacer = std::make_unique<TProgressPacer>(Progress);

    ListBox1 = new TListBox(this);
    ListBox1->setGeometry(72, 72, 249, 97);
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setSortingEnabled(false);
    ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListBox1->setTextElideMode(Qt::ElideNone);
    ListBox1->setUniformItemSizes(true);
    ListBox1->setAccessibleName(QStringLiteral("Select File"));

    ipAddress = new CEditIPAddr(this);
    ipAddress->setGeometry(72, 16, 132, 21);
    ipAddress->SetText(Protocol::DefaultAddress);

    // The form's stored timer. The run keeps the password wait itself, to
    // the full 7000 ms, and never starts it.
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer1.setSingleShot(false);
    Timer1.setInterval(static_cast<int>(Protocol::PasswordWait.count()));
    Timer1.stop();

    Password = new TPasswordBox(this);
    Password->setGeometry(72, 43, 132, 21);
    Password->setAccessibleName(QStringLiteral("Password"));

    Label3 = MakeLabel(this, "Password:", 8, 43);
    // Each label names the control beside it for a screen reader.
    Label1->setBuddy(ipAddress);
    Label2->setBuddy(ListBox1);
    Label3->setBuddy(Password);

    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });

    SetTabOrder();
    Button1->setFocus();
}

void TForm1::SetTabOrder()
{
    // Upload, Exit, the package list, the address (its first field), the
    // password, and round to Upload. The address control's four fields stay
    // together in the chain, so that Tab from any of them (only field 0 is a
    // tab stop) goes on to the password, and Shift+Tab back to field 0.
    QWidget::setTabOrder(Button1, Button2);
    QWidget::setTabOrder(Button2, ListBox1);
    QWidget::setTabOrder(ListBox1, ipAddress->FFields[0]);
    for (std::size_t i = 1; i < ipAddress->FFields.size(); ++i)
        QWidget::setTabOrder(ipAddress->FFields[i - 1], ipAddress->FFields[i]);
    QWidget::setTabOrder(ipAddress->FFields.back(), Password);
    QWidget::setTabOrder(Password, Button1);
}

void TForm1::LoadSocketSettings()
{
    // The link opens toward the default device as soon as its settings are in;
    // connecting a datagram socket sends nothing.
    UdpSocket1.BeginLoading();
    UdpSocket1.SetActive(true);
    UdpSocket1.SetLocalHost(StoredLocalHost);
    UdpSocket1.SetLocalPort(Protocol::DevicePortText);
    UdpSocket1.SetRemoteHost(Protocol::DefaultAddress);
    UdpSocket1.SetRemotePort(Protocol::DevicePortText);
    UdpSocket1.EndLoading();
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    // Every control keeps its place; the progress bar stays along the bottom.
    Progress->setGeometry(0, height() - 17, width(), 17);
    QWidget::resizeEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (Upload.Running()) {
        // The run goes on to its end; the program ends when it has.
        Application::Terminate();
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::quit();
}

void TForm1::FormCreate()
{
    for (const TPackageEntry& entry : ListPackages()) {
        // "<name> - <description>": the name as the file system's bytes, the
        // description one Latin-1 character a byte.
        const QString text = QFile::decodeName(QByteArray::fromStdString(entry.FileName)) +
                             QStringLiteral(" - ") + QString::fromLatin1(entry.Description);
        auto* item = new QListWidgetItem(text, ListBox1);
        item->setData(FileNameRole, QByteArray::fromStdString(entry.FileName));
    }
}

TUploadRequest TForm1::MakeRequest()
{
    TUploadRequest request;
    const QList<QListWidgetItem*> selected = ListBox1->selectedItems();
    if (selected.isEmpty())
        return request;  // "No File Selected"
    request.FileName = selected.first()->data(FileNameRole).toByteArray().toStdString();
    FAddressRefusal.reset();
    try {
        request.Address = Sockets::ParseAddress(ipAddress->Text());
    } catch (const std::exception& error) {
        // Pasted text that is no number: the run shows why and ends.
        FAddressRefusal = Application::ExceptionText(error);
        request.AddressRefused = true;
    }
    FPasswordBytes = Password->text().toLatin1().toStdString();
    request.Password = FPasswordBytes;
    return request;
}

void TForm1::Button1Click()
{
    Upload.Upload(MakeRequest());
    std::fill(FPasswordBytes.begin(), FPasswordBytes.end(), '\0');
    FPasswordBytes.clear();
    FAddressRefusal.reset();
    if (Application::Terminated())
        close();
}

void TForm1::Button2Click() { close(); }

void TForm1::UdpSocket1Error(TUdpSocket&, int SocketError) { ShowError(RunMessages::SocketErrorText(SocketError)); }

void TForm1::SetProgress(int Position) { FProgressPacer->Set(Position); }

void TForm1::SetUploadEnabled(bool Enabled)
{
    if (!Enabled) {
        // A disabled button hands its focus on to the next control, Exit,
        // where the Enter that would retry the upload ends the program. The
        // form itself holds the focus for the run: Enter and Space do nothing
        // there, and Tab goes on from it as usual.
        if (focusWidget() == Button1) {
            setFocus(Qt::OtherFocusReason);
            FFocusHeld = true;
        }
        Button1->setEnabled(false);
        return;
    }
    FProgressPacer->Show();
    Button1->setEnabled(true);
    // Upload gets its focus back, unless the operator has put it elsewhere.
    if (FFocusHeld && focusWidget() == this)
        Button1->setFocus(Qt::OtherFocusReason);
    FFocusHeld = false;
}

void TForm1::ShowError(const std::string& Text)
{
    FProgressPacer->Show();
    Dialogs::ShowError(Text);
}

void TForm1::SocketError(int Code) { UdpSocket1Error(UdpSocket1, Code); }

void TForm1::RunEnding(TRunEnding Ending)
{
    if (Ending == TRunEnding::AddressRefused && FAddressRefusal) {
        // Shown the way every error that leaves a handler is: in the
        // program's own error box.
        Application::ShowErrorMessage(*FAddressRefusal);
        return;
    }
    const RunMessages::TEndingMessage* message = RunMessages::ForEnding(Ending);
    if (message == nullptr)
        return;
    if (message->Sound != RunMessages::NoSound)
        Sound::MessageBeep(message->Sound);
    ShowError(message->Text);
}

void TForm1::RunEnded(TRunEnding) { Sound::MessageBeep(RunMessages::RunEndSound); }

void TForm1::ProcessMessages() { Application::ProcessMessages(); }

void TForm1::WaitForActivity(int Fd, std::chrono::steady_clock::time_point Deadline)
{
    Application::WaitForActivity(Fd, Deadline);
}
