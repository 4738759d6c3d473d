// SPDX-License-Identifier: GPL-3.0-or-later
// The main window end to end: the real form, real message boxes dismissed by
// a key press, and a fake device on its own loopback address (127.0.5.x).
#include "MyComponents/ipADDEdit/UEditIPAddr.h"
#include "app/Unit1.h"
#include "platform/qt/Application.h"
#include "platform/qt/Dialogs.h"
#include "platform/qt/Sound.h"
#include "tests/upload/UploadTestSupport.h"

#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace UploadTest;

namespace {

// Dismisses every message box that appears with a key press, and keeps its
// text. Sounds are recorded in the same list as "<0x30>" and "<0x40>".
class TOperator {
public:
    TOperator()
    {
        Sound::SetObserver([this](unsigned type) {
            Seen.push_back(type == Sound::MB_ICONEXCLAMATION ? "<exclamation>" : "<asterisk>");
        });
        QObject::connect(&FPoll, &QTimer::timeout, [this] { DismissBox(); });
        FPoll.start(10);
    }
    ~TOperator() { Sound::SetObserver(nullptr); }

    std::vector<std::string> Seen;  // box texts and sounds, in order
    std::vector<std::string> Captions;

private:
    void DismissBox()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        Seen.push_back(box->text().toStdString());
        Captions.push_back(box->windowTitle().toStdString());
        QTest::keyClick(box, Qt::Key_Return);
    }
    QTimer FPoll;
};

class Form : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(getcwd(FOldDir, sizeof FOldDir), FOldDir);
        ASSERT_EQ(chdir(FDir.Path().c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(FOldDir), 0);
        Application::ResetTerminated();
    }

    // The window, shown and active. Its link opens toward the default device
    // at creation, which may report an error where that network is not
    // reachable; that box is dismissed and forgotten.
    std::unique_ptr<TForm1> Open(std::chrono::milliseconds passwordWait = 30ms,
                                 std::chrono::milliseconds replyTimeout = 1500ms)
    {
        auto form = std::make_unique<TForm1>(nullptr, passwordWait, replyTimeout);
        form->show();
        QApplication::setActiveWindow(form.get());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        Operator.Seen.clear();
        Operator.Captions.clear();
        return form;
    }

    void Select(TForm1& form, int row) { form.ListBox1->item(row)->setSelected(true); }

    TScratchDir FDir;
    char FOldDir[4096];
    TOperator Operator;
};

TEST_F(Form, HasItsControlsWhereTheLayoutPutsThem)
{
    auto form = Open();
    EXPECT_EQ(form->windowTitle(), "Velquor Kelvo v3 Firmware Loader");
    EXPECT_EQ(form->size(), QSize(329, 220));

    struct Place {
        QWidget* Control;
        QRect Geometry;
    };
    const Place places[] = {
        {form->ipAddress, {72, 16, 132, 21}}, {form->Password, {72, 43, 132, 21}},
        {form->ListBox1, {72, 72, 249, 97}},  {form->Button1, {166, 175, 75, 25}},
        {form->Button2, {247, 175, 75, 25}},  {form->Progress, {0, 203, 329, 17}},
    };
    for (const Place& p : places)
        EXPECT_EQ(p.Control->geometry(), p.Geometry) << p.Control->metaObject()->className();
    EXPECT_EQ(form->Label1->pos(), QPoint(8, 16));
    EXPECT_EQ(form->Label3->pos(), QPoint(8, 43));
    EXPECT_EQ(form->Label2->pos(), QPoint(8, 72));
    EXPECT_EQ(form->Label1->text(), "IP Address:");
    EXPECT_EQ(form->Label3->text(), "Password:");
    EXPECT_EQ(form->Label2->text(), "Select File:");
    EXPECT_EQ(form->Button1->text(), "Upload");
    EXPECT_EQ(form->Button2->text(), "Exit");

    EXPECT_EQ(form->Progress->minimum(), 0);
    EXPECT_EQ(form->Progress->maximum(), 256);
    EXPECT_EQ(form->Progress->value(), 0);
    EXPECT_FALSE(form->Timer1.isActive());
    EXPECT_EQ(form->Timer1.interval(), 7000);
    EXPECT_EQ(form->ipAddress->Text(), "192.168.1.173");
    EXPECT_EQ(form->Password->text(), "");
    EXPECT_EQ(form->Password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form->Password->maxLength(), 64);
    EXPECT_EQ(form->ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(form->ListBox1->count(), 0);  // no packages here: an empty list, no message
    EXPECT_TRUE(Operator.Seen.empty());
    EXPECT_EQ(form->UdpSocket1.RemoteHost(), "192.168.1.173");
    EXPECT_EQ(form->UdpSocket1.RemotePort(), "9933");
    EXPECT_TRUE(form->UdpSocket1.Active());
}

TEST_F(Form, ResizingMovesOnlyTheProgressBar)
{
    auto form = Open();
    form->resize(500, 400);
    QApplication::processEvents();
    EXPECT_EQ(form->Progress->geometry(), QRect(0, 383, 500, 17));
    EXPECT_EQ(form->ListBox1->geometry(), QRect(72, 72, 249, 97));
    EXPECT_EQ(form->Button2->geometry(), QRect(247, 175, 75, 25));
    EXPECT_EQ(form->ipAddress->geometry(), QRect(72, 16, 132, 21));
}

TEST_F(Form, FocusStartsOnUploadAndTabWalksTheCycle)
{
    auto form = Open();
    EXPECT_EQ(QApplication::focusWidget(), form->Button1);
    const std::vector<QWidget*> cycle = {form->Button2, form->ListBox1, form->ipAddress->FFields[0],
                                         form->Password, form->Button1};
    for (QWidget* expected : cycle) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
    const std::vector<QWidget*> back = {form->Password, form->ipAddress->FFields[0], form->ListBox1,
                                        form->Button2, form->Button1};
    for (QWidget* expected : back) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
}

// Fields 1 to 3 are no tab stops, but the focus gets there by typing and
// clicks: Tab goes on to the password, Shift+Tab back to field 0.
// The password box holds at most 64 characters, each one byte on the wire,
// however they arrive: typed, or committed by an input method (a compose or
// language engine, an on-screen keyboard) in pieces of any size.
TEST_F(Form, PasswordBoxTakesCommittedTextAsTypedText)
{
    struct Row {
        const char* Name;
        QString Input;
        QString Held;
    };
    const QString sixtyNine(69, QLatin1Char('x'));
    const Row rows[] = {
        {"Latin-1", QStringLiteral("a\u00e9 \u00ff!"), QStringLiteral("a\u00e9 \u00ff!")},
        {"others left out", QStringLiteral("a\u20acb\u0416c\U0001F600d"), QStringLiteral("abcd")},
        {"cut at 64", sixtyNine, sixtyNine.left(64)},
    };
    auto form = Open();
    form->Password->setFocus();
    for (const Row& row : rows) {
        form->Password->clear();
        for (QChar c : row.Input)  // typed: one key press a character
            QTest::sendKeyEvent(QTest::Click, form->Password, Qt::Key_unknown, QString(c), Qt::NoModifier);
        EXPECT_EQ(form->Password->text(), row.Held) << row.Name << ", typed";

        for (qsizetype piece : {qsizetype(1), row.Input.size()}) {
            form->Password->clear();
            for (qsizetype at = 0; at < row.Input.size(); at += piece) {
                QInputMethodEvent commit;
                commit.setCommitString(row.Input.mid(at, piece));
                QApplication::sendEvent(form->Password, &commit);
            }
            EXPECT_EQ(form->Password->text(), row.Held) << row.Name << ", committed in pieces of " << piece;
        }
    }
    EXPECT_EQ(form->Password->text().toLatin1().size(), 64);
}

// A key held with Alt, Ctrl or Meta types nothing into the password box: on
// X11 such a key carries its character (Alt+U is "u"), and an operator
// reaching for a button's accelerator would change the password unseen. The
// editing keys do what they do in a plain password line edit.
TEST_F(Form, PasswordBoxTypesNothingWithAltCtrlOrMeta)
{
    struct Key {
        Qt::Key Code;
        Qt::KeyboardModifiers Held;
        QString Text;  // what the key carries, as X11 gives it
    };
    auto form = Open();
    form->Password->setFocus();
    const Key chorded[] = {
        {Qt::Key_U, Qt::AltModifier, QStringLiteral("u")},
        {Qt::Key_E, Qt::AltModifier, QStringLiteral("e")},
        {Qt::Key_U, Qt::AltModifier | Qt::ShiftModifier, QStringLiteral("U")},
        {Qt::Key_X, Qt::MetaModifier, QStringLiteral("x")},
        {Qt::Key_U, Qt::ControlModifier | Qt::AltModifier, QStringLiteral("u")},
        {Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("E")},
    };
    for (const Key& key : chorded) {
        form->Password->clear();
        QTest::keyClicks(form->Password, "ab");
        QTest::sendKeyEvent(QTest::Click, form->Password, key.Code, key.Text, key.Held);
        EXPECT_EQ(form->Password->text().toStdString(), "ab")
            << key.Text.toStdString() << " with modifiers " << key.Held.toInt();
    }
    QTest::sendKeyEvent(QTest::Click, form->Password, Qt::Key_U, QStringLiteral("U"), Qt::ShiftModifier);
    EXPECT_EQ(form->Password->text().toStdString(), "abU") << "Shift alone types";

    struct Editing {
        const char* Name;
        std::vector<Key> Keys;
    };
    const Key selectAll{Qt::Key_A, Qt::ControlModifier, QStringLiteral("\x01")};
    const Key typeZ{Qt::Key_Z, Qt::NoModifier, QStringLiteral("z")};
    const Editing editing[] = {
        {"Ctrl+A, Delete", {selectAll, {Qt::Key_Delete, Qt::NoModifier, {}}}},
        {"Ctrl+A, z", {selectAll, typeZ}},
        {"Ctrl+Left, z", {{Qt::Key_Left, Qt::ControlModifier, {}}, typeZ}},
        {"Ctrl+Backspace", {{Qt::Key_Backspace, Qt::ControlModifier, {}}}},
        {"Ctrl+Z", {{Qt::Key_Z, Qt::ControlModifier, QStringLiteral("\x1a")}}},
        {"Shift+Home, Backspace",
         {{Qt::Key_Home, Qt::ShiftModifier, {}}, {Qt::Key_Backspace, Qt::NoModifier, {}}}},
    };
    QLineEdit plain;
    plain.setEchoMode(QLineEdit::Password);
    for (const Editing& row : editing) {
        for (QLineEdit* edit : {static_cast<QLineEdit*>(form->Password), &plain}) {
            edit->clear();
            QTest::keyClicks(edit, "ab cd");
            for (const Key& key : row.Keys)
                QTest::sendKeyEvent(QTest::Click, edit, key.Code, key.Text, key.Held);
        }
        EXPECT_EQ(form->Password->text().toStdString(), plain.text().toStdString()) << row.Name;
        EXPECT_EQ(form->Password->cursorPosition(), plain.cursorPosition()) << row.Name;
        if (&row == &editing[0]) {  // the editing keys do edit
            EXPECT_EQ(form->Password->text().toStdString(), "") << row.Name;
        }
    }
}

// What an input method is still composing is not drawn: in the password box
// it would be the password in clear.
TEST_F(Form, PasswordBoxShowsNoComposition)
{
    auto form = Open();
    form->Password->setFocus();
    QTest::keyClicks(form->Password, "ab");
    const QImage before = form->Password->grab().toImage();
    QInputMethodEvent composing(QStringLiteral("secret"), {});
    QApplication::sendEvent(form->Password, &composing);
    EXPECT_EQ(form->Password->grab().toImage(), before);
    EXPECT_EQ(form->Password->text(), "ab");
}

TEST_F(Form, TabFromEveryAddressFieldReachesThePassword)
{
    auto form = Open();
    for (TIPField* field : form->ipAddress->FFields) {
        field->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(field, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), form->Password) << field->Tag;
        field->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(field, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), field->Tag == 0 ? static_cast<QWidget*>(form->ListBox1)
                                                               : form->ipAddress->FFields[0])
            << field->Tag;
    }
}

// The window was activated after the address was written: the first Tab
// into it still selects the whole of field 0, so typing replaces it.
TEST_F(Form, FirstTabIntoTheAddressSelectsField0)
{
    auto form = Open();
    QTest::qWait(20);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form->ipAddress->FFields[0]);
    EXPECT_EQ(form->ipAddress->FFields[0]->selectedText(), "192");
}

// The list reached with nothing selected: the first Down, Up or Home selects
// the first entry, and the next Down the one after it.
TEST_F(Form, FirstKeyInTheListSelectsTheFirstEntry)
{
    for (int packages : {1, 2}) {
        for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Home}) {
            TScratchDir dir;
            for (int i = 0; i < packages; ++i)
                dir.Write("p" + std::to_string(i) + ".upg", Bytes(10, 1));
            ASSERT_EQ(chdir(dir.Path().c_str()), 0);
            auto form = Open();
            form->ListBox1->setFocus(Qt::TabFocusReason);
            QTest::keyClick(form->ListBox1, key);
            ASSERT_EQ(form->ListBox1->selectedItems().size(), 1);
            EXPECT_EQ(form->ListBox1->row(form->ListBox1->selectedItems().first()), 0) << packages << " " << key;
            QTest::keyClick(form->ListBox1, Qt::Key_Down);
            EXPECT_EQ(form->ListBox1->row(form->ListBox1->selectedItems().first()), packages - 1);
            ASSERT_EQ(chdir(FDir.Path().c_str()), 0);
        }
    }
}

// While a run has Upload disabled, the focus is on no button; when the run
// ends it is back on Upload, where Enter retries. Moved by the operator
// during the run, it stays where it was put.
TEST_F(Form, UploadHasTheFocusBackAfterARun)
{
    FDir.Write("fw.upg", Pattern(10, 1));
    TDeviceOptions options = DeviceAt("127.0.9.100");
    options.Fault = TDeviceFault::WrongByte;
    TFakeDevice device(options);
    device.Start();
    auto form = Open(200ms);
    form->ipAddress->SetText("127.0.9.100");
    Select(*form, 0);

    form->Button1->setFocus();
    QWidget* focusDuringRun = nullptr;
    QTimer::singleShot(100, [&] { focusDuringRun = QApplication::focusWidget(); });
    QTest::keyClick(form->Button1, Qt::Key_Return);
    EXPECT_EQ(focusDuringRun, form.get());
    EXPECT_EQ(form->focusWidget(), form->Button1);  // the window's focus, once it is active again
    EXPECT_EQ(Operator.Seen, (std::vector<std::string>{"<exclamation>", "Invalid ACK", "<asterisk>"}));

    QApplication::setActiveWindow(form.get());
    ASSERT_EQ(QApplication::focusWidget(), form->Button1);
    QTimer::singleShot(100, [&] { QTest::keyClick(form.get(), Qt::Key_Tab); });
    QTest::keyClick(form->Button1, Qt::Key_Return);
    EXPECT_EQ(form->focusWidget(), form->Button2);
    ASSERT_TRUE(device.Drain());
    EXPECT_EQ(device.Datagrams().size(), 4u);  // two runs: password and block 1 each
}

// A count of 1 in 256 is less than a pixel of the bar; it still shows a fill.
TEST_F(Form, ANonZeroCountShowsAFill)
{
    auto form = Open();
    auto filled = [&] {
        const QImage image = form->Progress->grab().toImage();
        const int y = image.height() / 2;
        const QColor empty = image.pixelColor(image.width() - 6, y);
        int count = 0;
        for (int x = 4; x < image.width() - 6; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::max({std::abs(c.red() - empty.red()), std::abs(c.green() - empty.green()),
                          std::abs(c.blue() - empty.blue())}) > 40)
                ++count;
        }
        return count;
    };
    EXPECT_EQ(filled(), 0);
    for (int count : {1, 2, 3}) {
        form->Progress->setValue(count);
        EXPECT_GE(filled(), 3) << count;
    }
    form->Progress->setValue(128);
    EXPECT_NEAR(filled(), 329 / 2, 8);
}

TEST_F(Form, ListsThePackagesWithTheirDescriptions)
{
    Bytes withDescription(262144 + 10, 0x11);
    const std::string text = "Kelvo 1.2";
    std::copy(text.begin(), text.end(), withDescription.begin() + 262144);
    withDescription[262144 + text.size()] = 0;
    FDir.Write("b.upg", withDescription);
    FDir.Write("a two.UPG", Bytes(10, 1));
    FDir.Write("notes.txt", Bytes(10, 1));
    auto form = Open();
    const std::vector<std::string> order = FDir.EnumerationOrder();
    const bool aFirst = std::find(order.begin(), order.end(), "a two.UPG") <
                        std::find(order.begin(), order.end(), "b.upg");
    ASSERT_EQ(form->ListBox1->count(), 2);
    EXPECT_EQ(form->ListBox1->item(aFirst ? 0 : 1)->text(), "a two.UPG - ");
    EXPECT_EQ(form->ListBox1->item(aFirst ? 1 : 0)->text(), "b.upg - Kelvo 1.2");
    EXPECT_TRUE(form->ListBox1->selectedItems().isEmpty());
}

// The list shows the packages in the order the directory enumerates them,
// never sorted: checked in a directory whose order is not sorted.
TEST_F(Form, ListKeepsTheOrderOfTheDirectory)
{
    const std::vector<std::string> order = FDir.WriteUnsorted(
        {"b.upg", "UPPER.UPG", " lead.upg", "my pkg.upg", "-dash.upg", "A.upg", "c.upg"}, "", ".upg");
    ASSERT_FALSE(std::is_sorted(order.begin(), order.end())) << "this directory enumerates its files sorted";
    auto form = Open();
    std::vector<std::string> shown;
    for (int row = 0; row < form->ListBox1->count(); ++row)
        shown.push_back(form->ListBox1->item(row)->text().toStdString());
    std::vector<std::string> expected;
    for (const std::string& name : order)
        expected.push_back(name + " - ");
    EXPECT_EQ(shown, expected);
}

TEST_F(Form, EnterWithNoSelectionSaysNoFileSelectedAndNothingElse)
{
    FDir.Write("a.upg", Bytes(10, 1));
    TFakeDevice device(DeviceAt("127.0.5.1"));
    device.Start();
    auto form = Open();
    form->ipAddress->SetText("127.0.5.1");
    form->Button1->setFocus();
    QTest::keyClick(form->Button1, Qt::Key_Return);
    EXPECT_EQ(Operator.Seen, (std::vector<std::string>{"<exclamation>", "No File Selected"}));
    EXPECT_EQ(Operator.Captions, std::vector<std::string>{"Error"});
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_EQ(form->Progress->value(), 0);
    ASSERT_TRUE(device.Drain());
    EXPECT_TRUE(device.Datagrams().empty());
}

// A whole upload through the window, pressed with the mouse: every byte on
// the wire, the progress bar, the sounds, Upload disabled during the run.
TEST_F(Form, UploadsTheSelectedPackageByMouse)
{
    const Bytes image = Pattern(300, 7);
    FDir.Write("fw one.upg", image);  // a name with a blank uploads as listed
    TFakeDevice device(DeviceAt("127.0.5.2"));
    device.Start();
    auto form = Open();
    form->ipAddress->SetText("127.0.5.2");
    QTest::keyClicks(form->Password, "s3cret");
    Select(*form, 0);

    bool disabledDuringRun = false;
    QTimer::singleShot(5, [&] { disabledDuringRun = !form->Button1->isEnabled(); });
    QTest::mouseClick(form->Button1, Qt::LeftButton);

    ASSERT_TRUE(device.Drain());
    EXPECT_EQ(Wire(device.Datagrams()), ExpectedWire("s3cret", image));
    ExpectStopAndWait(device.Datagrams());
    EXPECT_TRUE(disabledDuringRun);
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_EQ(form->Progress->value(), 3);
    EXPECT_EQ(Operator.Seen, std::vector<std::string>{"<asterisk>"});
}

// 256 blocks: the bar moves during the run (at most once a frame), never
// back, and ends at 256.
TEST_F(Form, TheBarFollowsAWholeImage)
{
    const Bytes image = Pattern(40000, 5);
    FDir.Write("big.upg", image);
    TDeviceOptions options = DeviceAt("127.0.5.6");
    options.Delay = 1ms;
    TFakeDevice device(options);
    device.Start();
    auto form = Open();
    form->ipAddress->SetText("127.0.5.6");
    Select(*form, 0);

    std::vector<int> seen;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] { seen.push_back(form->Progress->value()); });
    sample.start(20);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    sample.stop();

    ASSERT_TRUE(device.Drain());
    EXPECT_EQ(Wire(device.Datagrams()), ExpectedWire("", image));
    EXPECT_EQ(form->Progress->value(), 256);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.back(), 0);
    EXPECT_LT(seen.front(), 256);
}

// A copy of block 5's answer that trails it, block 6 lost: within the settle
// time the window shows "Time Out" and the device lacks block 6; a copy far
// later is the documented limit (no box, a block missing); a copy alone ends
// well with every block.
TEST_F(Form, ATrailingCopyOfAnAnswerEndsInABox)
{
    const Bytes image = Pattern(8 * 128 - 3, 4);
    FDir.Write("fw.upg", image);
    auto form = Open(30ms, 400ms);
    Select(*form, 0);
    const std::vector<TTrailingCopy>& cases = TrailingCopies();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TTrailingCopy& c = cases[i];
        const std::string address = "127.0.46." + std::to_string(i + 1);
        SCOPED_TRACE(std::string(c.Name) + " at " + address);
        TFakeDevice device(TrailingCopyDevice(address, c));
        device.Start();
        form->ipAddress->SetText(address);
        Operator.Seen.clear();
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        ASSERT_TRUE(device.Drain());
        const std::vector<TDeviceDatagram> got = device.Datagrams();
        const TTrailingSeen seen = SeenAtDevice(got);
        ASSERT_NE(seen.Twice, nullptr);
        if (!c.LoseNext) {
            EXPECT_EQ(Operator.Seen, std::vector<std::string>{"<asterisk>"});
            EXPECT_EQ(Wire(got), ExpectedWire("", image));
        } else if (c.WithinSettle && CopyCameWithinSettle(seen)) {
            EXPECT_EQ(Operator.Seen, (std::vector<std::string>{"<exclamation>", "Time Out", "<asterisk>"}));
            EXPECT_EQ(form->Progress->value(), TrailingBlock);
            ASSERT_NE(seen.Lost, nullptr);
            EXPECT_EQ(&got.back(), seen.Lost) << "nothing went out after the lost block";
            EXPECT_TRUE(device.Images().empty());
        } else if (!c.WithinSettle || Operator.Seen == std::vector<std::string>{"<asterisk>"}) {
            // The limit (or a device late by about the settle time): no
            // box, and a block missing.
            EXPECT_EQ(Operator.Seen, std::vector<std::string>{"<asterisk>"});
            ASSERT_EQ(device.Images().size(), 1u);
            EXPECT_EQ(device.Images()[0].Blocks, 7);
        } else {
            EXPECT_EQ(Operator.Seen, (std::vector<std::string>{"<exclamation>", "Time Out", "<asterisk>"}));
        }
    }
}

// By key, with the device's real 7000 ms password wait; then a second run,
// which waits the full time again and ends in "Invalid ACK".
TEST_F(Form, UploadsByKeyWithTheRealPasswordWaitTwice)
{
    const Bytes image = Pattern(128 * 3, 3);
    FDir.Write("fw.upg", image);
    TDeviceOptions options = DeviceAt("127.0.5.3");
    options.Fault = TDeviceFault::WrongByte;
    options.FaultBlock = 2;
    TFakeDevice device(options);
    device.Start();
    auto form = Open(7000ms, 5000ms);
    form->ipAddress->SetText("127.0.5.3");
    Select(*form, 0);

    for (int run = 1; run <= 2; ++run) {
        form->Button1->setFocus();
        const auto start = std::chrono::steady_clock::now();
        QTest::keyClick(form->Button1, Qt::Key_Space);
        ASSERT_TRUE(device.Drain());
        const std::vector<TDeviceDatagram> got = device.Datagrams();
        ASSERT_EQ(got.size(), 3u) << "run " << run;  // password, block 1, block 2 refused
        EXPECT_GE(got[1].Arrived - got[0].Arrived, 7000ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 7000ms);
        EXPECT_EQ(form->Progress->value(), 2);
        EXPECT_EQ(Operator.Seen,
                  (std::vector<std::string>{"<exclamation>", "Invalid ACK", "<asterisk>"}));
        EXPECT_TRUE(form->Button1->isEnabled());
        Operator.Seen.clear();
        device.Clear();
    }
}

// Exit during the password wait: the window stays, the run goes to its end,
// the box it raises then closes by itself, and the window closes after.
TEST_F(Form, ExitDuringARunEndsTheProgramAfterTheRun)
{
    FDir.Write("fw.upg", Pattern(200, 1));
    TDeviceOptions options = DeviceAt("127.0.5.4");
    options.Fault = TDeviceFault::Silent;
    TFakeDevice device(options);
    device.Start();
    auto form = Open(300ms, 500ms);
    form->ipAddress->SetText("127.0.5.4");
    Select(*form, 0);

    bool visibleAfterExit = false;
    QTimer::singleShot(100, [&] {
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        visibleAfterExit = form->isVisible();
    });
    QTest::mouseClick(form->Button1, Qt::LeftButton);

    EXPECT_TRUE(visibleAfterExit);
    ASSERT_TRUE(device.Drain());
    EXPECT_EQ(device.Datagrams().size(), 2u);  // the run went on: password and block 1
    // "Time Out" closed by itself: no box was left for the operator.
    EXPECT_EQ(Operator.Seen, (std::vector<std::string>{"<exclamation>", "<asterisk>"}));
    EXPECT_TRUE(Application::Terminated());
    EXPECT_FALSE(form->isVisible());
}

// Text pasted into an address field that is no number: the run shows the
// error in the program's error box and ends with the usual clean-up.
TEST_F(Form, AnAddressThatCannotBeReadEndsTheRunCleanly)
{
    FDir.Write("fw.upg", Pattern(10, 1));
    TFakeDevice device(DeviceAt("127.0.5.5"));
    device.Start();
    auto form = Open();
    form->ipAddress->SetText("127.0.5.5");
    form->ipAddress->FFields[3]->setText("abc");  // as a paste would
    EXPECT_EQ(Operator.Seen, std::vector<std::string>{"'abc' is not a valid integer value."});
    Operator.Seen.clear();
    Operator.Captions.clear();
    Select(*form, 0);
    QTest::mouseClick(form->Button1, Qt::LeftButton);

    EXPECT_EQ(Operator.Seen, (std::vector<std::string>{"'abc' is not a valid integer value.", "<asterisk>"}));
    EXPECT_EQ(Operator.Captions, std::vector<std::string>{Application::Title()});
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_FALSE(form->UdpSocket1.Active());
    ASSERT_TRUE(device.Drain());
    EXPECT_TRUE(device.Datagrams().empty());
}

TEST_F(Form, ClosingWhenIdleClosesTheWindow)
{
    auto form = Open();
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(Application::Terminated());
}

}  // namespace
