#pragma once

#include <QSpinBox>

class QFocusEvent;
class QKeyEvent;
class QLabel;

// The frame-rate box of the capture area panel. It shows every number typed
// into it and takes it where the typing ends (the focus leaves, Return); one
// outside its range is then refused visibly: a note beside the box says what
// was refused, the range, and the rate that stays (the one before the typing).
// While such a number stands in the box the note gives the range; the tooltip
// always does.
class FrameRateBox : public QSpinBox {
    Q_OBJECT

public:
    explicit FrameRateBox(QWidget* parent = nullptr);

    // The label beside the box that shows the notes (not owned; hidden while
    // there is nothing to say). Called once the range is set: the tooltip
    // names it from then on.
    void SetNote(QLabel* note);
    // Ends the typing as leaving the box would: a number in the range becomes
    // the rate, one outside it is refused visibly.
    void Commit();

protected:
    QValidator::State validate(QString& text, int& pos) const override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The number `text` holds (digits only, at most one more than the
    // largest rate has), or -1.
    int Number(const QString& text) const;
    bool InRange(int number) const { return number >= minimum() && number <= maximum(); }
    void OnTextChanged(const QString& text);
    // The typing that left `typed` in the box has ended.
    void EndTyping(const QString& typed);

    QLabel* m_note = nullptr; // not owned
};
