#pragma once

// The program's own Chinese texts take full-width punctuation (，。：；！？（）):
// a half-width comma, colon, semicolon, mark or bracket right beside a Chinese
// character is a slip. Half-width marks among Latin letters, digits and file
// names, or set off by a space (a device's own name in brackets), are fine.

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QTabWidget>
#include <QWidget>

namespace chinesetext {

inline bool IsChinese(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 0x4e00 && u <= 0x9fff) || (u >= 0x3000 && u <= 0x303f) || (u >= 0xff00 && u <= 0xffef);
}

// Whether `text` has a half-width mark right beside a Chinese character.
inline bool HasHalfWidthBesideChinese(const QString& text)
{
    static const QString marks = QStringLiteral(",:;!?()");
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!marks.contains(text[i]))
            continue;
        if ((i > 0 && IsChinese(text[i - 1])) || (i + 1 < text.size() && IsChinese(text[i + 1])))
            return true;
    }
    return false;
}

// The texts of `root` and of every widget and action in it that a user reads
// (titles, labels, buttons, tool tips, list entries, tabs, menu entries)
// which break the rule.
inline QStringList HalfWidthBesideChinese(QWidget* root)
{
    QStringList texts;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        texts << w->windowTitle() << w->toolTip();
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            texts << button->text();
        if (auto* group = qobject_cast<QGroupBox*>(w))
            texts << group->title();
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            texts << edit->placeholderText();
        if (auto* tabs = qobject_cast<QTabWidget*>(w))
            for (int i = 0; i < tabs->count(); ++i)
                texts << tabs->tabText(i) << tabs->tabToolTip(i);
        if (auto* combo = qobject_cast<QComboBox*>(w)) {
            texts << combo->placeholderText();
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        }
    }
    for (QAction* action : root->findChildren<QAction*>())
        texts << action->text() << action->toolTip();
    QStringList wrong;
    for (const QString& text : texts)
        if (HasHalfWidthBesideChinese(text))
            wrong << text;
    return wrong;
}

} // namespace chinesetext
