#include "Announcer.h"

Announcer::Announcer(QWidget *parent) : QWidget(parent)
{
    setFixedSize(0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void Announcer::announce(const QString &sentence)
{
    // Renamed while hidden: a reader that keeps names is told the new one before it hears of
    // the showing, and reads it then.
    hide();
    setAccessibleName(sentence);
    show();
}

void Announcer::hideEvent(QHideEvent *event)
{
    // Gone with a parent: it stays hidden when the parent shows again, which would otherwise
    // show it, and so say its sentence, once more.
    if (!isHidden())
        hide();
    QWidget::hideEvent(event);
}
