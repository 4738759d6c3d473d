// SPDX-License-Identifier: GPL-3.0-or-later
#include "MyComponents/ipADDEdit/UEditIPAddr.h"
#include "platform/qt/Application.h"
#include "platform/qt/Dialogs.h"
#include "platform/posix/SysUtils.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using Fields = std::array<std::string, 4>;

// Drives the four-field address control in a real window and checks its texts, focus, caret,
// selection and error boxes. The fixture puts the control between two others and records message
// boxes in messages and top-level errors in errors. Much of the checking is in tables: a row's
// texts go in with SetFields, Enter places the focus and caret, the keys, clicks or commits
// follow, and the end state is compared. SetFields has to come before Enter, because it leaves the
// focus outside the control.
const std::string OutOfRange =
    " is not a valid entry. Please specify a value between 0 and 255 for this field.";
const std::string BadAddress =
    "Bad IP address string given to component (MyComponents/ipADDEdit/UEditIPAddr.cpp, line 179)";

// The control in a small window between two other controls, in the tab order
// the main window uses; message boxes and top-level error boxes are recorded.
class EditIPAddr : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both observers capture this and write to the fixture's vectors, so TearDown has to
        // replace them before the fixture dies. They are set before the control is made, so a box
        // raised while it is built is recorded too.
        Dialogs::SetObserver([this](const std::string& text) { messages.push_back(text); });
        Application::SetExceptionObserver([this](const std::string& text) { errors.push_back(text); });
        window = std::make_unique<QWidget>();
        window->resize(320, 80);
        before = new QPushButton(QStringLiteral("Before"), window.get());
        before->setGeometry(8, 48, 75, 25);
        edit = new CEditIPAddr(window.get());
        edit->setGeometry(72, 16, 132, 21);
        after = new QLineEdit(window.get());
        after->setGeometry(100, 48, 100, 21);
        QWidget::setTabOrder(before, edit);
        QWidget::setTabOrder(edit, after);
        window->show();
        QApplication::setActiveWindow(window.get());
        // Key events find the focus widget only in an active window. A failed ASSERT here makes
        // gtest skip the test body, which would otherwise fail for reasons that have nothing to do
        // with the control.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    void TearDown() override
    {
        // The window goes first, taking its children along, while the observers and the vectors
        // they fill still exist. before, edit and after dangle from here on.
        window.reset();
        Dialogs::SetObserver({});
        Application::SetExceptionObserver({});
    }

    // Keys and clicks go through the window, as the operator's do: each key
    // event reaches the widget that has the focus at that moment.
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(window->windowHandle(), key, modifiers);
    }
    void Type(const std::string& keys)
    {
        for (char c : keys)
            QTest::keyClick(window->windowHandle(), c);
    }
    void Click(QWidget* widget, QPoint pos)
    {
        // The position is in the widget's own coordinates and is mapped to the window's, because
        // the event is sent to the window. Qt then picks the widget under the point, so a covered
        // widget would not get the click.
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          widget->mapTo(window.get(), pos));
    }

    void SetFields(const Fields& texts)
    {
        // setText does not go through the key rules, so a table can start from texts no key would
        // type, such as "abc" or "-1".
        for (int i = 0; i < 4; ++i)
            edit->FFields[i]->setText(QString::fromStdString(texts[i]));
        // A three-digit text set at the end of a field moves on as typing
        // does; the focus leaving the control forgets that move.
        after->setFocus();
    }
    Fields FieldTexts() const
    {
        // Read from the fields directly: edit->Text() rewrites them, so using it here would change
        // the state being checked.
        Fields texts;
        for (int i = 0; i < 4; ++i)
            texts[i] = edit->FFields[i]->text().toStdString();
        return texts;
    }
    // Focus into field i with the caret at pos (or its whole text selected).
    void Enter(int i, std::optional<int> pos)
    {
        // The mouse reason matters: a QLineEdit that gets the focus by Tab selects its whole text,
        // while this one leaves selection and caret to the lines below. setCursorPosition also
        // drops a selection left from before.
        edit->FFields[i]->setFocus(Qt::MouseFocusReason);
        if (pos)
            edit->FFields[i]->setCursorPosition(*pos);
        else
            edit->FFields[i]->selectAll();
    }
    int FocusedField() const
    {
        for (int i = 0; i < 4; ++i)
            if (QApplication::focusWidget() == edit->FFields[i])
                return i;
        return -1;
    }
    bool AllSelected(int i) const
    {
        const TIPField* f = edit->FFields[i];
        // An empty field has an empty selection equal to its text and would count as selected
        // without the first test. Tables therefore give caret 0, not "none", when the end field is
        // empty.
        return !f->text().isEmpty() && f->selectedText() == f->text();
    }

    std::unique_ptr<QWidget> window;
    QPushButton* before = nullptr;
    CEditIPAddr* edit = nullptr;
    QLineEdit* after = nullptr;
    std::vector<std::string> messages;
    std::vector<std::string> errors;
};

TEST_F(EditIPAddr, NewControlIsEmptyAndPacksItsPartsFromTheLeft)
{
    CEditIPAddr fresh;
    EXPECT_EQ(fresh.size(), QSize(100, 21));
    EXPECT_EQ(fresh.minimumWidth(), 100);
    EXPECT_EQ(fresh.focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(fresh.AcceptOctal());
    EXPECT_EQ(fresh.Text(), "");
    EXPECT_EQ(fresh.FPanel->geometry(), QRect(0, 0, 100, 21));
    EXPECT_EQ(fresh.FPanel->cursor().shape(), Qt::IBeamCursor);
    for (int i = 0; i < 4; ++i) {
        const TIPField* f = fresh.FFields[i];
        EXPECT_EQ(f->text(), "");
        EXPECT_EQ(f->maxLength(), 3);
        EXPECT_FALSE(f->hasFrame());
        EXPECT_EQ(f->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        // Fields are 25 wide and dots 3, a step of 28. Field 0 covers pixels 1 to 25, dot 0 covers
        // 26 to 28, field 1 starts at 29, and field 3 runs from 85 to 109.
        EXPECT_EQ(f->geometry(), QRect(1 + 28 * i, 1, 25, 19)) << "field " << i;
        EXPECT_EQ(f->focusPolicy(), i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        EXPECT_EQ(f->accessibleName(), QStringLiteral("IP address, field %1 of 4").arg(i + 1));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fresh.FDots[i]->text(), ".");
        EXPECT_EQ(fresh.FDots[i]->geometry(), QRect(26 + 28 * i, 1, 3, 19)) << "dot " << i;
    }
    // 109 pixels of fields and dots: at 100 the panel cuts field 3 off; at 132
    // (the main window's width) it shows the whole row, with bare panel beside;
    // the panel covers the control at any size.
    EXPECT_GT(fresh.FFields[3]->geometry().right(), fresh.FPanel->contentsRect().right());
    EXPECT_EQ(edit->FPanel->geometry(), QRect(0, 0, 132, 21));
    EXPECT_LT(edit->FFields[3]->geometry().right(), edit->FPanel->contentsRect().right());
    edit->resize(180, 30);
    EXPECT_EQ(edit->FPanel->geometry(), QRect(0, 0, 180, 30));
    // The fields keep their x and width, and their height follows the control's less one pixel
    // above and below: 21 gives 19, 30 gives 28.
    EXPECT_EQ(edit->FFields[3]->geometry(), QRect(85, 1, 25, 28));
}

// ----------------------------------------------------------- reading Text

struct ReadCase {
    const char* name;
    Fields typed;
    bool octal;
    std::string text;
    Fields shown;  // the fields after the read
};

// gtest finds this by argument type and prints the case by its name; without it a failure would
// show the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadText : public EditIPAddr, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadText, RewritesTheFields)
{
    const ReadCase& c = GetParam();
    SetFields(c.typed);
    edit->SetAcceptOctal(c.octal);
    EXPECT_EQ(edit->AcceptOctal(), c.octal);
    // Text() comes before the look at the fields, because the read itself rewrites them.
    EXPECT_EQ(edit->Text(), c.text);
    EXPECT_EQ(FieldTexts(), c.shown);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadText,
    ::testing::Values(
        ReadCase{"AllEmpty", {"", "", "", ""}, false, "", {"", "", "", ""}},
        ReadCase{"EmptyBecomesZero", {"192", "", "1", ""}, false, "192.0.1.0", {"192", "0", "1", "0"}},
        ReadCase{"LeadingZerosDropped", {"010", "001", "000", "7"}, false, "10.1.0.7", {"10", "1", "0", "7"}},
        ReadCase{"OctalKeepsLeadingZeros", {"010", "001", "000", "7"}, true, "010.001.000.7",
                 {"010", "001", "000", "7"}},
        ReadCase{"OctalStillFillsEmpty", {"", "", "", "05"}, true, "0.0.0.05", {"0", "0", "0", "05"}},
        ReadCase{"NegativePastedValuePasses", {"-1", "2", "3", "4"}, false, "-1.2.3.4", {"-1", "2", "3", "4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditIPAddr, ReadingANonNumberRaisesAfterRewritingTheFieldsBeforeIt)
{
    SetFields({"01", "abc", "007", ""});
    try {
        edit->Text();
        ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
    }
    // The read goes from left to right and stops at the error: field 0 has already become "1",
    // while "007" and the empty last field, which a full read would have changed, are untouched.
    EXPECT_EQ(FieldTexts(), (Fields{"1", "abc", "007", ""}));

    // With octal accepted the same "abc" passes unconverted. Field 0 shows "1", not "01", because
    // the failed read above had already rewritten it.
    edit->SetAcceptOctal(true);
    EXPECT_EQ(edit->Text(), "1.abc.007.0");
}

TEST_F(EditIPAddr, ReadingWhileTypingNeitherMovesNorWarns)
{
    SetFields({"007", "", "", ""});
    // Caret 3 after three digits is the state in which typing would move to the next field. The
    // read changes "007" to "7" in the field being edited, and that must not count as typing.
    Enter(0, 3);
    EXPECT_EQ(edit->Text(), "7.0.0.0");
    EXPECT_EQ(FocusedField(), 0);
    EXPECT_EQ(edit->FFields[0]->cursorPosition(), 0);  // code's assignments leave the caret at 0
    EXPECT_TRUE(messages.empty());
}

// ----------------------------------------------------------- writing Text

struct WriteCase {
    std::string text;
    Fields fields;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class WriteText : public EditIPAddr, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteText, FillsTheFieldsAndSelectsField0)
{
    const WriteCase& c = GetParam();
    SetFields({"9", "99", "", "1"});
    Enter(0, 1);  // the write happens while the operator is in field 0
    edit->SetText(c.text);
    EXPECT_EQ(FieldTexts(), c.fields);
    EXPECT_EQ(FocusedField(), 0);  // three digits set by code never move on
    // Compared directly and not with AllSelected, which is false for an empty field: the row that
    // writes "" has nothing to select and must pass too.
    EXPECT_EQ(edit->FFields[0]->selectedText(), edit->FFields[0]->text());
    EXPECT_EQ(edit->Text(), c.text);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteText,
                         ::testing::Values(WriteCase{"10.0.0.1", {"10", "0", "0", "1"}},
                                           WriteCase{"192.168.1.173", {"192", "168", "1", "173"}},
                                           WriteCase{"255.255.255.255", {"255", "255", "255", "255"}},
                                           WriteCase{"0.0.0.0", {"0", "0", "0", "0"}},
                                           WriteCase{"", {"", "", "", ""}}));

class RefusedText : public EditIPAddr, public ::testing::WithParamInterface<std::string> {};

TEST_P(RefusedText, RaisesTheControlsOwnAssertionAndKeepsTheFields)
{
    // An empty field, leading zeros and a non-number would each change or raise in a read, so
    // finding them unchanged shows that the refused write neither rewrote nor cleared a field.
    SetFields({"9", "", "007", "abc"});
    try {
        edit->SetText(GetParam());
        ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), BadAddress);
    }
    EXPECT_EQ(FieldTexts(), (Fields{"9", "", "007", "abc"}));
}

// Writing is stricter than reading: "-1" in a field is read back as it is, but "1.2.3.-1" is
// refused here. The other rows have a leading zero, too few or too many parts, a part above 255,
// letters, a leading space or an empty part.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedText,
                         ::testing::Values("192.168.01.1"s, "1.2.3"s, "1.2.3.256"s, "1.2.3.4.5"s,
                                           "a.b.c.d"s, " 1.2.3.4"s, "192.168.100.1000"s, "1..2.3"s,
                                           "1.2.3.-1"s));

// ------------------------------------------------------------------- keys

// One step of a press sequence: a key with its modifiers, or a left click on
// a part of the control (made with ClickOn).
struct Step {
    enum Part { NoClick, FieldStart, FieldEnd, Dot };
    // Not explicit, so that the tables can write a key step as {Qt::Key_1, None}. Such a step
    // keeps click at NoClick, which is how the test tells keys from clicks.
    Step(Qt::Key key, Qt::KeyboardModifiers modifiers) : key(key), modifiers(modifiers) {}
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    Part click = NoClick;
    int index = 0;  // the field or dot clicked
};

Step ClickOn(Step::Part part, int index)
{
    // The key is a placeholder that is not sent: the test looks at click first and reads key only
    // when that is NoClick.
    Step step(Qt::Key_unknown, Qt::NoModifier);
    step.click = part;
    step.index = index;
    return step;
}

// A press sequence in the control: where the focus starts, what the fields
// hold, the keys, and where the focus, caret and texts end up.
struct KeyCase {
    const char* name;
    Fields start;
    int field;                 // focus at the start
    std::optional<int> caret;  // caret at the start; none: whole text selected
    std::vector<Step> keys;
    Fields end;
    int endField;
    std::optional<int> endCaret;  // none: whole text of the end field selected
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keys : public EditIPAddr, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, EditAndMoveAsTheKeyTableSays)
{
    const KeyCase& c = GetParam();
    SetFields(c.start);
    Enter(c.field, c.caret);
    for (const Step& step : c.keys) {
        if (step.click == Step::NoClick) {
            Key(step.key, step.modifiers);
            continue;
        }
        // A field's ends lie beside its centred text; a dot is clicked in its
        // middle.
        const TIPField* f = edit->FFields[step.index];
        // A field is 25 pixels wide, so the start is clicked at x 1 and the end at x 23.
        if (step.click == Step::FieldStart)
            Click(edit->FFields[step.index], QPoint(1, f->height() / 2));
        else if (step.click == Step::FieldEnd)
            Click(edit->FFields[step.index], QPoint(f->width() - 2, f->height() / 2));
        else
            Click(edit->FDots[step.index], edit->FDots[step.index]->rect().center());
    }
    EXPECT_EQ(FieldTexts(), c.end);
    // Stops here on the wrong field, since the caret and selection of a field without the focus
    // would only add misleading failures.
    ASSERT_EQ(FocusedField(), c.endField);
    const TIPField* f = edit->FFields[c.endField];
    if (c.endCaret) {
        EXPECT_FALSE(f->hasSelectedText()) << f->selectedText().toStdString();
        EXPECT_EQ(f->cursorPosition(), *c.endCaret);
    } else {
        EXPECT_TRUE(AllSelected(c.endField));
    }
    EXPECT_TRUE(messages.empty());
    for (const TIPField* field : edit->FFields)
        EXPECT_FALSE(field->Locked());  // every key-up unlocks
}

constexpr auto None = Qt::NoModifier;
constexpr auto Keypad = Qt::KeypadModifier;
constexpr auto ShiftKey = Qt::ShiftModifier;
constexpr auto CtrlKey = Qt::ControlModifier;
constexpr auto AltKey = Qt::AltModifier;
const Fields Empty{"", "", "", ""};
// Two digits in each field, so caret 2 is a field's end and one more digit would still fit.
const Fields Some{"12", "34", "56", "78"};

// In WholeAddressOverTheShownOne, 1, 2, 7 replaces the selected 192 and moves to field 1 with 168
// selected. The period stays there, 0 replaces 168, and the next period moves to field 2. There 0
// replaces 1, a period moves to field 3, and 2 replaces 173 and leaves the caret at 1. When the
// field moved to is empty, as in the first row, the end is caret 0 instead of a selection.
INSTANTIATE_TEST_SUITE_P(
    Typing, Keys,
    ::testing::Values(
        KeyCase{"ThirdDigitAtEndMovesOn", Empty, 0, 0, {{Qt::Key_1, None}, {Qt::Key_9, None}, {Qt::Key_2, None}},
                {"192", "", "", ""}, 1, 0},
        KeyCase{"KeypadDigitsAreDigits", Empty, 1, 0, {{Qt::Key_1, Keypad}, {Qt::Key_9, Keypad}, {Qt::Key_2, Keypad}},
                {"", "192", "", ""}, 2, 0},
        // The next field's old text is selected, so typing replaces it, and a
        // period or space right after the move is that move's separator: an
        // address typed whole over the shown one is the address typed.
        KeyCase{"ThirdDigitSelectsTheNextFieldsText", {"", "168", "", ""}, 0, 0,
                {{Qt::Key_1, None}, {Qt::Key_2, None}, {Qt::Key_7, None}}, {"127", "168", "", ""}, 1, std::nullopt},
        KeyCase{"PeriodAfterTheMoveStays", {"", "168", "1", ""}, 0, 0,
                {{Qt::Key_1, None}, {Qt::Key_2, None}, {Qt::Key_7, None}, {Qt::Key_Period, None}},
                {"127", "168", "1", ""}, 1, std::nullopt},
        KeyCase{"SpaceAfterTheMoveStays", {"", "168", "1", ""}, 0, 0,
                {{Qt::Key_1, None}, {Qt::Key_2, None}, {Qt::Key_7, None}, {Qt::Key_Space, None}},
                {"127", "168", "1", ""}, 1, std::nullopt},
        KeyCase{"SecondPeriodAfterTheMoveMoves", {"", "168", "1", ""}, 0, 0,
                {{Qt::Key_1, None}, {Qt::Key_2, None}, {Qt::Key_7, None}, {Qt::Key_Period, None}, {Qt::Key_Period, None}},
                {"127", "168", "1", ""}, 2, std::nullopt},
        KeyCase{"BackspaceAfterTheMoveKeepsTheNextField", {"", "168", "", ""}, 0, 0,
                {{Qt::Key_1, None}, {Qt::Key_2, None}, {Qt::Key_7, None}, {Qt::Key_Backspace, None}},
                {"12", "168", "", ""}, 0, 2},
        KeyCase{"WholeAddressOverTheShownOne", {"192", "168", "1", "173"}, 0, std::nullopt,
                {{Qt::Key_1, None}, {Qt::Key_2, None}, {Qt::Key_7, None}, {Qt::Key_Period, None},
                 {Qt::Key_0, None}, {Qt::Key_Period, None}, {Qt::Key_0, None}, {Qt::Key_Period, None},
                 {Qt::Key_2, None}},
                {"127", "0", "0", "2"}, 3, 1},
        KeyCase{"ThreeDigitOctetsOverTheShownOne", {"192", "168", "1", "173"}, 0, std::nullopt,
                {{Qt::Key_1, None}, {Qt::Key_2, None}, {Qt::Key_7, None}, {Qt::Key_Period, None},
                 {Qt::Key_2, None}, {Qt::Key_5, None}, {Qt::Key_4, None}, {Qt::Key_Period, None},
                 {Qt::Key_1, None}, {Qt::Key_0, None}, {Qt::Key_0, None}, {Qt::Key_Period, None},
                 {Qt::Key_9, None}},
                {"127", "254", "100", "9"}, 3, 1},
        KeyCase{"ThirdDigitInTheMiddleStays", {"15", "", "", ""}, 0, 1, {{Qt::Key_2, None}},
                {"125", "", "", ""}, 0, 2},
        KeyCase{"Field3NeverMoves", Empty, 3, 0, {{Qt::Key_1, None}, {Qt::Key_9, None}, {Qt::Key_2, None}},
                {"", "", "", "192"}, 3, 3},
        KeyCase{"FullFieldTakesNoFourthDigit", {"", "", "", "192"}, 3, 3, {{Qt::Key_5, None}},
                {"", "", "", "192"}, 3, 3},
        KeyCase{"TypingReplacesSelection", Some, 1, std::nullopt, {{Qt::Key_7, None}}, {"12", "7", "56", "78"}, 1, 1},
        KeyCase{"DeleteRemovesCharAfterCaret", {"123", "", "", ""}, 0, 1, {{Qt::Key_Delete, None}},
                {"13", "", "", ""}, 0, 1},
        KeyCase{"BackspaceInsideField", {"123", "", "", ""}, 0, 2, {{Qt::Key_Backspace, None}},
                {"13", "", "", ""}, 0, 1}));

// The move after the third digit is remembered only until the next key or
// click: after a click in the field it moved to (its caret no longer at 0),
// Backspace edits that field and a period or space moves on, as anywhere else.
const std::vector<Step> Typed127 = {{Qt::Key_1, None}, {Qt::Key_2, None}, {Qt::Key_7, None}};

// Takes the steps by value, so the shared Typed127 stays as it is for the next row.
std::vector<Step> Then(std::vector<Step> steps, std::initializer_list<Step> more)
{
    steps.insert(steps.end(), more);
    return steps;
}

// After 1, 2, 7 the focus is in field 1 with 168 selected. A click at its end drops the selection
// and puts the caret at 3, so Backspace makes 16 with the caret at 2; without the click it would
// have taken the 7 from field 0. Dot 1 stands right of field 1, so clicking it gives the same
// result as clicking that field's end.
INSTANTIATE_TEST_SUITE_P(
    ClickAfterTheMove, Keys,
    ::testing::Values(
        KeyCase{"ClickAtTheEndThenBackspaceEditsTheField", {"", "168", "1", ""}, 0, 0,
                Then(Typed127, {ClickOn(Step::FieldEnd, 1), {Qt::Key_Backspace, None}}),
                {"127", "16", "1", ""}, 1, 2},
        KeyCase{"ClickOnTheDotThenBackspaceEditsTheField", {"", "168", "1", ""}, 0, 0,
                Then(Typed127, {ClickOn(Step::Dot, 1), {Qt::Key_Backspace, None}}),
                {"127", "16", "1", ""}, 1, 2},
        KeyCase{"ClickAtTheEndThenPeriodMovesOn", {"", "168", "1", ""}, 0, 0,
                Then(Typed127, {ClickOn(Step::FieldEnd, 1), {Qt::Key_Period, None}}),
                {"127", "168", "1", ""}, 2, std::nullopt},
        KeyCase{"ClickOnTheDotThenSpaceMovesOn", {"", "168", "1", ""}, 0, 0,
                Then(Typed127, {ClickOn(Step::Dot, 1), {Qt::Key_Space, None}}),
                {"127", "168", "1", ""}, 2, std::nullopt},
        KeyCase{"ClickThenBackspaceThenPeriod", {"", "168", "1", ""}, 0, 0,
                Then(Typed127, {ClickOn(Step::FieldEnd, 1), {Qt::Key_Backspace, None}, {Qt::Key_Period, None}}),
                {"127", "16", "1", ""}, 2, std::nullopt},
        KeyCase{"ClickAtTheStartThenPeriodMovesOn", {"", "168", "1", ""}, 0, 0,
                Then(Typed127, {ClickOn(Step::FieldStart, 1), {Qt::Key_Period, None}}),
                {"127", "168", "1", ""}, 2, std::nullopt},
        // At caret 0 Backspace goes back into the previous field, clicked or not.
        KeyCase{"ClickAtTheStartThenBackspaceGoesBack", {"", "168", "1", ""}, 0, 0,
                Then(Typed127, {ClickOn(Step::FieldStart, 1), {Qt::Key_Backspace, None}}),
                {"12", "168", "1", ""}, 0, 2}));

// The caret's place does not matter: SpaceMovesAndSelects leaves field 0 from caret 0. What holds
// the focus is an empty field or field 3. In the last row the first period goes from 10 to field
// 1, the second from 0 to field 2, and the third stays because field 2 is empty. The keypad's
// comma separates like a period, while the plain comma is among the refused keys below.
INSTANTIATE_TEST_SUITE_P(
    PeriodAndSpace, Keys,
    ::testing::Values(
        KeyCase{"PeriodMovesAndSelects", {"1", "22", "", ""}, 0, 1, {{Qt::Key_Period, None}},
                {"1", "22", "", ""}, 1, std::nullopt},
        KeyCase{"SpaceMovesAndSelects", {"1", "22", "", ""}, 0, 0, {{Qt::Key_Space, None}},
                {"1", "22", "", ""}, 1, std::nullopt},
        KeyCase{"KeypadPointMoves", {"1", "2", "33", ""}, 1, 1, {{Qt::Key_Period, Keypad}},
                {"1", "2", "33", ""}, 2, std::nullopt},
        KeyCase{"KeypadCommaMoves", {"1", "2", "33", ""}, 1, 1, {{Qt::Key_Comma, Keypad}},
                {"1", "2", "33", ""}, 2, std::nullopt},
        KeyCase{"PeriodIntoEmptyNextField", {"1", "", "", ""}, 0, 1, {{Qt::Key_Period, None}},
                {"1", "", "", ""}, 1, 0},
        KeyCase{"PeriodInEmptyFieldStays", Empty, 0, 0, {{Qt::Key_Period, None}, {Qt::Key_Space, None}}, Empty, 0, 0},
        KeyCase{"PeriodInField3Stays", {"", "", "", "1"}, 3, 1, {{Qt::Key_Period, None}, {Qt::Key_Space, None}},
                {"", "", "", "1"}, 3, 1},
        KeyCase{"PeriodThenDigitsFillNextField", {"10", "", "", ""}, 0, 2,
                {{Qt::Key_Period, None}, {Qt::Key_0, None}, {Qt::Key_Period, None}, {Qt::Key_Period, None}},
                {"10", "0", "", ""}, 2, 0}));

// Arrows cross to a caret position, not to a selection, and the crossing takes a press of its own:
// in RightAcrossAllFields the four presses give caret 1, caret 2, field 1 at 0, then field 1 at 1.
// Backspace at a field's start crosses and deletes in one press, so 192 becomes 19, and a second
// press makes it 1. With 56 selected, one press removes 56 and the 2 of 192 as well.
INSTANTIATE_TEST_SUITE_P(
    ArrowsAndBackspace, Keys,
    ::testing::Values(
        KeyCase{"RightAtEndMovesToStart", Some, 0, 2, {{Qt::Key_Right, None}}, Some, 1, 0},
        KeyCase{"RightInEmptyFieldMoves", {"", "34", "", ""}, 0, 0, {{Qt::Key_Right, None}},
                {"", "34", "", ""}, 1, 0},
        KeyCase{"RightInsideFieldMovesCaret", Some, 0, 0, {{Qt::Key_Right, None}}, Some, 0, 1},
        KeyCase{"RightAtEndOfField3Stays", Some, 3, 2, {{Qt::Key_Right, None}}, Some, 3, 2},
        KeyCase{"RightAcrossAllFields", Some, 0, 0,
                {{Qt::Key_Right, None}, {Qt::Key_Right, None}, {Qt::Key_Right, None}, {Qt::Key_Right, None}},
                Some, 1, 1},
        KeyCase{"LeftAtStartMovesToEnd", Some, 2, 0, {{Qt::Key_Left, None}}, Some, 1, 2},
        KeyCase{"LeftWithAllSelectedMoves", Some, 2, std::nullopt, {{Qt::Key_Left, None}}, Some, 1, 2},
        KeyCase{"LeftAtStartOfField0Stays", Some, 0, 0, {{Qt::Key_Left, None}}, Some, 0, 0},
        KeyCase{"LeftInsideFieldMovesCaret", Some, 2, 2, {{Qt::Key_Left, None}}, Some, 2, 1},
        KeyCase{"HomeAndEndMoveTheCaret", Some, 1, 1, {{Qt::Key_End, None}, {Qt::Key_Home, None}}, Some, 1, 0},
        KeyCase{"BackspaceAtStartEatsPreviousLastChar", {"", "192", "5", ""}, 2, 0, {{Qt::Key_Backspace, None}},
                {"", "19", "5", ""}, 1, 2},
        KeyCase{"BackspaceAtStartIntoEmptyField", {"", "", "5", ""}, 2, 0, {{Qt::Key_Backspace, None}},
                {"", "", "5", ""}, 1, 0},
        KeyCase{"BackspaceTwiceAcrossFields", {"", "192", "", ""}, 2, 0,
                {{Qt::Key_Backspace, None}, {Qt::Key_Backspace, None}}, {"", "1", "", ""}, 1, 1},
        KeyCase{"BackspaceWithSelectionAtStart", {"", "192", "56", ""}, 2, std::nullopt,
                {{Qt::Key_Backspace, None}}, {"", "19", "", ""}, 1, 2},
        KeyCase{"BackspaceAtStartOfField0", Some, 0, 0, {{Qt::Key_Backspace, None}}, Some, 0, 0}));

// Every row ends as it began, in texts, focus and caret or selection. Rows with several keys also
// show that a refused key does not keep the following one from being judged afresh, since a key
// click includes the key-up.
INSTANTIATE_TEST_SUITE_P(
    RefusedKeys, Keys,
    ::testing::Values(
        KeyCase{"ShiftDigit", {"1", "", "", ""}, 0, 1, {{Qt::Key_1, ShiftKey}, {Qt::Key_Exclam, ShiftKey}},
                {"1", "", "", ""}, 0, 1},
        KeyCase{"CtrlDigit", {"1", "", "", ""}, 0, 1, {{Qt::Key_1, CtrlKey}}, {"1", "", "", ""}, 0, 1},
        KeyCase{"AltDigit", {"1", "", "", ""}, 0, 1, {{Qt::Key_1, AltKey}}, {"1", "", "", ""}, 0, 1},
        KeyCase{"ShiftKeypadDigit", {"1", "", "", ""}, 0, 1, {{Qt::Key_1, ShiftKey | Keypad}},
                {"1", "", "", ""}, 0, 1},
        KeyCase{"LettersAndSigns", {"1", "", "", ""}, 0, 1,
                {{Qt::Key_A, None}, {Qt::Key_Minus, None}, {Qt::Key_Plus, None}, {Qt::Key_Comma, None}},
                {"1", "", "", ""}, 0, 1},
        KeyCase{"EnterAndEscape", {"1", "", "", ""}, 0, 1, {{Qt::Key_Return, None}, {Qt::Key_Escape, None}},
                {"1", "", "", ""}, 0, 1},
        KeyCase{"CtrlBackspaceAndShiftDelete", {"123", "", "", ""}, 0, 2,
                {{Qt::Key_Backspace, CtrlKey}, {Qt::Key_Delete, ShiftKey}, {Qt::Key_Backspace, ShiftKey}},
                {"123", "", "", ""}, 0, 2},
        KeyCase{"CtrlXCutsNothing", {"123", "", "", ""}, 0, std::nullopt, {{Qt::Key_X, CtrlKey}},
                {"123", "", "", ""}, 0, std::nullopt}));

TEST_F(EditIPAddr, ShiftArrowSelectsInALockedField)
{
    SetFields({"123", "", "", ""});
    Enter(0, 3);
    Key(Qt::Key_Left, ShiftKey);
    Key(Qt::Key_Left, ShiftKey);
    // Two presses take the caret from 3 to 1 and select characters 1 and 2 of "123".
    EXPECT_EQ(edit->FFields[0]->selectedText(), "23");
    EXPECT_EQ(FocusedField(), 0);
}

TEST_F(EditIPAddr, CtrlVPastesNothing)
{
    // A digit that could be typed here, so an unchanged field shows that the key was refused and
    // not the text: a paste would give "15" or "51".
    QGuiApplication::clipboard()->setText(QStringLiteral("5"));
    SetFields({"1", "", "", ""});
    Enter(0, 1);
    Key(Qt::Key_V, CtrlKey);
    EXPECT_EQ(FieldTexts(), (Fields{"1", "", "", ""}));
}

TEST_F(EditIPAddr, RefusedKeyLocksUntilTheNextKeyUpInAnyField)
{
    SetFields({"1", "2", "", ""});
    Enter(0, 1);
    QWindow* w = window->windowHandle();

    QTest::keyPress(w, Qt::Key_A);
    EXPECT_TRUE(edit->FFields[0]->Locked());
    QTest::keyPress(w, Qt::Key_5);  // still held down: the field takes nothing
    // The lock does not remember which key caused it: releasing 5 lifts the lock that A set,
    // although A is still down. The later release of A finds nothing to lift, and the 5 typed next
    // goes in.
    QTest::keyRelease(w, Qt::Key_5);
    EXPECT_FALSE(edit->FFields[0]->Locked());
    QTest::keyRelease(w, Qt::Key_A);
    Type("5");
    EXPECT_EQ(edit->FFields[0]->text(), "15");

    // The key-up of a refused key goes elsewhere: the field stays locked until
    // a key-up comes to any entry field, here field 1's.
    QTest::keyPress(w, Qt::Key_A);
    after->setFocus();
    QTest::keyRelease(w, Qt::Key_A);
    EXPECT_TRUE(edit->FFields[0]->Locked());
    Enter(1, 1);
    // A Shift release with no press before it is enough, and it comes to field 1 while field 0 is
    // the locked one.
    QTest::keyRelease(w, Qt::Key_Shift);
    EXPECT_FALSE(edit->FFields[0]->Locked());

    // Shift or Ctrl alone lock nothing and change nothing.
    QTest::keyPress(w, Qt::Key_Shift);
    QTest::keyPress(w, Qt::Key_Control);
    EXPECT_FALSE(edit->FFields[1]->Locked());
    EXPECT_EQ(edit->FFields[1]->cursorPosition(), 1);
    QTest::keyRelease(w, Qt::Key_Control);
    QTest::keyRelease(w, Qt::Key_Shift);
    EXPECT_EQ(FieldTexts(), (Fields{"15", "2", "", ""}));
}

TEST_F(EditIPAddr, ValueAbove255BecomesTheLimitWithAMessage)
{
    Enter(0, 0);
    // The third digit makes 300, which becomes 255. The correction also cancels the move a third
    // digit would cause: the focus stays in field 0 with the new text selected, ready to be typed
    // over.
    Type("300");
    EXPECT_EQ(edit->FFields[0]->text(), "255");
    EXPECT_TRUE(AllSelected(0));
    EXPECT_EQ(FocusedField(), 0);
    EXPECT_EQ(messages, std::vector<std::string>{"300" + OutOfRange});

    // Typing over the selection starts afresh; 256 made in the middle of a
    // field is caught as well.
    Type("25");
    // The 2 replaced the selected 255, so the field holds 25. With the caret between its digits,
    // the 6 makes 265, a value over the limit made away from the field's end.
    edit->FFields[0]->setCursorPosition(1);
    Type("6");
    EXPECT_EQ(edit->FFields[0]->text(), "255");
    EXPECT_EQ(messages.back(), "265" + OutOfRange);
    EXPECT_EQ(FocusedField(), 0);
}

// ------------------------------------------------ text from an input method

// The fields ask for no input method, so that the keys arrive as keys, on
// Wayland (text-input, an on-screen keyboard) and X11 (IBus, Fcitx) alike;
// also while a refused key has made the line edit read-only and writable again.
TEST_F(EditIPAddr, FieldsAskForNoInputMethod)
{
    SetFields({"1", "", "", ""});
    Enter(0, 1);
    // Asks the way Qt's input method support does, with a query event, so the answer is the
    // field's own and needs no input method on the test machine.
    const auto accepts = [](QWidget* field) {
        QInputMethodQueryEvent query(Qt::ImEnabled);
        QApplication::sendEvent(field, &query);
        return query.value(Qt::ImEnabled).toBool();
    };
    for (TIPField* field : edit->FFields)
        EXPECT_FALSE(accepts(field)) << field->Tag;
    Key(Qt::Key_A);  // refused: read-only while it is processed
    EXPECT_FALSE(accepts(edit->FFields[0]));
    // The counter-check: it shows that the query can come back true, so the false answers above
    // mean something.
    EXPECT_TRUE(accepts(after));  // a plain line edit does
}

// Text an input method commits all the same is typed as the keys that type
// it: one commit per entry, each sent to the widget that has the focus then.
struct CommitCase {
    const char* name;
    Fields start;
    int field;
    std::optional<int> caret;  // none: whole text selected
    std::vector<const char*> commits;
    Fields end;
    int endField;
    std::optional<int> endCaret;  // none: whole text of the end field selected
    std::vector<std::string> messages;
};

void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class Committed : public EditIPAddr, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(Committed, FollowsTheKeyRules)
{
    const CommitCase& c = GetParam();
    SetFields(c.start);
    Enter(c.field, c.caret);
    for (const char* text : c.commits) {
        QInputMethodEvent commit;
        commit.setCommitString(QString::fromUtf8(text));
        // The focus widget is looked up again for each commit, since the one before may have moved
        // to another field. sendEvent delivers at once, so an event on the stack will do.
        QApplication::sendEvent(QApplication::focusWidget(), &commit);
    }
    EXPECT_EQ(FieldTexts(), c.end);
    ASSERT_EQ(FocusedField(), c.endField);
    const TIPField* f = edit->FFields[c.endField];
    if (c.endCaret) {
        EXPECT_FALSE(f->hasSelectedText()) << f->selectedText().toStdString();
        EXPECT_EQ(f->cursorPosition(), *c.endCaret);
    } else {
        EXPECT_TRUE(AllSelected(c.endField));
    }
    EXPECT_EQ(messages, c.messages);
    // errors.front() is evaluated only when the check fails, and then errors has an element.
    EXPECT_TRUE(errors.empty()) << errors.front();
    for (const TIPField* field : edit->FFields)
        EXPECT_FALSE(field->Locked());
}

const Fields Shown{"192", "168", "1", "173"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Committed,
    ::testing::Values(
        // The address typed over the shown one, a character at a time (an
        // on-screen keyboard) or in one piece: the period after the move
        // only confirms it.
        CommitCase{"AddressOneCharacterAtATime", Shown, 0, std::nullopt,
                   {"1", "2", "7", ".", "0", ".", "0", ".", "2"}, {"127", "0", "0", "2"}, 3, 1, {}},
        CommitCase{"AddressInOnePiece", Shown, 0, std::nullopt, {"127.0.0.2"}, {"127", "0", "0", "2"}, 3, 1, {}},
        CommitCase{"SpacesAsSeparators", Shown, 0, std::nullopt, {"10 1 2 3"}, {"10", "1", "2", "3"}, 3, 1, {}},
        CommitCase{"PeriodInAnEmptyFieldStays", {"", "", "", ""}, 0, 0, {"."}, {"", "", "", ""}, 0, 0, {}},
        CommitCase{"AnythingElseAddsNothing", {"1", "", "", ""}, 0, 1, {"a", "-", "\u00b2", "\u0661", ","},
                   {"1", "", "", ""}, 0, 1, {}},
        CommitCase{"DigitsAmongOtherCharacters", {"", "", "", ""}, 0, 0, {"1x2"}, {"12", "", "", ""}, 0, 2, {}},
        CommitCase{"FullFieldTakesNoFourthDigit", {"", "", "", ""}, 3, 0, {"1234"}, {"", "", "", "123"}, 3, 3, {}},
        CommitCase{"300GivesTheRangeBox", {"", "", "", ""}, 0, 0, {"300"}, {"255", "", "", ""}, 0, std::nullopt,
                   {"300 is not a valid entry. Please specify a value between 0 and 255 for this field."}}));

// ---------------------------------------------------------------- pasting

struct PasteCase {
    std::string clip;
    std::string field;                   // field 1 afterwards
    std::vector<std::string> errors;     // top-level error boxes
    std::vector<std::string> messages;   // the control's own message boxes
};

void PrintTo(const PasteCase& c, std::ostream* os) { *os << '"' << c.clip << '"'; }

class Paste : public EditIPAddr, public ::testing::WithParamInterface<PasteCase> {};

TEST_P(Paste, ThroughTheContextMenu)
{
    const PasteCase& c = GetParam();
    QGuiApplication::clipboard()->setText(QString::fromStdString(c.clip));
    Enter(1, 0);
    // The caller owns this menu, and the menu owns its actions, so it has to live until the action
    // found below has been triggered.
    std::unique_ptr<QMenu> menu(edit->FFields[1]->createStandardContextMenu());
    QAction* paste = nullptr;
    // The action's text holds a mnemonic "&" and may end in a shortcut, hence the removal and the
    // comparison of the beginning alone.
    for (QAction* action : menu->actions())
        if (action->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Paste")))
            paste = action;
    ASSERT_NE(paste, nullptr);
    // Qt disables Paste for an empty clipboard or a read-only field, and triggering a disabled
    // action does nothing.
    ASSERT_TRUE(paste->isEnabled());
    paste->trigger();
    EXPECT_EQ(edit->FFields[1]->text().toStdString(), c.field);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(messages, c.messages);
}

// A pasted non-number stays in the field and is reported in a top-level box, whose text ends with
// a period that the exception's Message() lacks. "-1" passes without a box. "12345" is cut to the
// field's three characters and 123 is in range, while 999 is replaced by the limit with the
// control's own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Paste,
    ::testing::Values(PasteCase{"abc", "abc", {"'abc' is not a valid integer value."}, {}},
                      PasteCase{"-1", "-1", {}, {}},
                      PasteCase{"12345", "123", {}, {}},
                      PasteCase{"999", "255", {}, {"999" + OutOfRange}}));

TEST_F(EditIPAddr, PastedNonNumberStaysAndSpoilsTheRead)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("x1"));
    SetFields({"1", "", "3", "4"});
    Enter(1, 0);
    edit->FFields[1]->paste();
    EXPECT_EQ(errors, std::vector<std::string>{"'x1' is not a valid integer value."});
    EXPECT_THROW(edit->Text(), EConvertError);
    QGuiApplication::clipboard()->setText(QStringLiteral("-1"));
    // Selecting first makes the paste replace "x1"; -1 is then a number and the read works again.
    edit->FFields[1]->selectAll();
    edit->FFields[1]->paste();
    EXPECT_EQ(edit->Text(), "1.-1.3.4");
}

TEST_F(EditIPAddr, BackspaceIntoAPastedNonNumberReportsAndGoesOn)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("abc"));
    SetFields({"1", "", "5", ""});
    Enter(1, 0);
    edit->FFields[1]->paste();
    // The paste has already reported 'abc'. Clearing that leaves just what Backspace causes: it
    // goes from field 2 into field 1, drops the c and reports 'ab'.
    errors.clear();
    Enter(2, 0);
    Key(Qt::Key_Backspace);
    EXPECT_EQ(errors, std::vector<std::string>{"'ab' is not a valid integer value."});
    EXPECT_EQ(FieldTexts(), (Fields{"1", "ab", "5", ""}));
    EXPECT_EQ(FocusedField(), 1);
    // The 7 goes into the field that holds "ab", so the text is still no number and a second error
    // joins the first.
    Type("7");  // the control goes on working
    EXPECT_EQ(errors.size(), 2u);
    edit->SetText("1.2.3.4");
    EXPECT_EQ(edit->Text(), "1.2.3.4");
}

// ------------------------------------------------------------ mouse, focus

TEST_F(EditIPAddr, ClicksOnDotsAndBarePanelPutTheCaretAtAFieldsEnd)
{
    SetFields({"12", "345", "6", "78"});
    struct Row {
        QWidget* target;
        QPoint pos;
        int field;
        int caret;
    };
    // Dot i leads to the field on its left: dot 1 to the end of field 1, caret 3, and dot 2 to
    // "6", caret 1. The panel is hit at x 120, past field 3's last pixel at 109. In the last row x
    // 2 lies left of the centred "6", so the caret is 0.
    const std::vector<Row> rows = {
        {edit->FDots[1], edit->FDots[1]->rect().center(), 1, 3},
        {edit->FDots[0], edit->FDots[0]->rect().center(), 0, 2},
        {edit->FDots[2], edit->FDots[2]->rect().center(), 2, 1},
        {edit->FPanel, QPoint(120, 10), 3, 2},  // right of field 3
        {edit->FFields[2], QPoint(2, 10), 2, 0},  // a field takes its own click
    };
    for (const Row& r : rows) {
        // Takes the focus out of the control, so that the click has to bring it back and no row
        // gains from the one before.
        after->setFocus();
        Click(r.target, r.pos);
        EXPECT_EQ(FocusedField(), r.field) << r.target->accessibleName().toStdString();
        EXPECT_EQ(edit->FFields[r.field]->cursorPosition(), r.caret);
        EXPECT_FALSE(edit->FFields[r.field]->hasSelectedText());
    }
}

// Any click, in the control or elsewhere in the window, and any change of the
// focus, the window's own included, ends the move after the third digit: a
// period then moves on from the field it moved to.
TEST_F(EditIPAddr, AnyClickOrFocusChangeEndsTheMove)
{
    auto* label = new QLabel(QStringLiteral("Label"), window.get());
    label->setGeometry(220, 16, 60, 21);
    // A child added to a window already on screen stays hidden until shown, and a hidden label
    // would not get the click. At x 220 it is clear of the control, which ends at 204.
    label->show();
    struct Row {
        const char* name;
        std::function<void()> interrupt;
    };
    const std::vector<Row> rows = {
        {"a click on a label", [&] { Click(label, label->rect().center()); }},
        {"a click on the bare panel and back", [&] {
             Click(edit->FPanel, QPoint(120, 10));
             // The panel click left the caret in field 3. Going back with the whole text selected
             // restores what the move itself had left, so only the memory of the move can differ.
             Enter(1, std::nullopt);
         }},
        {"the window losing and getting back the focus", [&] {
             QApplication::setActiveWindow(nullptr);
             QApplication::setActiveWindow(window.get());
             // A failed ASSERT leaves just this lambda, not the test; the checks after interrupt()
             // stop the test if the focus or selection is not as it was.
             ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetFields({"", "168", "1", ""});
        Enter(0, 0);
        Type("127");
        ASSERT_EQ(FocusedField(), 1);
        r.interrupt();
        // Focus and selection are the same as right after the third digit. Without the
        // interruption the period would stay in field 1, as in PeriodAfterTheMoveStays, so the
        // step to field 2 shows that the move is forgotten.
        ASSERT_EQ(FocusedField(), 1);
        ASSERT_TRUE(AllSelected(1));
        Key(Qt::Key_Period);
        EXPECT_EQ(FocusedField(), 2);
        EXPECT_TRUE(AllSelected(2));
        EXPECT_EQ(FieldTexts(), (Fields{"127", "168", "1", ""}));
    }
}

TEST_F(EditIPAddr, TabReachesOnlyField0WithItsTextSelected)
{
    edit->SetText("10.0.0.1");
    before->setFocus();
    // From before, Tab goes to field 0, to after, and round the window's end to before again. The
    // way back visits the same three, so fields 1 to 3 are not tab stops.
    const std::vector<QWidget*> forward = {edit->FFields[0], after, before, edit->FFields[0]};
    for (QWidget* expected : forward) {
        Key(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
    EXPECT_TRUE(AllSelected(0));
    const std::vector<QWidget*> backward = {before, after, edit->FFields[0], before};
    for (QWidget* expected : backward) {
        Key(Qt::Key_Backtab, ShiftKey);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }

    // After typing, the focus leaves the control: field 0 is selected whole
    // for the next time Tab comes back.
    Enter(0, std::nullopt);
    Type("19");
    Key(Qt::Key_Right);
    Type("7");
    EXPECT_EQ(FocusedField(), 1);
    // Shift+Tab inside the control finds field 0 as it was left.
    Key(Qt::Key_Backtab, ShiftKey);
    EXPECT_EQ(FocusedField(), 0);
    EXPECT_FALSE(edit->FFields[0]->hasSelectedText());
    EXPECT_EQ(edit->FFields[0]->cursorPosition(), 2);
    Key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), after);
    Key(Qt::Key_Backtab, ShiftKey);
    EXPECT_EQ(FocusedField(), 0);
    EXPECT_TRUE(AllSelected(0));
    EXPECT_EQ(edit->Text(), "19.70.0.1");
}

// A window manager activates the window as the program starts, after the
// address was written: the first Tab still finds field 0 selected whole.
TEST_F(EditIPAddr, Field0KeepsItsSelectionWhenTheWindowIsActivated)
{
    edit->SetText("192.168.1.173");
    before->setFocus();
    // Takes the window's activation away and gives it back while before has the focus, so field 0
    // sees the change without being entered.
    QApplication::setActiveWindow(nullptr);
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::qWait(20);  // the line edit's own handling of activation is queued
    Key(Qt::Key_Tab);
    ASSERT_EQ(FocusedField(), 0);
    EXPECT_TRUE(AllSelected(0));
    // Replaces the selected 192. Two digits do not fill the field, so the focus stays and the
    // other fields keep their texts.
    Type("10");
    EXPECT_EQ(FieldTexts(), (Fields{"10", "168", "1", "173"}));
}

TEST_F(EditIPAddr, FocusGivenToTheControlSelectsField0)
{
    SetFields({"12", "", "", ""});
    Enter(0, 1);
    after->setFocus();
    // Leaving the control selects field 0 whole. Setting the caret drops that selection, so the
    // one found below must come from giving the control the focus.
    edit->FFields[0]->setCursorPosition(1);
    edit->setFocus();
    EXPECT_EQ(FocusedField(), 0);
    EXPECT_TRUE(AllSelected(0));
}

TEST_F(EditIPAddr, FieldKeepsItsSelectionOutOfFocusAndHidesIt)
{
    SetFields({"1", "168", "", ""});
    Enter(1, 0);
    // Start 1, length 2: the "68" of "168". A partial selection cannot be mistaken for one made
    // anew by selecting everything.
    edit->FFields[1]->setSelection(1, 2);
    const QColor highlight = edit->FFields[1]->palette().color(QPalette::Highlight);
    Key(Qt::Key_Tab);  // field 1 is no tab stop: the focus leaves the control
    EXPECT_EQ(QApplication::focusWidget(), after);
    EXPECT_EQ(edit->FFields[1]->selectedText(), "68");
    // Hidden by colour alone: the highlight takes the background's colour while the selection
    // itself remains.
    EXPECT_EQ(edit->FFields[1]->palette().color(QPalette::Highlight),
              edit->FFields[1]->palette().color(QPalette::Base));
    // With this reason a QLineEdit does not select its whole text, as it would for Tab, so "68"
    // shows that the old selection was kept.
    edit->FFields[1]->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(edit->FFields[1]->selectedText(), "68");
    EXPECT_EQ(edit->FFields[1]->palette().color(QPalette::Highlight), highlight);
}

}  // namespace
