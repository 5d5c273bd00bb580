#include "FrameRateBox.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include "StringConv.h"

FrameRateBox::FrameRateBox(QWidget* parent)
    : QSpinBox(parent)
{
    // The rate changes where the typing ends, not with every key: typing 100
    // passes through 10 on its way.
    setKeyboardTracking(false);
    connect(lineEdit(), &QLineEdit::textChanged, this, &FrameRateBox::OnTextChanged);
}

void FrameRateBox::Commit()
{
    const QString typed = text();
    interpretText();
    EndTyping(typed);
}

void FrameRateBox::SetNote(QLabel* note)
{
    m_note = note;
    if (m_note)
        m_note->hide();
    setToolTip(ToQString("每秒录制的画面数：%1 到 %2 帧/秒").arg(minimum()).arg(maximum()));
}

int FrameRateBox::Number(const QString& text) const
{
    const QString digits = text.trimmed();
    if (digits.isEmpty() || digits.size() > QString::number(maximum()).size() + 1)
        return -1;
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    return digits.toInt();
}

QValidator::State FrameRateBox::validate(QString& text, int&) const
{
    if (text.trimmed().isEmpty())
        return QValidator::Intermediate;
    const int number = Number(text);
    if (number < 0)
        return QValidator::Invalid;
    // A number outside the range stays in the box, as typed, until the
    // typing ends; then the box goes back to its rate.
    return InRange(number) ? QValidator::Acceptable : QValidator::Intermediate;
}

void FrameRateBox::focusOutEvent(QFocusEvent* event)
{
    const QString typed = text();
    QSpinBox::focusOutEvent(event);
    EndTyping(typed);
}

void FrameRateBox::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QSpinBox::keyPressEvent(event);
        return;
    }
    const QString typed = text();
    QSpinBox::keyPressEvent(event);
    EndTyping(typed);
}

void FrameRateBox::OnTextChanged(const QString& text)
{
    if (!m_note)
        return;
    const int number = Number(text);
    if (number >= 0 && !InRange(number)) {
        m_note->setText(ToQString("只能是 %1–%2").arg(minimum()).arg(maximum()));
        m_note->show();
    } else {
        m_note->hide();
    }
}

void FrameRateBox::EndTyping(const QString& typed)
{
    const int number = Number(typed);
    if (!m_note || number < 0 || InRange(number))
        return;
    // The box has gone back to its rate by now.
    m_note->setText(ToQString("%1 不在 %2–%3 之内，仍为 %4").arg(number).arg(minimum()).arg(maximum()).arg(value()));
    m_note->show();
}
